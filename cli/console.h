// The user's terminal (the console window on Windows), for what must not be
// read from standard input or shown as it is typed.
#pragma once

#include <optional>
#include <string>

namespace nelvik::cli {

// Shows `prompt` on the terminal and reads one line from it with echo off,
// without its line end. nullopt when there is no terminal or it gives
// nothing (end of input at once).
std::optional<std::string> ReadHidden(const char* prompt);

}  // namespace nelvik::cli
