// The nelvik command's subcommands. Each lives in a file of its own
// (cli/*_cmd.cpp) and registers itself with a static CommandRegistration:
//
//   static void Setup(CLI::App& app, int& exit_code) {
//     auto* cmd = app.add_subcommand("zip", "Zip files through the job object");
//     ...
//     cmd->callback([&exit_code, ...] { exit_code = RunZip(...); });
//   }
//   static nelvik::cli::CommandRegistration reg(Setup);
//
// The callback's exit code is the program's. Errors are reported on standard
// error with a clear message; a RuntimeError escaping a callback is reported
// by main as "nelvik: <description>" with exit code 1.
#pragma once

#include <CLI/CLI.hpp>
#include <functional>
#include <string>
#include <vector>

namespace nelvik::cli {

using CommandSetup = void (*)(CLI::App& app, int& exit_code);

// For options and arguments where an empty text makes no sense: the parse
// fails with "<option>: <what> is empty".
inline CLI::Validator NonEmpty(const std::string& what) {
  return CLI::Validator(
      [what](std::string& value) { return value.empty() ? what + " is empty" : std::string(); }, "",
      "NONEMPTY");
}

// A command whose arguments belong to another program (nelvik sendmail):
// main hands it every argument after its name untouched, without parsing
// them, unless the only one is --help. It still registers a CommandSetup for
// its help text.
using RawCommand = int (*)(const std::vector<std::string>& args);
struct RawCommandRegistration {
  RawCommandRegistration(const char* name, RawCommand run);
};

struct CommandRegistration {
  explicit CommandRegistration(CommandSetup setup);
};

}  // namespace nelvik::cli
