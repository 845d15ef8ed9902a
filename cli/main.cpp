#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include "cli/arguments.h"
#include "cli/command.h"
#include "cli/console.h"
#include "platform/cleanup.h"
#include "platform/error.h"
#include "platform/text.h"

namespace nelvik::cli {
namespace {
std::vector<CommandSetup>& Commands() {
  static std::vector<CommandSetup> commands;
  return commands;
}
}  // namespace

namespace {
std::vector<std::pair<std::string, RawCommand>>& RawCommands() {
  static std::vector<std::pair<std::string, RawCommand>> commands;
  return commands;
}
}  // namespace

RawCommandRegistration::RawCommandRegistration(const char* name, RawCommand run) {
  RawCommands().emplace_back(name, run);
}

CommandRegistration::CommandRegistration(CommandSetup setup) {
  Commands().push_back(setup);
}

}  // namespace nelvik::cli

int main(int argc_given, char** argv_given) {
  // First, before any thread: SIGINT/SIGTERM/SIGHUP then remove what the run made.
  nelvik::InstallTerminationCleanup();
  nelvik::cli::UseUtf8Console();
  // The command line as the system has it (on Windows its UTF-16 form).
  std::vector<std::string> args = nelvik::cli::ProgramArguments(argc_given, argv_given);
  std::vector<char*> pointers;
  for (std::string& a : args) pointers.push_back(a.data());
  pointers.push_back(nullptr);
  int argc = static_cast<int>(args.size());
  char** argv = pointers.data();
  CLI::App app{
      "nelvik: zips outgoing mail attachments; tools for its add-in, archiver and settings"};
  app.name("nelvik");
  app.require_subcommand(1);
  if (argc >= 2) {
    std::vector<std::string> rest(argv + 2, argv + argc);
    for (const auto& [name, run] : nelvik::cli::RawCommands())
      if (name == argv[1] && !(rest.size() == 1 && rest[0] == "--help")) {
        return run(rest);
      }
  }
  int exit_code = 0;
  for (auto setup : nelvik::cli::Commands()) setup(app, exit_code);
  // A code page that cannot be used would change every name on the way:
  // said before any command runs (help still works).
  app.parse_complete_callback([] { nelvik::CheckAnsiCodePage(); });
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    return app.exit(e);
  } catch (const nelvik::RuntimeError& e) {
    std::fprintf(stderr, "nelvik: %s\n", nelvik::ToUtf8(e.description()).c_str());
    return 1;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "nelvik: %s\n", e.what());
    return 1;
  }
  return exit_code;
}
