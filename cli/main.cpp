#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "cli/arguments.h"
#include "cli/command.h"
#include "cli/console.h"
#include "platform/cleanup.h"
#include "platform/error.h"
#include "platform/files.h"
#include "platform/text.h"

#ifndef NELVIK_VERSION
#define NELVIK_VERSION "unknown"
#endif

namespace nelvik::cli {
namespace {
std::vector<CommandSetup>& Commands() {
  static std::vector<CommandSetup> commands;
  return commands;
}
}  // namespace

namespace {
struct RawEntry {
  std::string name;
  RawCommand run;
  const char* value_letters;
  const char* program;
};
std::vector<RawEntry>& RawCommands() {
  static std::vector<RawEntry> commands;
  return commands;
}

// The program's own name, without its folder (and ".exe").
std::string ProgramName(const char* argv0) {
  std::string name = argv0 ? argv0 : "";
  size_t slash = name.find_last_of("/\\");
  if (slash != std::string::npos) name.erase(0, slash + 1);
  if (name.size() > 4 && name.ends_with(".exe")) name.resize(name.size() - 4);
  return name;
}

// The raw command's arguments when `args` starts with option words of its
// kind followed by its name: those words, then everything after the name.
std::optional<std::vector<std::string>> ArgumentsAroundName(const RawEntry& raw,
                                                            const std::vector<std::string>& args) {
  if (!raw.value_letters) return std::nullopt;
  const std::string with_value = raw.value_letters;
  size_t i = 0;
  while (i < args.size() && args[i].size() >= 2 && args[i][0] == '-' &&
         !args[i].starts_with("--")) {
    const std::string& word = args[i++];
    // Letters cluster; the first that takes a value takes the rest of the
    // word, or the next word when nothing follows it.
    for (size_t j = 1; j < word.size(); ++j) {
      if (with_value.find(word[j]) == std::string::npos) continue;
      if (j + 1 == word.size()) ++i;
      break;
    }
  }
  if (i == 0 || i >= args.size() || args[i] != raw.name) return std::nullopt;
  std::vector<std::string> out(args.begin(), args.begin() + static_cast<std::ptrdiff_t>(i));
  out.insert(out.end(), args.begin() + static_cast<std::ptrdiff_t>(i) + 1, args.end());
  return out;
}

constexpr char kExitStatus[] =
    "Exit status (after sysexits.h):\n"
    "  0   done\n"
    "  1   failed (standard error says what and why)\n"
    "  64  the command line is wrong: an unknown command or option, a missing or bad argument\n"
    "  66  an input file is missing or cannot be read\n"
    "  75  sendmail, filter: the message could not be handled now and was not sent; the mail\n"
    "      program keeps it to try again\n"
    "  sendmail exits with the transfer program's own status once it has handed the message on.";
}  // namespace

RawCommandRegistration::RawCommandRegistration(const char* name, RawCommand run,
                                               const char* value_letters, const char* program) {
  RawCommands().push_back({name, run, value_letters, program});
}

CommandRegistration::CommandRegistration(CommandSetup setup) {
  Commands().push_back(setup);
}

// A wrong command line in a program that nelvik sendmail handed a message
// to: the transfer program is nelvik under another name (a copy of it, which
// the check of the program's identity cannot see), and the message went
// round. 75 keeps it with the mail program, as for a link to nelvik.
int UsageOrLoop() {
  if (!std::getenv(kHandedOver)) return kExitUsage;
  std::fprintf(stderr,
               "nelvik: the transfer program that nelvik sendmail handed the message to is "
               "nelvik itself (a copy of it); set NELVIK_SENDMAIL to the real one\n");
  return kExitTempFail;
}

}  // namespace nelvik::cli

int main(int argc_given, char** argv_given) {
  // First, before any thread: SIGINT/SIGTERM/SIGHUP then remove what the run made.
  nelvik::InstallTerminationCleanup();
#ifdef SIGXFSZ
  // A file written past `ulimit -f` fails its write (EFBIG), which every
  // command reports and cleans up after, instead of the process ending by
  // SIGXFSZ with nothing said and a partial file left behind. A program
  // nelvik runs gets the default back (see sendmail).
  std::signal(SIGXFSZ, SIG_IGN);
#endif
  nelvik::cli::UseUtf8Console();
  // The command line as the system has it (on Windows its UTF-16 form).
  std::vector<std::string> given = nelvik::cli::ProgramArguments(argc_given, argv_given);
  std::vector<char*> pointers;
  for (std::string& a : given) pointers.push_back(a.data());
  pointers.push_back(nullptr);
  int argc = static_cast<int>(given.size());
  char** argv = pointers.data();
  CLI::App app{
      "nelvik: zips outgoing mail attachments; tools for its add-in, archiver and settings"};
  app.name("nelvik");
  app.require_subcommand(1);
  app.set_version_flag("--version", std::string("nelvik ") + NELVIK_VERSION,
                       "Print the version and exit");
  app.footer(nelvik::cli::kExitStatus);
  app.failure_message([](const CLI::App*, const CLI::Error& e) {
    return "nelvik: " + std::string(e.what()) + "\nRun with --help for more information.\n";
  });
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  std::vector<const char*> help_argv;  // nelvik-sendmail --help: nelvik sendmail --help
  for (const auto& raw : nelvik::cli::RawCommands()) {
    bool help_only = args.size() == 1 && args[0] == "--help";
    std::string program = argc > 0 ? nelvik::cli::ProgramName(argv[0]) : "";
    if (raw.program && (program == raw.program || program == raw.name)) {
      if (!help_only) return raw.run(args);
      help_argv = {argv[0], raw.name.c_str(), "--help"};
      argc = 3;
      argv = const_cast<char**>(help_argv.data());
      break;
    }
    if (!args.empty() && args[0] == raw.name && !(args.size() == 2 && args[1] == "--help"))
      return raw.run({args.begin() + 1, args.end()});
    if (auto around = nelvik::cli::ArgumentsAroundName(raw, args)) return raw.run(*around);
  }
  int exit_code = 0;
  for (auto setup : nelvik::cli::Commands()) setup(app, exit_code);
  auto is_command = [&app](const std::string& name) {
    for (const CLI::App* sub : app.get_subcommands({}))
      if (sub->check_name(name)) return true;
    return false;
  };
  if (argc >= 2 && argv[1][0] != '-' && !is_command(argv[1])) {
    std::fprintf(stderr, "nelvik: %s is not a command of nelvik (see nelvik --help)\n", argv[1]);
    return nelvik::cli::UsageOrLoop();
  }
  // A code page that cannot be used would change every name on the way:
  // said before any command runs (help still works).
  app.parse_complete_callback([] { nelvik::CheckAnsiCodePage(); });
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    // Help and the version exit 0; every other parse error is a wrong command line.
    return app.exit(e) == 0 ? 0 : nelvik::cli::UsageOrLoop();
  } catch (const nelvik::RuntimeError& e) {
#ifdef _WIN32
    std::fprintf(stderr, "nelvik: %s\n", nelvik::ToUtf8(e.description()).c_str());
#else
    std::fprintf(stderr, "nelvik: %s\n",
                 nelvik::ToUtf8(nelvik::PosixPathsIn(e.description())).c_str());
#endif
    return nelvik::cli::kExitFailure;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "nelvik: %s\n", e.what());
    return nelvik::cli::kExitFailure;
  }
  return exit_code;
}
