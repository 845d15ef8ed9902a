// The ANSI code page on Windows: the system's own (GetACP) and its converters,
// unless a test chose another with SetAnsiCodePage("CP1252"), "UTF-8", ...
#include <atomic>
#include <cstdlib>
#include <string>

#include "platform/error.h"
#include "platform/text.h"

// The system's headers come last: their macros (ERROR_SUCCESS, TRUE, ...)
// would otherwise rewrite the platform's own declarations above.
// clang-format off
#include <windows.h>
// clang-format on

namespace nelvik {
namespace {

std::atomic<UINT> g_code_page{0};  // 0: the system's ANSI code page

UINT CurrentCodePage() {
  UINT cp = g_code_page.load();
  return cp ? cp : ::GetACP();
}

// "CP1252", "1252", "UTF-8"/"UTF8" (65001); 0 when not a code page name.
UINT CodePageOf(const std::string& name) {
  Text n = ToLowerAscii(FromUtf8(name));
  if (n == u"utf-8" || n == u"utf8") return CP_UTF8;
  std::string digits = name;
  if (n.rfind(u"cp", 0) == 0) digits = name.substr(2);
  if (digits.empty() || digits.find_first_not_of("0123456789") != std::string::npos) return 0;
  return static_cast<UINT>(std::strtoul(digits.c_str(), nullptr, 10));
}

}  // namespace

std::string ToAnsi(TextView text) {
  if (text.empty()) return {};
  UINT cp = CurrentCodePage();
  auto* wide = reinterpret_cast<const wchar_t*>(text.data());
  int wide_length = static_cast<int>(text.size());
  // UTF-8 and UTF-7 take neither flags nor a default character.
  bool plain = cp == CP_UTF8 || cp == CP_UTF7;
  DWORD flags = plain ? 0 : WC_NO_BEST_FIT_CHARS;
  const char* fallback = plain ? nullptr : "?";
  int n = ::WideCharToMultiByte(cp, flags, wide, wide_length, nullptr, 0, fallback, nullptr);
  if (n <= 0) return ToUtf8(text);
  std::string out(static_cast<size_t>(n), '\0');
  ::WideCharToMultiByte(cp, flags, wide, wide_length, out.data(), n, fallback, nullptr);
  return out;
}

Text FromAnsi(std::string_view bytes) {
  if (bytes.empty()) return {};
  UINT cp = CurrentCodePage();
  int length = static_cast<int>(bytes.size());
  int n = ::MultiByteToWideChar(cp, 0, bytes.data(), length, nullptr, 0);
  if (n <= 0) return FromUtf8(bytes);
  Text out(static_cast<size_t>(n), u'\0');
  ::MultiByteToWideChar(cp, 0, bytes.data(), length, reinterpret_cast<wchar_t*>(out.data()), n);
  return out;
}

std::string AnsiCodePage() {
  UINT cp = CurrentCodePage();
  return cp == CP_UTF8 ? "UTF-8" : "CP" + std::to_string(cp);
}

void SetAnsiCodePage(const std::string& name) {
  UINT cp = CodePageOf(name);
  if (cp == 0 || !::IsValidCodePage(cp))
    Raise(kErrInvalidArgument, u"Unknown code page: " + FromUtf8(name));
  g_code_page = cp;
}

}  // namespace nelvik
