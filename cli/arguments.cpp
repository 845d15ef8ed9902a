/*
 * Converts the command line into the strings the parser works on, and later recovers the typed
 * text from them. On Windows, ProgramArguments records each argument the code page alters in a
 * process-wide table. The two lookups consult that table, so ProgramArguments must run first.
 */
#include "cli/arguments.h"

#include <map>

#ifdef _WIN32
#include <windows.h>
#include <shellapi.h>
#endif

namespace nelvik::cli {
namespace {

// The typed texts of the arguments whose ANSI form is not exact, by that form.
std::multimap<std::string, Text>& Inexact() {
  static std::multimap<std::string, Text> inexact;
  return inexact;
}

}  // namespace

std::vector<std::string> ProgramArguments(int argc, char** argv) {
#ifdef _WIN32
  int n = 0;
  wchar_t** wide = ::CommandLineToArgvW(::GetCommandLineW(), &n);
  if (wide) {
    std::vector<std::string> out;
    for (int i = 0; i < n; ++i) {
      Text text(wide[i], wide[i] + std::char_traits<wchar_t>::length(wide[i]));
      std::optional<std::string> exact = ToAnsiExact(text);
      out.push_back(exact ? *exact : ToAnsi(text));
      // Keyed by the converted form, since that is all a later lookup has.
      if (!exact) Inexact().emplace(out.back(), text);
    }
    ::LocalFree(wide);
    return out;
  }
#endif
  return std::vector<std::string>(argv, argv + argc);
}

std::optional<Text> TypedText(const std::string& arg) {
#ifdef _WIN32
  auto it = Inexact().find(arg);
  if (it != Inexact().end()) return it->second;
  return FromAnsi(arg);
#else
  return FromUtf8Exact(arg);
#endif
}

std::optional<Text> NotInCodePage(const std::string& arg) {
  std::optional<Text> typed = TypedText(arg);
  if (!typed) return u"it is not UTF-8 text";
  // Outside Windows the table stays empty, so ToAnsiExact alone decides.
  if (Inexact().count(arg) || !ToAnsiExact(*typed))
    return u"the ANSI code page " + FromUtf8(AnsiCodePage()) + u" cannot spell all of it";
  return std::nullopt;
}

}  // namespace nelvik::cli
