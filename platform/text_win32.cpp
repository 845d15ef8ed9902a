// The ANSI code page on Windows: the system's own (GetACP) and its converters,
// unless a test chose another with SetAnsiCodePage("1252"), "CP932", "UTF-8",
// "shift_jis", ... (NELVIK_ANSI_CODEPAGE is the stand-in's and not read here).
#include <atomic>
#include <cstdlib>
#include <optional>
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

// A code page by its number ("1252"), "CP" and its number, the labels Windows
// gives its multi-byte ones ("shift_jis") or "UTF-8"; 0 when it is none.
UINT CodePageOf(const std::string& name) {
  std::string n = ToUtf8(ToLowerAscii(FromUtf8(name)));
  if (n == "utf-8" || n == "utf8") return CP_UTF8;
  static const struct {
    const char* label;
    UINT cp;
  } kLabels[] = {{"shift_jis", 932},      {"shift-jis", 932},   {"sjis", 932},
                 {"ms_kanji", 932},       {"windows-31j", 932}, {"gb2312", 936},
                 {"ks_c_5601-1987", 949}, {"big5", 950}};
  for (const auto& l : kLabels)
    if (n == l.label) return l.cp;
  if (n.rfind("cp", 0) == 0) n = n.substr(2);
  if (n.rfind("windows-", 0) == 0) n = n.substr(8);
  if (n.empty() || n.size() > 5 || n.find_first_not_of("0123456789") != std::string::npos) return 0;
  return static_cast<UINT>(std::strtoul(n.c_str(), nullptr, 10));
}

// Paths and every name the system writes itself are ASCII: an ANSI code page
// keeps all of it as it is.
bool KeepsAscii(UINT cp) {
  for (int b = 1; b < 0x80; ++b) {
    char in = static_cast<char>(b);
    wchar_t out[4];
    if (::MultiByteToWideChar(cp, MB_ERR_INVALID_CHARS, &in, 1, out, 4) != 1 || out[0] != b)
      return false;
  }
  return true;
}

// UTF-16 -> code page; with `exact`, nullopt when a character has no exact
// form (no '?' and no look-alike in its place). UTF-8 is the platform's own
// converter, the same on both platforms ('?' for a lone surrogate).
std::optional<std::string> Encode(TextView text, bool exact) {
  if (text.empty()) return std::string();
  UINT cp = CurrentCodePage();
  if (cp == CP_UTF8) {
    std::string out = ToUtf8(text);
    if (exact && FromUtf8(out) != text) return std::nullopt;  // a lone surrogate
    return out;
  }
  auto* wide = reinterpret_cast<const wchar_t*>(text.data());
  int wide_length = static_cast<int>(text.size());
  BOOL defaulted = FALSE;
  int n = ::WideCharToMultiByte(cp, WC_NO_BEST_FIT_CHARS, wide, wide_length, nullptr, 0, "?",
                                &defaulted);
  if (n <= 0) return exact ? std::nullopt : std::optional<std::string>(ToUtf8(text));
  std::string out(static_cast<size_t>(n), '\0');
  ::WideCharToMultiByte(cp, WC_NO_BEST_FIT_CHARS, wide, wide_length, out.data(), n, "?",
                        &defaulted);
  if (exact && defaulted) return std::nullopt;
  return out;
}

bool DecodeStrict(UINT cp, std::string_view bytes, Text* out) {
  int length = static_cast<int>(bytes.size());
  int n = ::MultiByteToWideChar(cp, MB_ERR_INVALID_CHARS, bytes.data(), length, nullptr, 0);
  if (n <= 0) return false;
  out->resize(static_cast<size_t>(n));
  ::MultiByteToWideChar(cp, MB_ERR_INVALID_CHARS, bytes.data(), length,
                        reinterpret_cast<wchar_t*>(out->data()), n);
  return true;
}

// Code page -> UTF-16. The system puts its own default character for a byte
// that starts no character (U+30FB in code page 932); here it is U+FFFD, as
// on the stand-in, one character at a time.
std::optional<Text> Decode(std::string_view bytes, bool exact) {
  if (bytes.empty()) return Text();
  UINT cp = CurrentCodePage();
  if (cp == CP_UTF8) return exact ? FromUtf8Exact(bytes) : std::optional<Text>(FromUtf8(bytes));
  Text all;
  if (DecodeStrict(cp, bytes, &all)) return all;
  if (exact) return std::nullopt;
  Text out;
  for (size_t i = 0; i < bytes.size();) {
    size_t n = ::IsDBCSLeadByteEx(cp, static_cast<BYTE>(bytes[i])) && i + 1 < bytes.size() ? 2 : 1;
    Text one;
    if (DecodeStrict(cp, bytes.substr(i, n), &one)) {
      out += one;
      i += n;
    } else {
      out += u'\uFFFD';
      ++i;
    }
  }
  return out;
}

}  // namespace

std::string ToAnsi(TextView text) {
  return *Encode(text, false);
}
Text FromAnsi(std::string_view bytes) {
  return *Decode(bytes, false);
}
std::optional<std::string> ToAnsiExact(TextView text) {
  return Encode(text, true);
}
std::optional<Text> FromAnsiExact(std::string_view bytes) {
  return Decode(bytes, true);
}

std::string AnsiCodePage() {
  UINT cp = CurrentCodePage();
  return cp == CP_UTF8 ? "UTF-8" : "CP" + std::to_string(cp);
}

void SetAnsiCodePage(const std::string& name) {
  UINT cp = CodePageOf(name);
  if (cp == 0 || !::IsValidCodePage(cp))
    Raise(kErrInvalidArgument, u"Unknown code page: " + FromUtf8(name));
  if (cp != CP_UTF8 && !KeepsAscii(cp))
    Raise(kErrInvalidArgument, u"The code page " + FromUtf8(name) + u" is not an ANSI code page");
  g_code_page = cp;
}

// The system's code page needs no check; NELVIK_ANSI_CODEPAGE is the
// stand-in's.
void CheckAnsiCodePage() {}

}  // namespace nelvik
