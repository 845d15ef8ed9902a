// Running the archive tools no one here wrote, for end-to-end tests: Python's
// zipfile (testzip), unzip -t and 7z t, and reading entries back. A Windows
// program cannot start those: there libzip reads the archives (and the
// archiver's own Windows test leaves its archives for the Linux tools).
#pragma once

#include <array>
#include <cstdio>
#include <string>
#include <vector>

#ifdef _WIN32
#include <zip.h>
#else
#include <sys/wait.h>
#endif

namespace nelvik::archive::testing {

struct CommandResult {
  int exit_code = -1;
  std::string output;  // standard output and standard error together
};

#ifdef _WIN32

namespace detail {

// libzip opens a path it is given as UTF-8 here; the tests' paths are.
inline zip_t* Open(const std::string& archive, int flags, std::string* why) {
  int error = 0;
  zip_t* z = zip_open(archive.c_str(), flags, &error);
  if (!z) {
    zip_error_t e;
    zip_error_init_with_code(&e, error);
    *why = zip_error_strerror(&e);
    zip_error_fini(&e);
  }
  return z;
}

// Reads the entry to its end (libzip checks its CRC-32 there).
inline bool Read(zip_t* z, zip_uint64_t index, std::string* out, std::string* why) {
  zip_file_t* f = zip_fopen_index(z, index, 0);
  if (!f) {
    *why = zip_strerror(z);
    return false;
  }
  char buf[65536];
  zip_int64_t n;
  while ((n = zip_fread(f, buf, sizeof buf)) > 0) out->append(buf, static_cast<size_t>(n));
  if (n < 0) *why = zip_file_strerror(f);
  zip_fclose(f);
  return n == 0;
}

// "*" matches any run of characters, as the shell's pattern does.
inline bool Matches(const char* pattern, const char* name) {
  if (*pattern == '*') return Matches(pattern + 1, name) || (*name && Matches(pattern, name + 1));
  return *pattern ? *pattern == *name && Matches(pattern + 1, name + 1) : !*name;
}

}  // namespace detail

// libzip's verdict on `archive`: consistent, and every entry read back to its
// CRC-32 (decrypted with `password`). Empty when it is sound.
inline std::string ArchiveProblems(const std::string& archive, const std::string& password = "") {
  std::string why;
  zip_t* z = detail::Open(archive, ZIP_RDONLY | ZIP_CHECKCONS, &why);
  if (!z) return "libzip cannot open " + archive + ": " + why;
  if (!password.empty()) zip_set_default_password(z, password.c_str());
  std::string problems;
  for (zip_int64_t i = 0; i < zip_get_num_entries(z, 0); ++i) {
    std::string data;
    if (!detail::Read(z, static_cast<zip_uint64_t>(i), &data, &why))
      problems += std::string("entry ") + zip_get_name(z, static_cast<zip_uint64_t>(i), 0) + ": " +
                  why + "\n";
  }
  zip_discard(z);
  return problems;
}

inline std::vector<std::string> EntryNames(const std::string& archive) {
  std::string why;
  std::vector<std::string> names;
  zip_t* z = detail::Open(archive, ZIP_RDONLY, &why);
  if (!z) return names;
  for (zip_int64_t i = 0; i < zip_get_num_entries(z, 0); ++i)
    names.push_back(zip_get_name(z, static_cast<zip_uint64_t>(i), 0));
  zip_discard(z);
  return names;
}

// One entry's bytes (the first whose name matches `entry`), or a non-zero
// exit code with the reason.
inline CommandResult ExtractEntry(const std::string& archive, const std::string& entry,
                                  const std::string& password = "") {
  CommandResult r;
  zip_t* z = detail::Open(archive, ZIP_RDONLY, &r.output);
  if (!z) return r;
  if (!password.empty()) zip_set_default_password(z, password.c_str());
  r.exit_code = 11;  // as unzip's "no matching entry"
  for (zip_int64_t i = 0; i < zip_get_num_entries(z, 0); ++i) {
    if (!detail::Matches(entry.c_str(), zip_get_name(z, static_cast<zip_uint64_t>(i), 0))) continue;
    std::string why;
    r.exit_code = detail::Read(z, static_cast<zip_uint64_t>(i), &r.output, &why) ? 0 : 1;
    if (r.exit_code) r.output = why;
    break;
  }
  zip_discard(z);
  return r;
}

#else

// Quotes one word for /bin/sh.
inline std::string Quote(const std::string& word) {
  std::string q = "'";
  for (char c : word) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return q + "'";
}

inline CommandResult RunCommand(const std::string& command, const std::string& stdin_from = "") {
  std::string full =
      command + " < " + (stdin_from.empty() ? "/dev/null" : Quote(stdin_from)) + " 2>&1";
  CommandResult r;
  FILE* p = ::popen(full.c_str(), "r");
  if (!p) return r;
  std::array<char, 4096> buf;
  size_t n;
  while ((n = std::fread(buf.data(), 1, buf.size(), p)) > 0) r.output.append(buf.data(), n);
  int status = ::pclose(p);
  r.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return r;
}

// Each tool's verdict on `archive`; empty when all three accept it. With a
// password, every entry is decrypted and checked.
inline std::string ArchiveProblems(const std::string& archive, const std::string& password = "") {
  std::string problems;
  const std::string py =
      "import sys, zipfile\n"
      "z = zipfile.ZipFile(sys.argv[1])\n"
      "if len(sys.argv) > 2: z.setpassword(sys.argv[2].encode())\n"
      "bad = z.testzip()\n"
      "sys.exit(0 if bad is None else 1)\n";
  std::string pw_arg = password.empty() ? "" : " " + Quote(password);
  const std::vector<std::pair<std::string, std::string> > tools = {
      {"python3 zipfile", "python3 -c " + Quote(py) + " " + Quote(archive) + pw_arg},
      {"unzip -t",
       "unzip -t " + (password.empty() ? "" : "-P " + Quote(password) + " ") + Quote(archive)},
      {"7z t",
       "7z t -bd " + (password.empty() ? "-p-" : "-p" + Quote(password)) + " " + Quote(archive)},
  };
  for (const auto& [name, cmd] : tools) {
    CommandResult r = RunCommand(cmd);
    if (r.exit_code != 0) problems += name + " failed:\n" + r.output + "\n";
  }
  return problems;
}

// The entry names, in archive order, as Python's zipfile reads them.
inline std::vector<std::string> EntryNames(const std::string& archive) {
  CommandResult r = RunCommand(
      "python3 -c " +
      Quote("import sys, zipfile\nfor n in zipfile.ZipFile(sys.argv[1]).namelist(): print(n)") +
      " " + Quote(archive));
  std::vector<std::string> names;
  size_t start = 0;
  while (start < r.output.size()) {
    size_t end = r.output.find('\n', start);
    if (end == std::string::npos) end = r.output.size();
    names.push_back(r.output.substr(start, end - start));
    start = end + 1;
  }
  return names;
}

// One entry's bytes as unzip extracts them (with -P when a password is given).
inline CommandResult ExtractEntry(const std::string& archive, const std::string& entry,
                                  const std::string& password = "") {
  return RunCommand("unzip -p " + (password.empty() ? "" : "-P " + Quote(password) + " ") +
                    Quote(archive) + " " + Quote(entry));
}

#endif

}  // namespace nelvik::archive::testing
