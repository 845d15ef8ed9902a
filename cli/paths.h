// The paths a user gives the nelvik command, as the system takes them.
#pragma once

#include <filesystem>
#include <string>

#include "platform/files.h"

namespace nelvik::cli {

// An absolute POSIX path naming the file `path` names for the shell: the
// folders on the way are resolved as the kernel resolves them (a ".." after
// a symbolic link goes where the link leads), the last name is kept as
// given, so that an attachment keeps the name the user typed.
// Raises error 52 naming the path and why (on Windows: the ANSI code page
// cannot say it) when `path`, as the user typed it, cannot be handed to the
// system as it is.
std::string AbsolutePath(const std::string& path);
void RequireSayablePath(const std::string& path);

}  // namespace nelvik::cli
