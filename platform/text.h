// System texts and the ANSI code page.
//
// Texts inside the system are UTF-16 (std::u16string). Whatever crosses into
// the platform or the archiver library is converted to the ANSI code page and
// back. On these machines the ANSI code page is a stand-in: UTF-8 unless
// NELVIK_ANSI_CODEPAGE or SetAnsiCodePage() chooses another, so that no
// attachment name is mangled by default. A code page is named by its number
// ("1252", "932"), its iconv name ("CP1252") or the label Windows gives it
// ("shift_jis", which is code page 932, not iconv's SHIFT_JIS); it must keep
// every ASCII byte as it is, as Windows' ANSI code pages do.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace nelvik {

using Text = std::u16string;
using TextView = std::u16string_view;

// UTF-16 -> ANSI code page. A character the code page lacks becomes '?',
// as the Windows converter's default character does; so does one it would
// write as a look-alike (no "best fit": U+00A5 never becomes "\" in code
// page 932). Never throws on content.
std::string ToAnsi(TextView text);
// ANSI code page -> UTF-16. Bytes that are not valid in the code page become
// U+FFFD. Embedded NUL bytes are kept (callers cut where they need to).
Text FromAnsi(std::string_view bytes);

// The exact forms, for names that must not change on the way (paths):
// nullopt when a character has no exact form in the code page (neither '?'
// nor a look-alike is put in its place), or when the bytes are not text in
// the code page (or not UTF-8).
std::optional<std::string> ToAnsiExact(TextView text);
std::optional<Text> FromAnsiExact(std::string_view bytes);
std::optional<Text> FromUtf8Exact(std::string_view bytes);

// Always UTF-8, whatever the ANSI code page: for the terminal, files and tests.
std::string ToUtf8(TextView text);
Text FromUtf8(std::string_view bytes);

// The current ANSI code page's iconv name ("UTF-8" by default).
std::string AnsiCodePage();
// Chooses the ANSI code page for this process (tests). Throws RuntimeError 5
// when iconv does not know the name or it is not an ANSI code page.
void SetAnsiCodePage(const std::string& name);
// Throws RuntimeError 5 saying why when NELVIK_ANSI_CODEPAGE names a code
// page that cannot be used; the conversions then use UTF-8. For programs,
// which report it before they start.
void CheckAnsiCodePage();

// Small text routines of the kind the add-in's code uses throughout.
Text TrimSpaces(TextView text);             // spaces (U+0020) only, both ends
bool EqualsNoCase(TextView a, TextView b);  // ASCII letters folded
Text ToLowerAscii(TextView text);
// The same for bytes (names, commands, settings): ASCII letters folded, every
// other byte as it is.
std::string ToLowerAscii(std::string_view text);
std::string ToUpperAscii(std::string_view text);

}  // namespace nelvik
