#include "zipping/names.h"

#include <string>

namespace nelvik::zipping {
namespace {

bool IsHighSurrogate(char16_t c) {
  return c >= 0xD800 && c <= 0xDBFF;
}
bool IsLowSurrogate(char16_t c) {
  return c >= 0xDC00 && c <= 0xDFFF;
}

bool ForbiddenInName(char16_t c) {
  if (c < 0x20 || c == 0x7F) return true;
  switch (c) {
    case u'\\':
    case u'/':
    case u':':
    case u'*':
    case u'?':
    case u'"':
    case u'<':
    case u'>':
    case u'|':
      return true;
    default:
      return false;
  }
}

}  // namespace

bool IsDeviceName(TextView name) {
  TextView stem = name.substr(0, name.find(u'.'));
  while (!stem.empty() && stem.back() == u' ') stem.remove_suffix(1);
  Text s = ToLowerAscii(stem);
  if (s == u"con" || s == u"prn" || s == u"aux" || s == u"nul" || s == u"conin$" || s == u"conout$")
    return true;
  // COM1..COM9 and LPT1..LPT9, and with the superscript digits Windows
  // reserves too (code page 1252 has them): COM¹, LPT², ...
  return s.size() == 4 && (s.starts_with(u"com") || s.starts_with(u"lpt")) &&
         ((s[3] >= u'0' && s[3] <= u'9') || s[3] == u'\u00b9' || s[3] == u'\u00b2' ||
          s[3] == u'\u00b3');
}

namespace {

// Windows drops dots and blanks at the end of a name when it opens a file, so
// "x. " would be saved as "x" and ". " as the folder itself: they go here.
void DropTrailingDotsAndBlanks(Text& name) {
  while (!name.empty() && (name.back() == u'.' || name.back() == u' ')) name.pop_back();
}

bool NeedsPrefix(TextView name) {
  return name.empty() || name == u"." || name == u".." || IsDeviceName(name);
}

// Drops whole characters (a surrogate pair is one) from the end of `t` until
// its ANSI form and the suffix's together take at most `max_bytes`.
void CutToFit(Text& t, TextView suffix, size_t max_bytes) {
  size_t suffix_bytes = ToAnsi(suffix).size();
  while (!t.empty() && ToAnsi(t).size() + suffix_bytes > max_bytes) {
    t.pop_back();
    if (!t.empty() && IsHighSurrogate(t.back())) t.pop_back();
  }
}

// Shortens `name` to `max_bytes` from the end of its base name, keeping at
// least one character of it and the whole extension; empty when that does not
// fit. A name whose only "." is its first character has no extension here: it
// is all base.
Text Fit(const Text& name, size_t max_bytes) {
  size_t dot = name.rfind(u'.');
  if (dot == Text::npos || dot == 0) {
    Text whole = name;
    CutToFit(whole, u"", max_bytes);
    return whole;
  }
  Text base = name.substr(0, dot);
  TextView ext = TextView(name).substr(dot);
  CutToFit(base, ext, max_bytes);
  return base.empty() ? Text() : base + Text(ext);
}

}  // namespace

Text ExtensionOf(TextView file_name) {
  size_t p = file_name.rfind(u'.');
  return p == TextView::npos ? Text() : Text(file_name.substr(p));
}

Text BaseNameOf(TextView file_name) {
  return Text(file_name.substr(0, file_name.rfind(u'.')));
}

Text ArchiveNameOf(TextView file_name) {
  Text base = BaseNameOf(file_name);
  return (base.empty() ? Text(file_name) : base) + u".zip";
}

Text SafeFileName(TextView file_name, size_t max_ansi_bytes) {
  Text out;
  out.reserve(file_name.size());
  for (size_t i = 0; i < file_name.size(); ++i) {
    char16_t c = file_name[i];
    size_t n =
        IsHighSurrogate(c) && i + 1 < file_name.size() && IsLowSurrogate(file_name[i + 1]) ? 2 : 1;
    TextView ch = file_name.substr(i, n);
    i += n - 1;
    // A character the code page lacks would reach the platform as "?".
    if (ForbiddenInName(c) || FromAnsi(ToAnsi(ch)) != ch)
      out += u'_';
    else
      out += ch;
  }
  DropTrailingDotsAndBlanks(out);
  if (NeedsPrefix(out)) out.insert(0, u"_");
  if (ToAnsi(out).size() <= max_ansi_bytes) return out;
  Text fitted = Fit(out, max_ansi_bytes);
  if (fitted.empty()) return fitted;
  DropTrailingDotsAndBlanks(fitted);
  if (!NeedsPrefix(fitted)) return fitted;
  // Shortened into a device name: make room for the "_" it needs again.
  fitted = Fit(out, max_ansi_bytes - 1);
  DropTrailingDotsAndBlanks(fitted);
  return fitted.empty() ? Text() : u"_" + fitted;
}

}  // namespace nelvik::zipping
