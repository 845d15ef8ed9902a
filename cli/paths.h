// The paths a user gives the nelvik command, as the system takes them.
#pragma once

#include <filesystem>
#include <string>

namespace nelvik::cli {

// An absolute POSIX path naming the file `path` names for the shell: the
// folders on the way are resolved as the kernel resolves them (a ".." after
// a symbolic link goes where the link leads), the last name is kept as
// given, so that an attachment keeps the name the user typed.
std::string AbsolutePath(const std::string& path);

// `p` as the command's other path texts are: UTF-8 on POSIX, the ANSI code
// page on Windows (where the command's arguments come in it). On Windows
// std::filesystem reads a narrow text in the ANSI code page but string()
// writes UTF-8, so no path text may come back through string() there.
// generic: with "/" between names.
std::string PathText(const std::filesystem::path& p, bool generic = false);

}  // namespace nelvik::cli
