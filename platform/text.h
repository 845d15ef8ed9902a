// System texts and the ANSI code page.
//
// Texts inside the system are UTF-16 (std::u16string). Whatever crosses into
// the platform or the archiver library is converted to the ANSI code page and
// back. On these machines the ANSI code page is a stand-in: UTF-8 unless
// NELVIK_ANSI_CODEPAGE (an iconv name, e.g. "CP1252") or SetAnsiCodePage()
// chooses another, so that no attachment name is mangled by default.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace nelvik {

using Text = std::u16string;
using TextView = std::u16string_view;

// UTF-16 -> ANSI code page. A character the code page lacks becomes '?',
// as the Windows converter's default character does. Never throws on content.
std::string ToAnsi(TextView text);
// ANSI code page -> UTF-16. Bytes that are not valid in the code page become
// U+FFFD. Embedded NUL bytes are kept (callers cut where they need to).
Text FromAnsi(std::string_view bytes);

// Always UTF-8, whatever the ANSI code page: for the terminal, files and tests.
std::string ToUtf8(TextView text);
Text FromUtf8(std::string_view bytes);

// The current ANSI code page's iconv name ("UTF-8" by default).
std::string AnsiCodePage();
// Chooses the ANSI code page for this process (tests). Throws RuntimeError 5
// when iconv does not know the name.
void SetAnsiCodePage(const std::string& iconv_name);

// Small text routines of the kind the add-in's code uses throughout.
Text TrimSpaces(TextView text);  // spaces (U+0020) only, both ends
bool EqualsNoCase(TextView a, TextView b);  // ASCII letters folded
Text ToLowerAscii(TextView text);

}  // namespace nelvik
