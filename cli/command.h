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
//
// Exit codes follow sysexits.h, so that scripts and mail programs can tell a
// mistake from a failure worth trying again (nelvik --help and the manual
// page list them).
#pragma once

#include <CLI/CLI.hpp>
#include <functional>
#include <string>
#include <vector>

namespace nelvik::cli {

inline constexpr int kExitFailure = 1;    // anything else that failed
inline constexpr int kExitUsage = 64;     // EX_USAGE: the command line is wrong
inline constexpr int kExitNoInput = 66;   // EX_NOINPUT: an input file is missing or unreadable
inline constexpr int kExitTempFail = 75;  // EX_TEMPFAIL: try again later (the message is kept)

// Set by nelvik sendmail for the transfer program it runs: a nelvik that finds
// it set was handed a message by itself (through a link, a script or a copy).
inline constexpr char kHandedOver[] = "NELVIK_HANDED_OVER";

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
//
// Mail programs put their own options first (`nelvik -i sendmail -- RCPT`):
// with `value_letters` (the option letters that take a value, attached or
// the next word), option words before the command's name are its arguments
// too, in their order. Started under the name `program` (a link to nelvik
// called nelvik-sendmail), or the command's own (s-nail starts its transfer
// program as "sendmail", whatever its file), the program is that command,
// every argument its.
using RawCommand = int (*)(const std::vector<std::string>& args);
struct RawCommandRegistration {
  RawCommandRegistration(const char* name, RawCommand run, const char* value_letters = nullptr,
                         const char* program = nullptr);
};

struct CommandRegistration {
  explicit CommandRegistration(CommandSetup setup);
};

}  // namespace nelvik::cli
