// Running the archive tools no one here wrote, for end-to-end tests: Python's
// zipfile (testzip), unzip -t and 7z t, and reading entries back.
#pragma once

#include <sys/wait.h>

#include <array>
#include <cstdio>
#include <string>
#include <vector>

namespace nelvik::archive::testing {

struct CommandResult {
  int exit_code = -1;
  std::string output;  // standard output and standard error together
};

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
  const std::vector<std::pair<std::string, std::string>> tools = {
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

}  // namespace nelvik::archive::testing
