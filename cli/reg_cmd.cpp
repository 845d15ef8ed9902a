// nelvik reg: look into and repair the registry store the way one would with
// the Windows registry tool.
//
//   nelvik reg query  KEY [/v NAME | /ve] [/s]
//   nelvik reg add    KEY [/v NAME | /ve] [/t TYPE] [/s SEP] [/d DATA] [/f]
//   nelvik reg delete KEY [/v NAME | /ve | /va] [/f]
//   nelvik reg readonly KEY on|off
//
// KEY is HKCU\... or HKEY_CURRENT_USER\... (or HKCR / HKEY_CLASSES_ROOT).
// Options are also taken with "-" ("-v"). Exit code 0 on success, 64 for a
// command line it refuses, 1 for any other error, with the reason on
// standard error.
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include "cli/command.h"
#include "platform/registry.h"
#include "platform/text.h"

namespace nelvik::cli {
namespace {

using win::DWORD;
using win::HKEY;
using win::LONG;

// Thrown for a command line the tool refuses; the text is shown as is.
struct UsageError {
  // Holds the whole line with its "ERROR: " prefix; the callback in AddOperation prints it, adds a
  // pointer to --help and sets the usage exit code.
  std::string message;
};

// An empty subkey stands for the root itself: query accepts that, add and readonly refuse it, and
// delete refuses it unless a value switch is given.
struct KeyName {
  HKEY root;
  std::string root_name;  // as the tool prints it
  std::string subkey;     // ANSI
  std::string Full() const { return subkey.empty() ? root_name : root_name + "\\" + subkey; }
};

// Command-line text is handled as UTF-8 while the registry calls used here take ANSI, so names and
// string data go in through this and come out through Utf8.
std::string Ansi(const std::string& utf8) {
  return ToAnsi(FromUtf8(utf8));
}
std::string Utf8(const std::string& ansi) {
  return ToUtf8(FromAnsi(ansi));
}

// Splits at the first backslash: "hkcu\Software\T" gives the root "hkcu", matched without regard
// to case and printed as HKEY_CURRENT_USER, and the subkey "Software\T" with its letters as typed.
KeyName ParseKey(const std::string& text) {
  std::string root = text.substr(0, text.find('\\'));
  // Without a backslash the root is the whole text; the size test then keeps substr from starting
  // past the end, which would throw.
  std::string rest = root.size() < text.size() ? text.substr(root.size() + 1) : "";
  KeyName k;
  if (EqualsNoCase(FromUtf8(root), u"HKCU") || EqualsNoCase(FromUtf8(root), u"HKEY_CURRENT_USER"))
    k = {win::HKEY_CURRENT_USER, "HKEY_CURRENT_USER", ""};
  else if (EqualsNoCase(FromUtf8(root), u"HKCR") ||
           EqualsNoCase(FromUtf8(root), u"HKEY_CLASSES_ROOT"))
    k = {win::HKEY_CLASSES_ROOT, "HKEY_CLASSES_ROOT", ""};
  else
    throw UsageError{"ERROR: Invalid key name \"" + text +
                     "\": it must start with HKCU\\ or HKCR\\ (HKEY_CURRENT_USER, "
                     "HKEY_CLASSES_ROOT)."};
  // One backslash at the end is dropped, so "HKCU\Software\" names the same key as
  // "HKCU\Software", and "HKCU\" names the root.
  if (!rest.empty() && rest.back() == '\\') rest.pop_back();
  if (rest.find("\\\\") != std::string::npos || (!rest.empty() && rest.front() == '\\'))
    throw UsageError{"ERROR: Invalid key name \"" + text + "\": it has an empty part."};
  k.subkey = Ansi(rest);
  return k;
}

struct TypeName {
  const char* name;
  DWORD type;
};
// Read in both directions, by TypeToName and TypeFromName. A type added here gains a name, but its
// data is still shown and read as hex until ShowData and DataBytes have a case for it.
constexpr TypeName kTypes[] = {
    {"REG_NONE", win::REG_NONE},           {"REG_SZ", win::REG_SZ},
    {"REG_EXPAND_SZ", win::REG_EXPAND_SZ}, {"REG_BINARY", win::REG_BINARY},
    {"REG_DWORD", win::REG_DWORD},         {"REG_DWORD_BIG_ENDIAN", win::REG_DWORD_BIG_ENDIAN},
    {"REG_MULTI_SZ", win::REG_MULTI_SZ},   {"REG_QWORD", win::REG_QWORD},
};

std::string TypeToName(DWORD type) {
  for (const auto& t : kTypes)
    if (t.type == type) return t.name;
  char buf[32];
  // The longest result is "REG_0x", eight digits and the NUL, 15 bytes.
  std::snprintf(buf, sizeof buf, "REG_0x%X", type);  // a type the tool has no name for
  return buf;
}

DWORD TypeFromName(const std::string& name) {
  for (const auto& t : kTypes)
    if (EqualsNoCase(FromUtf8(name), FromUtf8(t.name))) return t.type;
  // A type by number, for the types without a name ("0x1234" or "4660").
  char* end = nullptr;
  // strtoull sets errno on overflow but does not clear it on success, so an older error would
  // otherwise pass for an overflow.
  errno = 0;
  unsigned long long n = std::strtoull(name.c_str(), &end, 0);
  // The digit test refuses blanks and signs, which strtoull would take ("-1" would wrap to a huge
  // number); *end refuses a tail as in "12x"; the bound keeps the cast to DWORD from cutting bits
  // off.
  if (!name.empty() && std::isdigit(static_cast<unsigned char>(name[0])) && *end == '\0' &&
      errno == 0 && n <= 0xFFFFFFFFull)
    return static_cast<DWORD>(n);
  throw UsageError{"ERROR: Invalid type \"" + name +
                   "\". Valid types: REG_SZ, REG_EXPAND_SZ, REG_MULTI_SZ, REG_DWORD, "
                   "REG_DWORD_BIG_ENDIAN, REG_QWORD, REG_BINARY, REG_NONE, or a number."};
}

// Two upper-case digits per byte and no separators, a form BinaryBytes reads back.
std::string Hex(const std::string& bytes) {
  static const char digits[] = "0123456789ABCDEF";
  std::string out;
  // The unsigned type keeps c >> 4 within 0 to 15; a negative char would index outside the digits.
  for (unsigned char c : bytes) {
    out += digits[c >> 4];
    out += digits[c & 0xF];
  }
  return out;
}

// The first byte is the lowest: 40 9C 00 00 gives 0x9C40, which is 40000. Bytes that are not there
// count as zero, and n must not exceed 8, or the shift would pass the 64 bits.
uint64_t LittleEndian(const std::string& bytes, size_t n) {
  uint64_t v = 0;
  for (size_t i = 0; i < n && i < bytes.size(); ++i)
    v |= uint64_t{static_cast<unsigned char>(bytes[i])} << (8 * i);
  return v;
}

// The data as the tool prints it.
std::string ShowData(DWORD type, const std::string& data) {
  char buf[32];
  switch (type) {
    case win::REG_SZ:
    case win::REG_EXPAND_SZ:
      // Cuts at the first NUL, normally the terminator DataBytes adds; data without one is shown
      // whole.
      return Utf8(data.substr(0, data.find('\0')));
    case win::REG_MULTI_SZ: {
      // Works on a copy so that the closing NULs can go. The five bytes a, NUL, b, NUL, NUL print
      // as a\0b with a real backslash and zero, which is the default separator of DataBytes, so
      // the text can be given to /d again.
      std::string out, d = data;
      while (!d.empty() && d.back() == '\0') d.pop_back();
      for (char c : d) out += c == '\0' ? std::string("\\0") : std::string(1, c);
      return Utf8(out);
    }
    case win::REG_DWORD:
      // A number of the wrong size leaves the switch and is shown as hex: the bytes 01 02 03 print
      // as 010203.
      if (data.size() != 4) break;
      std::snprintf(buf, sizeof buf, "0x%x", static_cast<unsigned>(LittleEndian(data, 4)));
      return buf;
    case win::REG_DWORD_BIG_ENDIAN:
      if (data.size() != 4) break;
      // Each byte is made unsigned before its shift; a negative char would spread its sign bits
      // over the bytes above it.
      std::snprintf(buf, sizeof buf, "0x%x",
                    static_cast<unsigned>(uint32_t{static_cast<unsigned char>(data[0])} << 24 |
                                          uint32_t{static_cast<unsigned char>(data[1])} << 16 |
                                          uint32_t{static_cast<unsigned char>(data[2])} << 8 |
                                          uint32_t{static_cast<unsigned char>(data[3])}));
      return buf;
    case win::REG_QWORD:
      if (data.size() != 8) break;
      std::snprintf(buf, sizeof buf, "0x%llx",
                    static_cast<unsigned long long>(LittleEndian(data, 8)));
      return buf;
  }
  return Hex(data);  // binary, none, other types, and numbers of the wrong size
}

// The minus sign is read here and not by strtoull, so that each sign has its own limit: with 4
// bytes the range is -2147483648 to 4294967295.
std::string NumberBytes(const std::string& text, int bytes, bool big_endian) {
  const char* s = text.c_str();
  bool negative = *s == '-';
  char* end = nullptr;
  errno = 0;
  unsigned long long n = std::strtoull(negative ? s + 1 : s, &end, 0);
  uint64_t limit = bytes == 4 ? 0xFFFFFFFFull : ~0ull;
  uint64_t negative_limit = bytes == 4 ? 0x80000000ull : 0x8000000000000000ull;
  // The digit test looks behind the minus sign and so refuses "", "-", "--1" and "+1". "12x" fails
  // on *end, 4294967296 is over the 4-byte limit, and a number beyond 64 bits sets errno.
  if (text.empty() || !std::isdigit(static_cast<unsigned char>(negative ? s[1] : s[0])) ||
      *end != '\0' || errno != 0 || n > (negative ? negative_limit : limit))
    throw UsageError{"ERROR: Invalid number \"" + text + "\" (decimal, or hex with 0x; " +
                     std::to_string(bytes * 8) + " bits)."};
  // Two's complement: for -1, n is 1 and ~1 + 1 has all bits set, of which the loop below stores
  // the low bytes, FF FF FF FF for 4.
  uint64_t v = negative ? ~uint64_t{n} + 1 : n;
  std::string out(bytes, '\0');
  // i counts from the lowest byte, so 40000 becomes 40 9C 00 00, or 00 00 9C 40 when big_endian.
  for (int i = 0; i < bytes; ++i)
    out[big_endian ? bytes - 1 - i : i] = static_cast<char>(v >> (8 * i));
  return out;
}

// "00ff10" becomes the three bytes 00 FF 10. Empty text gives no bytes, which is what a REG_NONE
// or REG_BINARY value without /d holds.
std::string BinaryBytes(const std::string& hex) {
  auto digit = [&](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    throw UsageError{"ERROR: Invalid binary data \"" + hex + "\" (hex digits, two per byte)."};
  };
  // Comes before the loop, which reads hex[i + 1] without a check of its own.
  if (hex.size() % 2) throw UsageError{"ERROR: Invalid binary data \"" + hex + "\" (odd length)."};
  std::string out;
  for (size_t i = 0; i < hex.size(); i += 2)
    out += static_cast<char>(digit(hex[i]) << 4 | digit(hex[i + 1]));
  return out;
}

// The value's bytes as the Windows tool stores them for /t and /d.
std::string DataBytes(DWORD type, const std::string& data, const std::string& separator) {
  switch (type) {
    case win::REG_SZ:
    case win::REG_EXPAND_SZ:
      // The terminator is part of the stored data, so an empty string takes one byte and not none.
      return Ansi(data) + '\0';
    case win::REG_MULTI_SZ: {
      // The default separator is two characters, a backslash and a zero, not a NUL byte. An empty
      // one must not reach the loop: find would match it at start each time and never move on.
      std::string out, d = Ansi(data), sep = separator.empty() ? "\\0" : Ansi(separator);
      // For a\0b the first cut is at 1, the next piece starts at 3 and runs to the end. Each piece
      // gets its NUL and the list one more, which makes a, NUL, b, NUL, NUL.
      for (size_t start = 0;;) {
        size_t cut = d.find(sep, start);
        out += d.substr(start, cut == std::string::npos ? cut : cut - start) + '\0';
        if (cut == std::string::npos) break;
        start = cut + sep.size();
      }
      return out + '\0';
    }
    case win::REG_DWORD:
      return NumberBytes(data, 4, false);
    case win::REG_DWORD_BIG_ENDIAN:
      return NumberBytes(data, 4, true);
    case win::REG_QWORD:
      return NumberBytes(data, 8, false);
    default:
      return BinaryBytes(data);
  }
}

std::string Describe(LONG code) {
  switch (code) {
    case win::ERROR_FILE_NOT_FOUND:
      return "The system was unable to find the specified registry key or value.";
    case win::ERROR_ACCESS_DENIED:
      return "Access is denied.";
    case win::ERROR_FILENAME_EXCED_RANGE:
      return "The key would lie deeper than the registry allows (512 levels below its root).";
    default:
      if (win::IsRegistryStoreError(code)) {
        std::string what = win::DescribeRegistryStoreError(code);
        // Overwrites the first letter to begin the sentence with a capital, which suits only a
        // text that starts with "the".
        what[0] = 'T';
        return what + ".";
      }
      return "The registry returned error " + std::to_string(code) + ".";
  }
}

// Returns the exit code so that a runner can end with it. Refused command lines don't come this
// way; they are thrown as UsageError and get another code.
int Fail(LONG code) {
  std::fprintf(stderr, "ERROR: %s\n", Describe(code).c_str());
  return 1;
}

// The command line after KEY: Windows-style switches, "/" or "-".
struct Switches {
  // An unset optional means the switch was not given, which differs from an empty value. Here s is
  // the separator that add takes, while the plain /s of query sets recurse.
  std::optional<std::string> v, t, s, d;
  bool ve = false, va = false, f = false, recurse = false;
};

// `allowed` lists the operation's switches with a space on both sides of each, so that "v" is not
// found inside "ve". An entry "s=" stands for an /s that takes a value.
Switches ParseSwitches(const std::vector<std::string>& args, const std::string& allowed) {
  Switches sw;
  for (size_t i = 0; i < args.size(); ++i) {
    std::string a = args[i];
    if (a.size() < 2 || (a[0] != '/' && a[0] != '-'))
      throw UsageError{"ERROR: Invalid syntax near \"" + a + "\"."};
    std::string name = ToUtf8(ToLowerAscii(FromUtf8(a.substr(1))));
    bool known = allowed.find(" " + name + " ") != std::string::npos ||
                 (name == "s" && allowed.find(" s= ") != std::string::npos);
    if (!known) throw UsageError{"ERROR: Invalid syntax: \"" + a + "\" is not an option here."};
    // Takes the next argument whatever it starts with and moves i past it, so in "-d -1" the "-1"
    // is data and not a switch.
    auto take = [&](std::optional<std::string>& slot) {
      if (i + 1 >= args.size()) throw UsageError{"ERROR: \"" + a + "\" needs a value."};
      if (slot) throw UsageError{"ERROR: \"" + a + "\" given twice."};
      slot = args[++i];
    };
    if (name == "v")
      take(sw.v);
    else if (name == "t")
      take(sw.t);
    else if (name == "d")
      take(sw.d);
    else if (name == "s" && allowed.find(" s= ") != std::string::npos)
      take(sw.s);
    else if (name == "s")
      sw.recurse = true;
    else if (name == "ve")
      sw.ve = true;
    else if (name == "va")
      sw.va = true;
    else if (name == "f")
      sw.f = true;
  }
  // The runners test v, ve and va one after the other and rely on at most one being set.
  if ((sw.v ? 1 : 0) + sw.ve + sw.va > 1)
    throw UsageError{"ERROR: Give only one of /v, /ve and /va."};
  return sw;
}

// The answer defaults to no: just a first letter y or Y agrees, while an empty line or the end of
// the input declines, so a script that gives no input changes nothing.
bool Confirm(const std::string& question) {
  std::printf("%s (Yes/No)? ", question.c_str());
  // The question has no newline, so it could stay in the buffer while getline waits for the
  // answer.
  std::fflush(stdout);
  std::string answer;
  if (!std::getline(std::cin, answer)) {
    std::printf("\n");
    return false;
  }
  return !answer.empty() && (answer[0] == 'y' || answer[0] == 'Y');
}

// Prints one key's values (all, or the one named); fills *subkeys with its
// subkeys' names. *printed counts the values printed.
LONG PrintKey(HKEY key, const std::string& full, const std::optional<std::string>& only,
              std::vector<std::string>* subkeys, size_t* printed) {
  std::printf("\n%s\n", Utf8(full).c_str());
  std::vector<char> name(16384);
  for (DWORD i = 0;; ++i) {
    // Set anew on each turn, because the call reads the buffer's size from it and leaves the
    // name's length in it.
    DWORD name_size = static_cast<DWORD>(name.size()), type = 0, size = 0;
    // Asks for the data's size only; the data is read by the second call, after the filter on the
    // name.
    LONG rc = win::RegEnumValueA(key, i, name.data(), &name_size, nullptr, &type, nullptr, &size);
    if (rc == win::ERROR_NO_MORE_ITEMS) break;
    if (rc) return rc;
    std::string n(name.data(), name_size), data(size, '\0');
    if (only && !EqualsNoCase(FromAnsi(n), FromAnsi(*only))) continue;
    rc = win::RegQueryValueExA(key, n.c_str(), nullptr, &type,
                               reinterpret_cast<win::BYTE*>(data.data()), &size);
    if (rc) return rc;
    data.resize(size);
    std::printf("    %s    %s    %s\n", n.empty() ? "(Default)" : Utf8(n).c_str(),
                TypeToName(type).c_str(), ShowData(type, data).c_str());
    ++*printed;
  }
  // QueryKey hands in the same vector for each key after moving its contents away, so it is
  // emptied before it is filled.
  subkeys->clear();
  for (DWORD i = 0;; ++i) {
    DWORD name_size = static_cast<DWORD>(name.size());
    LONG rc =
        win::RegEnumKeyExA(key, i, name.data(), &name_size, nullptr, nullptr, nullptr, nullptr);
    if (rc == win::ERROR_NO_MORE_ITEMS) break;
    if (rc) return rc;
    subkeys->emplace_back(name.data(), name_size);
  }
  return win::ERROR_SUCCESS;
}

// Prints the key and, with recurse, every key below it, depth first; without
// it, its subkeys' names. The walk keeps its own stack: a store may hold keys
// nested deeper than the program's stack would take.
LONG QueryKey(HKEY key, const std::string& full, const std::optional<std::string>& only,
              bool recurse, size_t* printed) {
  std::vector<std::string> subkeys;
  if (LONG rc = PrintKey(key, full, only, &subkeys, printed)) return rc;
  if (!recurse) {
    // With /v or /ve just the value was asked for, so the subkeys are not listed.
    if (!only) {
      if (!subkeys.empty()) std::printf("\n");
      for (const auto& s : subkeys) std::printf("%s\\%s\n", Utf8(full).c_str(), Utf8(s).c_str());
    }
    return win::ERROR_SUCCESS;
  }
  struct Level {
    win::unique_hkey key;  // empty for the starting key, which the caller holds
    size_t path_length;    // of `path` at this key
    std::vector<std::string> subkeys;
    size_t next = 0;
  };
  std::string path = full;
  std::vector<Level> levels;
  levels.push_back({win::unique_hkey(), path.size(), std::move(subkeys)});
  while (!levels.empty()) {
    // `top` and `name` point into `levels`, whose elements may move on push_back, so that call has
    // to stay the last step of the turn.
    Level& top = levels.back();
    if (top.next == top.subkeys.size()) {
      // This key's subkeys are done: its handle is closed here and the walk goes on with the next
      // sibling in the level above.
      levels.pop_back();
      continue;
    }
    const std::string& name = top.subkeys[top.next++];
    HKEY parent = top.key ? top.key.get() : key;
    win::unique_hkey sub;
    if (LONG rc = win::RegOpenKeyExA(parent, name.c_str(), 0, win::KEY_READ, sub.put())) return rc;
    // `path` may still name a key from a deeper level; it is cut back to the parent, say from
    // T\Sub to T, before the next name is added.
    path.resize(top.path_length);
    path += "\\" + name;
    if (LONG rc = PrintKey(sub.get(), path, only, &subkeys, printed)) return rc;
    levels.push_back({std::move(sub), path.size(), std::move(subkeys)});
  }
  return win::ERROR_SUCCESS;
}

int RunQuery(const std::string& key_text, const std::vector<std::string>& args) {
  KeyName k = ParseKey(key_text);
  Switches sw = ParseSwitches(args, " v s ve ");
  win::unique_hkey key;
  if (LONG rc = win::RegOpenKeyExA(k.root, k.subkey.c_str(), 0, win::KEY_READ, key.put()))
    return Fail(rc);
  // Unset prints all values, a name just that value, and "" the default value, whose name in the
  // registry is empty.
  std::optional<std::string> only;
  if (sw.v) only = Ansi(*sw.v);
  if (sw.ve) only = "";
  size_t printed = 0;
  if (LONG rc = QueryKey(key.get(), Ansi(k.Full()), only, sw.recurse, &printed)) return Fail(rc);
  // `printed` counts over the whole walk, so with /s one match in one key is enough for success.
  if (only && printed == 0) return Fail(win::ERROR_FILE_NOT_FOUND);
  return 0;
}

int RunAdd(const std::string& key_text, const std::vector<std::string>& args) {
  KeyName k = ParseKey(key_text);
  Switches sw = ParseSwitches(args, " v t s= d ve f ");
  if (k.subkey.empty()) throw UsageError{"ERROR: Give a key below the root."};
  bool has_value = sw.v || sw.ve;
  if (!has_value && (sw.t || sw.d || sw.s))
    throw UsageError{"ERROR: /t, /d and /s need /v NAME or /ve."};
  DWORD type = sw.t ? TypeFromName(*sw.t) : win::REG_SZ;
  if (sw.s && type != win::REG_MULTI_SZ) throw UsageError{"ERROR: /s is for REG_MULTI_SZ only."};
  // Built before the key is opened or created, so that a bad number or bad hex throws while the
  // store is still untouched.
  std::string data;
  if (has_value) {
    // NumberBytes refuses empty text, so a number without /d is stored as 0.
    bool number =
        type == win::REG_DWORD || type == win::REG_DWORD_BIG_ENDIAN || type == win::REG_QWORD;
    data = DataBytes(type, sw.d ? *sw.d : (number ? "0" : ""), sw.s.value_or(""));
  }
  win::unique_hkey key;
  if (LONG rc = win::RegCreateKeyExA(k.root, k.subkey.c_str(), 0, nullptr, 0, win::KEY_ALL_ACCESS,
                                     nullptr, key.put(), nullptr))
    return Fail(rc);
  if (has_value) {
    std::string name = sw.v ? Ansi(*sw.v) : "";
    DWORD size = 0;
    // /f skips the lookup, and the question comes only if the value exists. In that case the key
    // existed too, so a cancelled add leaves no new key behind.
    if (!sw.f &&
        win::RegQueryValueExA(key.get(), name.c_str(), nullptr, nullptr, nullptr, &size) == 0 &&
        !Confirm("Value " + (sw.v ? *sw.v : std::string("(Default)")) + " exists, overwrite")) {
      std::printf("The operation was cancelled.\n");
      return 1;
    }
    if (LONG rc = win::RegSetValueExA(key.get(), name.c_str(), 0, type,
                                      reinterpret_cast<const win::BYTE*>(data.data()),
                                      static_cast<DWORD>(data.size())))
      return Fail(rc);
  }
  std::printf("The operation completed successfully.\n");
  return 0;
}

int RunDelete(const std::string& key_text, const std::vector<std::string>& args) {
  KeyName k = ParseKey(key_text);
  Switches sw = ParseSwitches(args, " v ve va f ");
  if (!sw.v && !sw.ve && !sw.va && k.subkey.empty())
    throw UsageError{"ERROR: A root cannot be deleted."};
  win::unique_hkey key;
  // Opened before the question, so that a missing or refused key is reported without asking first.
  if (LONG rc = win::RegOpenKeyExA(k.root, k.subkey.c_str(), 0, win::KEY_ALL_ACCESS, key.put()))
    return Fail(rc);
  std::string what = sw.v    ? "registry value " + *sw.v
                     : sw.ve ? std::string("registry value (Default)")
                     : sw.va ? "values of the registry key " + k.Full()
                             : "registry key " + k.Full();
  if (!sw.f && !Confirm("Permanently delete the " + what)) {
    std::printf("The operation was cancelled.\n");
    return 1;
  }
  LONG rc;
  if (sw.v || sw.ve) {
    // The temporary string from Ansi lives until the call has returned, so its c_str() stays valid
    // for it.
    rc = win::RegDeleteValueA(key.get(), sw.v ? Ansi(*sw.v).c_str() : "");
  } else if (sw.va) {
    // The names are collected first: deleting during the enumeration would shift the indexes and
    // values would be skipped.
    std::vector<std::string> names;
    std::vector<char> name(16384);
    for (DWORD i = 0;; ++i) {
      DWORD name_size = static_cast<DWORD>(name.size());
      rc = win::RegEnumValueA(key.get(), i, name.data(), &name_size, nullptr, nullptr, nullptr,
                              nullptr);
      if (rc) break;
      names.emplace_back(name.data(), name_size);
    }
    // The end of the list is the expected way out of the loop; another code is kept, and then
    // nothing is deleted.
    if (rc == win::ERROR_NO_MORE_ITEMS) rc = win::ERROR_SUCCESS;
    for (size_t i = 0; rc == 0 && i < names.size(); ++i)
      rc = win::RegDeleteValueA(key.get(), names[i].c_str());
  } else {
    // Closes our own handle before the key is removed by its root and path.
    key.reset();
    rc = win::RegDeleteTreeA(k.root, k.subkey.c_str());
  }
  if (rc) return Fail(rc);
  std::printf("The operation completed successfully.\n");
  return 0;
}

int RunReadOnly(const std::string& key_text, const std::vector<std::string>& args) {
  KeyName k = ParseKey(key_text);
  if (k.subkey.empty()) throw UsageError{"ERROR: A root cannot be marked."};
  if (args.size() > 1) throw UsageError{"ERROR: Give on, off or nothing after the key."};
  // With nothing after the key the mark is shown and not changed.
  if (args.empty()) {
    bool ro = false;
    if (LONG rc = win::GetRegKeyReadOnly(k.root, k.subkey.c_str(), &ro)) return Fail(rc);
    std::printf("%s: %s\n", k.Full().c_str(), ro ? "read-only" : "writable");
    return 0;
  }
  Text word = ToLowerAscii(FromUtf8(args[0]));
  if (word != u"on" && word != u"off")
    throw UsageError{"ERROR: Give on or off, not \"" + args[0] + "\"."};
  if (LONG rc = win::SetRegKeyReadOnly(k.root, k.subkey.c_str(), word == u"on")) return Fail(rc);
  std::printf("The operation completed successfully.\n");
  return 0;
}

using Runner = int (*)(const std::string&, const std::vector<std::string>&);

// The callback runs during the parse, after this function has returned. It holds exit_code by
// reference, so the caller's variable must still exist then.
void AddOperation(CLI::App* reg, const char* name, const char* description, Runner run,
                  int& exit_code) {
  auto* cmd = reg->add_subcommand(name, description);
  // The rest is Windows-style ("/v NAME"), which the tool reads itself.
  cmd->prefix_command();
  // Leaves the arguments CLI11 does not know in remaining(), where the callback takes the key from
  // the front and passes on the rest.
  cmd->allow_extras();
  cmd->callback([cmd, run, &exit_code] {
    std::vector<std::string> args = cmd->remaining();
    // The runners and their parsers throw UsageError from any depth and it ends here; other
    // exceptions pass through to the caller.
    try {
      if (args.empty()) throw UsageError{"ERROR: Give a key, e.g. HKCU\\Software\\Nelvik."};
      std::string key = args.front();
      args.erase(args.begin());
      exit_code = run(key, args);
    } catch (const UsageError& e) {
      std::fprintf(stderr, "%s\nType \"nelvik reg %s --help\" for usage.\n", e.message.c_str(),
                   cmd->get_name().c_str());
      exit_code = kExitUsage;
    }
  });
}

void Setup(CLI::App& app, int& exit_code) {
  auto* reg = app.add_subcommand(
      "reg", "Look into and repair the registry store (" + win::DefaultRegistryPath() + ")");
  reg->require_subcommand(1);
  AddOperation(reg, "query", "reg query KEY [/v NAME | /ve] [/s]: show values and subkeys",
               RunQuery, exit_code);
  AddOperation(reg, "add",
               "reg add KEY [/v NAME | /ve] [/t TYPE] [/s SEP] [/d DATA] [/f]: make a key or "
               "write a value (TYPE REG_SZ, REG_EXPAND_SZ, REG_MULTI_SZ, REG_DWORD, REG_QWORD, "
               "REG_BINARY, REG_NONE; numbers decimal or 0x hex, binary as hex)",
               RunAdd, exit_code);
  AddOperation(reg, "delete", "reg delete KEY [/v NAME | /ve | /va] [/f]: delete a key or values",
               RunDelete, exit_code);
  AddOperation(reg, "readonly",
               "reg readonly KEY [on|off]: mark a key read-only for the user, or show the mark",
               RunReadOnly, exit_code);
}

// All of the above is local to this file, so this object, built during static initialisation, is
// what ties the command to the program.
CommandRegistration registration(Setup);

}  // namespace
}  // namespace nelvik::cli
