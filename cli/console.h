// The user's terminal (the console window on Windows), for what must not be
// read from standard input or shown as it is typed.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace nelvik::cli {

// Shows `prompt` on the terminal and reads one line from it with echo off,
// without its line end. nullopt when there is no terminal or it gives
// nothing (end of input at once).
std::optional<std::string> ReadHidden(const char* prompt);

// Messages are UTF-8 text, as the command's texts are. On Windows a console
// window is told so for the run (its output code page, put back at exit), so
// it shows every letter as written rather than through the ANSI or OEM code
// page; output to a file or a pipe is UTF-8 everywhere. Called once, first.
void UseUtf8Console();

// The text of a line ReadHidden gave: its bytes read as UTF-8 here, as the
// console's input code page on Windows. nullopt when they are not text
// there (they would be changed on the way).
std::optional<std::u16string> ConsoleText(std::string_view bytes);

}  // namespace nelvik::cli
