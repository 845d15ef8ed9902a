// The nelvik command's arguments as the user typed them.
//
// On Windows the system gives the command line in UTF-16; the parser gets
// each argument in the ANSI code page, as the rest of the command speaks to
// the system, and an argument the code page cannot say exactly is kept here
// as it was typed, so that a command can refuse it, or use its text, instead
// of taking the '?' in its place for what was meant. On POSIX arguments are
// UTF-8, as the terminal gives them.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "platform/text.h"

namespace nelvik::cli {

// The arguments the parser takes, program name first: on Windows from the
// system's wide command line (argv is then not read), else argv itself.
std::vector<std::string> ProgramArguments(int argc, char** argv);

// What the user typed for an argument the parser gave as `arg`; nullopt when
// it is not text (POSIX: not UTF-8).
std::optional<Text> TypedText(const std::string& arg);

// Whether `arg` is exactly what the user typed, so that handing it to the
// system in the ANSI code page names what the user meant. When not, the
// description of why (for an error message).
std::optional<Text> NotInCodePage(const std::string& arg);

}  // namespace nelvik::cli
