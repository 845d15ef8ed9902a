#include "platform/text.h"

#include <cerrno>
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
std::string g_code_page;  // empty: not chosen yet

std::string CurrentCodePage() {
  std::lock_guard lock(g_cp_mutex);
  if (g_code_page.empty()) {
    const char* env = std::getenv("NELVIK_ANSI_CODEPAGE");
    g_code_page = (env && *env) ? env : "UTF-8";
  }
  return g_code_page;
}

bool IsUtf8Name(const std::string& name) {
  return EqualsNoCase(FromUtf8(name), u"UTF-8") || EqualsNoCase(FromUtf8(name), u"UTF8");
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
// One UTF-16 character (a surrogate pair counts as one) at a time through
// iconv, so that an unmappable character becomes '?' and the rest survives.
std::string IconvFromUtf16(TextView text, const std::string& cp) {
  iconv_t cd = iconv_open(cp.c_str(), "UTF-16LE");
  if (cd == reinterpret_cast<iconv_t>(-1)) return ToUtf8(text);
  std::string out;
  for (size_t i = 0; i < text.size();) {
    size_t n = 1;
    if (text[i] >= 0xD800 && text[i] < 0xDC00 && i + 1 < text.size() && text[i + 1] >= 0xDC00 &&
        text[i + 1] < 0xE000)
      n = 2;
    char in[4];
    for (size_t k = 0; k < n; ++k) {
      in[2 * k] = static_cast<char>(text[i + k] & 0xFF);
      in[2 * k + 1] = static_cast<char>(text[i + k] >> 8);
    }
    char buf[16];
    char* ip = in;
    size_t il = 2 * n;
    char* op = buf;
    size_t ol = sizeof buf;
    if (iconv(cd, &ip, &il, &op, &ol) == static_cast<size_t>(-1)) {
      iconv(cd, nullptr, nullptr, nullptr, nullptr);
      out += '?';
    } else {
      out.append(buf, op - buf);
    }
    i += n;
  }
  iconv_close(cd);
  return out;
}

Text IconvToUtf16(std::string_view bytes, const std::string& cp) {
  iconv_t cd = iconv_open("UTF-16LE", cp.c_str());
  if (cd == reinterpret_cast<iconv_t>(-1)) return FromUtf8(bytes);
  Text out;
  std::string buf(4 * bytes.size() + 16, '\0');
  char* ip = const_cast<char*>(bytes.data());
  size_t il = bytes.size();
  while (il > 0) {
    char* op = buf.data();
    size_t ol = buf.size();
    size_t r = iconv(cd, &ip, &il, &op, &ol);
    for (char* p = buf.data(); p + 1 < op; p += 2)
      out += static_cast<char16_t>(static_cast<unsigned char>(p[0]) |
                                   (static_cast<unsigned char>(p[1]) << 8));
    if (r == static_cast<size_t>(-1) && (errno == EILSEQ || errno == EINVAL)) {
      out += u'\uFFFD';
      ++ip;
      --il;
      iconv(cd, nullptr, nullptr, nullptr, nullptr);
    }
  }
  iconv_close(cd);
  return out;
}

#endif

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
  return IsUtf8Name(cp) ? ToUtf8(text) : IconvFromUtf16(text, cp);
}

Text FromAnsi(std::string_view bytes) {
  std::string cp = CurrentCodePage();
  return IsUtf8Name(cp) ? FromUtf8(bytes) : IconvToUtf16(bytes, cp);
}

std::string AnsiCodePage() {
  return CurrentCodePage();
}

void SetAnsiCodePage(const std::string& iconv_name) {
  iconv_t cd = iconv_open(iconv_name.c_str(), "UTF-16LE");
  if (cd == reinterpret_cast<iconv_t>(-1))
    Raise(kErrInvalidArgument, u"Unknown code page: " + FromUtf8(iconv_name));
  iconv_close(cd);
  std::lock_guard lock(g_cp_mutex);
  g_code_page = iconv_name;
}

#endif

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

bool EqualsNoCase(TextView a, TextView b) {
  return a.size() == b.size() && ToLowerAscii(a) == ToLowerAscii(b);
}

}  // namespace nelvik
