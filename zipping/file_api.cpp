#include "zipping/file_api.h"

#include <cstring>

#include "platform/error.h"
#include "platform/files.h"

namespace nelvik::zipping::FileAPI {

namespace {
constexpr win::DWORD kBufferLength = 260;
static_assert(sizeof(void*) != 4 || sizeof(win::SECURITY_ATTRIBUTES) == 12);
}  // namespace

Text TempFolderPath() {
  char buffer[kBufferLength] = {};
  // On success the length leaves out the closing null, so 259 characters is the longest path that
  // passes.
  win::DWORD length = win::GetTempPathA(kBufferLength, buffer);
  // A length of the buffer's size or more is the size the path would need.
  if (length == 0 || length >= kBufferLength)
    Raise(kErrPathFileAccess, u"The temporary folder cannot be found");
  return FromAnsi(std::string_view(buffer, length));
}

Text NewTempFile(TextView folder) {
  char buffer[kBufferLength] = {};
  if (win::GetTempFileNameA(ToAnsi(folder).c_str(), "OLZ", 0, buffer) == 0) return Text();
  // The call gives back no length, so the name ends at the first null, and the bound keeps the
  // scan inside the buffer.
  return FromAnsi(std::string_view(buffer, strnlen(buffer, kBufferLength)));
}

win::VARIANT_BOOL FolderExists(TextView path) {
  win::WIN32_FIND_DATAA data{};
  win::HANDLE find = win::FindFirstFileA(ToAnsi(StripTrailingBackslash(path)).c_str(), &data);
  if (find == win::INVALID_HANDLE_VALUE) return win::VARIANT_FALSE;
  // The attributes are already copied into `data`, so the search can be closed before they are
  // read.
  win::FindClose(find);
  return win::ToVariantBool((data.dwFileAttributes & win::FILE_ATTRIBUTE_DIRECTORY) != 0);
}

Text StripTrailingBackslash(TextView text) {
  Text t = TrimSpaces(text);
  if (!t.empty() && t.back() == u'\\') t.pop_back();
  return t;
}

void CreateFolder(Text& path) {
  if (path.empty() || path.back() != u'\\') path += u'\\';
  // No descriptor, not inheritable; its length is the record's own (12 bytes
  // in a 32-bit process).
  win::SECURITY_ATTRIBUTES security{sizeof(win::SECURITY_ATTRIBUTES), nullptr, win::FALSE};
  win::CreateDirectoryA(ToAnsi(path).c_str(), &security);
}

}  // namespace nelvik::zipping::FileAPI
