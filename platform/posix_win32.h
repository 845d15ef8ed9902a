// Included ahead of every source of the add-in's own code built for Windows
// (see zipping/CMakeLists.txt): the POSIX descriptor flags that code uses, as
// the C run time has them. A descriptor the system opens with O_CLOEXEC ("not
// handed on to programs started later") is a binary one there too: Windows'
// C run time would otherwise translate line ends in every file it reads.
#pragma once

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#ifndef O_CLOEXEC
#define O_CLOEXEC (_O_NOINHERIT | _O_BINARY)
#endif
#endif
