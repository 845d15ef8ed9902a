#include "platform/text.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "platform/error.h"

#ifndef _WIN32
#include <iconv.h>
#endif

namespace nelvik {
namespace {

#ifndef _WIN32
std::mutex g_cp_mutex;
std::string g_code_page;   // empty: not chosen yet
Text g_code_page_problem;  // why NELVIK_ANSI_CODEPAGE was not taken

bool IsUtf8Name(const std::string& name) {
  return name == "UTF-8";
}
#endif

void AppendUtf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

void AppendUtf16(Text& out, char32_t c) {
  if (c < 0x10000) {
    out += static_cast<char16_t>(c);
  } else {
    c -= 0x10000;
    out += static_cast<char16_t>(0xD800 + (c >> 10));
    out += static_cast<char16_t>(0xDC00 + (c & 0x3FF));
  }
}

#ifndef _WIN32
bool IsHighSurrogate(char16_t c) {
  return c >= 0xD800 && c < 0xDC00;
}
bool IsLowSurrogate(char16_t c) {
  return c >= 0xDC00 && c < 0xE000;
}

// One iconv conversion descriptor, closed with its owner.
class Iconv {
 public:
  Iconv(const std::string& to, const std::string& from)
      : cd_(iconv_open(to.c_str(), from.c_str())) {}
  ~Iconv() {
    if (ok()) iconv_close(cd_);
  }
  Iconv(const Iconv&) = delete;
  Iconv& operator=(const Iconv&) = delete;
  bool ok() const { return cd_ != reinterpret_cast<iconv_t>(-1); }
  iconv_t get() const { return cd_; }
  // Converts all of `in`; false when iconv refuses a byte sequence.
  bool Convert(std::string_view in, std::string& out) {
    iconv(cd_, nullptr, nullptr, nullptr, nullptr);
    char* ip = const_cast<char*>(in.data());
    size_t il = in.size();
    char buf[64];
    while (il > 0) {
      char* op = buf;
      size_t ol = sizeof buf;
      size_t r = iconv(cd_, &ip, &il, &op, &ol);
      out.append(buf, op - buf);
      if (r == static_cast<size_t>(-1) && errno != E2BIG) return false;
    }
    char* op = buf;
    size_t ol = sizeof buf;
    iconv(cd_, nullptr, nullptr, &op, &ol);  // any shift back to the initial state
    out.append(buf, op - buf);
    return true;
  }

 private:
  iconv_t cd_;
};

std::string Utf16Bytes(TextView text) {
  std::string bytes;
  for (char16_t c : text) {
    bytes += static_cast<char>(c & 0xFF);
    bytes += static_cast<char>(c >> 8);
  }
  return bytes;
}

Text FromUtf16Bytes(std::string_view bytes) {
  Text out;
  for (size_t i = 0; i + 1 < bytes.size(); i += 2)
    out += static_cast<char16_t>(static_cast<unsigned char>(bytes[i]) |
                                 (static_cast<unsigned char>(bytes[i + 1]) << 8));
  return out;
}

// UTF-16 -> code page, one character (a surrogate pair counts as one) at a
// time. A character is taken only when the code page gives it back exactly:
// iconv maps some characters to look-alikes (CP932 writes U+00A5 YEN SIGN as
// byte 0x5C, which reads back as "\"), and a look-alike in a path may be a
// separator. Others become '?' or, when `exact`, fail the whole text.
bool EncodeAnsi(TextView text, const std::string& cp, bool exact, std::string& out) {
  Iconv enc(cp, "UTF-16LE"), dec("UTF-16LE", cp);
  if (!enc.ok() || !dec.ok()) {
    out = ToUtf8(text);
    return true;
  }
  for (size_t i = 0; i < text.size();) {
    size_t n =
        IsHighSurrogate(text[i]) && i + 1 < text.size() && IsLowSurrogate(text[i + 1]) ? 2 : 1;
    TextView one = text.substr(i, n);
    std::string bytes, back;
    bool same = n == 2 || (!IsHighSurrogate(one[0]) && !IsLowSurrogate(one[0]));
    same = same && enc.Convert(Utf16Bytes(one), bytes) && dec.Convert(bytes, back) &&
           FromUtf16Bytes(back) == one;
    if (!same && exact) return false;
    out += same ? bytes : "?";
    i += n;
  }
  return true;
}

// Code page -> UTF-16. A byte that does not start a valid character becomes
// U+FFFD or, when `exact`, fails the whole text.
bool DecodeAnsi(std::string_view bytes, const std::string& cp, bool exact, Text& out) {
  Iconv dec("UTF-16LE", cp);
  if (!dec.ok()) {
    out = FromUtf8(bytes);
    return true;
  }
  std::string buf(4 * bytes.size() + 16, '\0');
  char* ip = const_cast<char*>(bytes.data());
  size_t il = bytes.size();
  while (il > 0) {
    char* op = buf.data();
    size_t ol = buf.size();
    size_t r = iconv(dec.get(), &ip, &il, &op, &ol);
    out += FromUtf16Bytes(std::string_view(buf.data(), op - buf.data()));
    if (r == static_cast<size_t>(-1) && (errno == EILSEQ || errno == EINVAL)) {
      if (exact) return false;
      out += u'\uFFFD';
      ++ip;
      --il;
      iconv(dec.get(), nullptr, nullptr, nullptr, nullptr);
    }
  }
  return true;
}

bool AllDigits(const std::string& s) {
  return !s.empty() && s.find_first_not_of("0123456789") == std::string::npos;
}

// The iconv name for a code page given by its number, its iconv name or the
// label Windows gives it; empty, with the reason in `problem`, when it cannot
// serve as an ANSI code page.
std::string CanonicalCodePage(const std::string& given, Text& problem) {
  std::string name;
  for (char c : given) name += static_cast<char>(c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c);
  if (AllDigits(name)) name = name == "65001" ? "UTF-8" : "CP" + name;
  if (name == "UTF8" || name == "CP65001") name = "UTF-8";
  // Windows' Japanese code page is 932, which keeps bytes 0x5C and 0x7E as
  // "\" and "~"; iconv's SHIFT_JIS reads them as the yen sign and the
  // overline, so every path separator would be lost. The labels Windows uses
  // for its other multi-byte code pages name its own tables too.
  static const char* const kAliases[][2] = {
      {"SHIFT_JIS", "CP932"},      {"SHIFT-JIS", "CP932"},   {"SJIS", "CP932"},
      {"SHIFTJIS", "CP932"},       {"MS_KANJI", "CP932"},    {"CSSHIFTJIS", "CP932"},
      {"MS932", "CP932"},          {"WINDOWS-31J", "CP932"}, {"GB2312", "CP936"},
      {"KS_C_5601-1987", "CP949"}, {"BIG5", "CP950"},
  };
  for (const auto& alias : kAliases)
    if (name == alias[0]) name = alias[1];
  if (name == "UTF-8") return name;
  Iconv probe("UTF-16LE", name);
  if (!probe.ok()) {
    problem = u"Unknown code page: " + FromUtf8(given);
    return {};
  }
  // Paths, option letters and every name the system writes itself are ASCII:
  // an ANSI code page keeps all of it as it is.
  for (int b = 1; b < 0x80; ++b) {
    std::string back;
    Iconv dec("UTF-16LE", name);
    bool same = dec.Convert(std::string(1, static_cast<char>(b)), back) &&
                FromUtf16Bytes(back) == Text(1, static_cast<char16_t>(b));
    if (!same) {
      char hex[8];
      std::snprintf(hex, sizeof hex, "0x%02X", b);
      problem = u"The code page " + FromUtf8(given) + u" is not an ANSI code page: byte " +
                FromUtf8(hex) + u" is not the ASCII character";
      return {};
    }
  }
  return name;
}

std::string CurrentCodePage() {
  std::lock_guard lock(g_cp_mutex);
  if (g_code_page.empty()) {
    const char* env = std::getenv("NELVIK_ANSI_CODEPAGE");
    std::string chosen = env && *env ? CanonicalCodePage(env, g_code_page_problem) : "UTF-8";
    g_code_page = chosen.empty() ? "UTF-8" : chosen;
  }
  return g_code_page;
}
#endif  // !_WIN32

}  // namespace

std::string ToUtf8(TextView text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    char32_t c = text[i];
    if (c >= 0xD800 && c < 0xDC00 && i + 1 < text.size() && text[i + 1] >= 0xDC00 &&
        text[i + 1] < 0xE000) {
      c = 0x10000 + ((c - 0xD800) << 10) + (text[i + 1] - 0xDC00);
      ++i;
    } else if (c >= 0xD800 && c < 0xE000) {
      c = u'?';  // a lone surrogate has no encoding
    }
    AppendUtf8(out, c);
  }
  return out;
}

Text FromUtf8(std::string_view s) {
  Text out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    unsigned char b = static_cast<unsigned char>(s[i]);
    size_t len = b < 0x80 ? 1 : (b >> 5) == 6 ? 2 : (b >> 4) == 14 ? 3 : (b >> 3) == 30 ? 4 : 0;
    char32_t c = len == 1 ? b : len == 2 ? (b & 0x1F) : len == 3 ? (b & 0x0F) : (b & 0x07);
    bool ok = len != 0 && i + len <= s.size();
    for (size_t k = 1; ok && k < len; ++k) {
      unsigned char cb = static_cast<unsigned char>(s[i + k]);
      if ((cb & 0xC0) != 0x80) ok = false;
      c = (c << 6) | (cb & 0x3F);
    }
    // Reject overlong forms, surrogates and values past U+10FFFF.
    if (ok && ((len == 2 && c < 0x80) || (len == 3 && c < 0x800) || (len == 4 && c < 0x10000) ||
               c > 0x10FFFF || (c >= 0xD800 && c < 0xE000)))
      ok = false;
    if (!ok) {
      out += u'\uFFFD';
      ++i;
      continue;
    }
    AppendUtf16(out, c);
    i += len;
  }
  return out;
}

#ifndef _WIN32
// On Windows these are the system's converters (text_win32.cpp).
std::string ToAnsi(TextView text) {
  std::string cp = CurrentCodePage();
  if (IsUtf8Name(cp)) return ToUtf8(text);
  std::string out;
  EncodeAnsi(text, cp, false, out);
  return out;
}

Text FromAnsi(std::string_view bytes) {
  std::string cp = CurrentCodePage();
  if (IsUtf8Name(cp)) return FromUtf8(bytes);
  Text out;
  DecodeAnsi(bytes, cp, false, out);
  return out;
}

std::optional<std::string> ToAnsiExact(TextView text) {
  std::string cp = CurrentCodePage();
  std::string out;
  if (IsUtf8Name(cp)) {
    out = ToUtf8(text);
    if (FromUtf8(out) != text) return std::nullopt;  // a lone surrogate
    return out;
  }
  if (!EncodeAnsi(text, cp, true, out)) return std::nullopt;
  return out;
}

std::optional<Text> FromAnsiExact(std::string_view bytes) {
  std::string cp = CurrentCodePage();
  if (IsUtf8Name(cp)) return FromUtf8Exact(bytes);
  Text out;
  if (!DecodeAnsi(bytes, cp, true, out)) return std::nullopt;
  return out;
}

#endif  // !_WIN32

std::optional<Text> FromUtf8Exact(std::string_view bytes) {
  Text out = FromUtf8(bytes);
  // U+FFFD marks a bad sequence unless the input spelled it out (EF BF BD).
  if (out.find(u'\uFFFD') != Text::npos && ToUtf8(out) != bytes) return std::nullopt;
  return out;
}

#ifndef _WIN32
std::string AnsiCodePage() {
  return CurrentCodePage();
}

void SetAnsiCodePage(const std::string& name) {
  Text problem;
  std::string cp = CanonicalCodePage(name, problem);
  if (cp.empty()) Raise(kErrInvalidArgument, problem);
  std::lock_guard lock(g_cp_mutex);
  g_code_page = cp;
  g_code_page_problem.clear();
}

void CheckAnsiCodePage() {
  CurrentCodePage();
  std::lock_guard lock(g_cp_mutex);
  if (!g_code_page_problem.empty())
    Raise(kErrInvalidArgument, u"NELVIK_ANSI_CODEPAGE: " + g_code_page_problem);
}

#endif  // !_WIN32

Text TrimSpaces(TextView text) {
  size_t b = text.find_first_not_of(u' ');
  if (b == TextView::npos) return Text();
  size_t e = text.find_last_not_of(u' ');
  return Text(text.substr(b, e - b + 1));
}

Text ToLowerAscii(TextView text) {
  Text out(text);
  for (auto& c : out)
    if (c >= u'A' && c <= u'Z') c = static_cast<char16_t>(c - u'A' + u'a');
  return out;
}

std::string ToLowerAscii(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

std::string ToUpperAscii(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return out;
}

bool EqualsNoCase(TextView a, TextView b) {
  return a.size() == b.size() && ToLowerAscii(a) == ToLowerAscii(b);
}

}  // namespace nelvik
