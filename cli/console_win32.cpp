/*
 * Reads a hidden line from the console window and manages its code pages. ReadHidden returns raw
 * bytes in the console's input code page, and ConsoleText decodes them with that same page.
 * UseUtf8Console changes only the output code page, so it leaves that decoding alone.
 */
#include <windows.h>

#include <cstdlib>

#include "cli/console.h"

namespace nelvik::cli {

std::optional<std::string> ReadHidden(const char* prompt) {
  // The console itself, not standard input, which may be a file or a pipe.
  HANDLE in = ::CreateFileA("CONIN$", GENERIC_READ | GENERIC_WRITE,
                            FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr);
  if (in == INVALID_HANDLE_VALUE) return std::nullopt;
  HANDLE out =
      ::CreateFileA("CONOUT$", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                    nullptr, OPEN_EXISTING, 0, nullptr);
  DWORD mode = 0;
  bool restore = ::GetConsoleMode(in, &mode) != 0;
  // Only the echo bit is cleared; the other input modes stay.
  if (restore) ::SetConsoleMode(in, mode & ~static_cast<DWORD>(ENABLE_ECHO_INPUT));
  DWORD written = 0;
  if (out != INVALID_HANDLE_VALUE)
    ::WriteFile(out, prompt, static_cast<DWORD>(std::char_traits<char>::length(prompt)), &written,
                nullptr);
  std::string line;
  bool got_any = false;
  char c;
  DWORD n = 0;
  while (::ReadFile(in, &c, 1, &n, nullptr) && n == 1) {
    got_any = true;
    if (c == '\n') break;
    // The console ends a line with CR LF, so "ab" arrives as a, b, CR, LF and yields "ab".
    if (c != '\r') line += c;
  }
  if (restore) ::SetConsoleMode(in, mode);
  if (out != INVALID_HANDLE_VALUE) {
    // The line end the user typed was not echoed.
    ::WriteFile(out, "\r\n", 2, &written, nullptr);
    ::CloseHandle(out);
  }
  ::CloseHandle(in);
  if (!got_any) return std::nullopt;
  return line;
}

namespace {
UINT g_console_output_cp = 0;  // the console's own, to put back
}  // namespace

void UseUtf8Console() {
  DWORD mode = 0;
  bool console = ::GetConsoleMode(::GetStdHandle(STD_OUTPUT_HANDLE), &mode) ||
                 ::GetConsoleMode(::GetStdHandle(STD_ERROR_HANDLE), &mode);
  if (!console) return;
  g_console_output_cp = ::GetConsoleOutputCP();
  if (g_console_output_cp == CP_UTF8 || !::SetConsoleOutputCP(CP_UTF8)) return;
  // atexit takes a plain function, so the lambda captures nothing and the old code page lives in a
  // global.
  std::atexit([] { ::SetConsoleOutputCP(g_console_output_cp); });
}

std::optional<std::u16string> ConsoleText(std::string_view bytes) {
  // MultiByteToWideChar fails on a length of zero, which would turn an empty line into nullopt.
  if (bytes.empty()) return std::u16string();
  UINT cp = ::GetConsoleCP();
  if (cp == 0) cp = ::GetOEMCP();
  int size = static_cast<int>(bytes.size());
  // This first call only measures; MB_ERR_INVALID_CHARS makes it return 0 on undecodable bytes.
  int n = ::MultiByteToWideChar(cp, MB_ERR_INVALID_CHARS, bytes.data(), size, nullptr, 0);
  if (n <= 0) return std::nullopt;
  std::wstring wide(static_cast<size_t>(n), L'\0');
  ::MultiByteToWideChar(cp, MB_ERR_INVALID_CHARS, bytes.data(), size, wide.data(), n);
  return std::u16string(wide.begin(), wide.end());
}

}  // namespace nelvik::cli
