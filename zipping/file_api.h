// FileAPI: the workspace routines of the zipping pass, over the platform's
// Windows file functions.
//
// Paths are system texts (UTF-16 Windows paths); each routine converts them to
// the ANSI code page at the platform call and back. Every routine runs on the
// caller's thread and keeps no state between calls.
#pragma once

#include "platform/com.h"
#include "platform/text.h"

namespace nelvik::zipping::FileAPI {

// The user's temporary folder, ending with "\", as GetTempPathA reports it
// into a 260-character buffer. Raises error 75 when the call fails or the
// path does not fit that buffer.
Text TempFolderPath();

// Creates a fresh empty file in `folder` whose name begins with "OLZ" (the
// platform picks the rest, extension included: GetTempFileNameA with unique
// number 0) and returns its full path; returns an empty text when the call
// fails. The caller owns the file and deletes it.
Text NewTempFile(TextView folder);

// True (-1) only when `path`, with blanks trimmed and one trailing "\"
// dropped, names an existing entry that has the directory attribute.
win::VARIANT_BOOL FolderExists(TextView path);

// Trims blanks at both ends, then drops the last character when it is "\".
Text StripTrailingBackslash(TextView text);

// Appends "\" to the caller's `path` unless it already ends with one, then
// asks for the folder (with a 12-byte, not inheritable security record and no
// descriptor). Whether the folder was made is not reported: the first file
// written into it tells.
void CreateFolder(Text& path);

}  // namespace nelvik::zipping::FileAPI
