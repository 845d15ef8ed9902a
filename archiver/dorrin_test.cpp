// Drives the archiver's C interface with our own callbacks and checks the
// archives with tools written elsewhere: Python's zipfile, unzip and 7-Zip.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "archiver/zipdll.h"

namespace fs = std::filesystem;

namespace {

// What the callbacks saw, and how they answer.
struct Recorder {
  std::vector<std::string> printed;
  std::vector<std::string> serviced;
  int stop_at_service = -1;          // index of the service call that answers "stop"
  std::function<void()> on_service;  // what else the service callback does
  int password_calls = 0;
  int password_buffer_size = 0;
  bool password_buffer_zeroed = false;
  std::string password = "secret";
  bool decline = false;
} rec;

int32_t Print(const char* m, int32_t size) {
  rec.printed.emplace_back(m, static_cast<size_t>(size));
  return 0;
}
int32_t Password(char* buffer, int32_t size, const char*, const char*) {
  ++rec.password_calls;
  rec.password_buffer_size = size;
  rec.password_buffer_zeroed = true;
  for (int32_t i = 0; i < size; ++i)
    if (buffer[i] != 0) rec.password_buffer_zeroed = false;
  if (rec.decline) return 1;
  // Writes what it is given, up to the whole buffer: a caller that breaks the
  // 254-byte promise is the archiver's to catch.
  std::memcpy(buffer, rec.password.data(),
              std::min<size_t>(rec.password.size(), static_cast<size_t>(size)));
  return 0;
}
ZPCOMMENT Comment(char*) {
  ADD_FAILURE() << "the comment callback is never needed";
  return ZPCOMMENT{};
}
int32_t Service(const char* text, int32_t size) {
  rec.serviced.emplace_back(text, static_cast<size_t>(size));
  if (rec.on_service) rec.on_service();
  return static_cast<int>(rec.serviced.size()) - 1 == rec.stop_at_service ? 1 : 0;
}

struct Shell {
  int rc;
  std::string out;
};
Shell Sh(const std::string& cmd) {
  Shell r{-1, {}};
  FILE* p = popen((cmd + " 2>&1").c_str(), "r");
  if (!p) return r;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) r.out.append(buf, n);
  int status = pclose(p);
  r.rc = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return r;
}
std::string Q(const fs::path& p) {
  return "'" + p.string() + "'";
}

// One entry as Python's zipfile reads it.
struct Entry {
  int method;
  int flags;
  uint64_t size;
};

// Lists the archive with Python's zipfile after testzip() passed; empty map
// and a test failure when it did not.
std::map<std::string, Entry> PyList(const fs::path& zip, const std::string& pw = "") {
  std::string script =
      "import sys,zipfile\n"
      "z=zipfile.ZipFile(sys.argv[1])\n"
      "if sys.argv[2]: z.setpassword(sys.argv[2].encode())\n"
      "bad=z.testzip()\n"
      "assert bad is None, bad\n"
      "for i in z.infolist(): "
      "print(f'{i.filename}\\t{i.compress_type}\\t{i.flag_bits}\\t{i.file_size}')\n";
  Shell r = Sh("python3 -c \"$(cat <<'PY'\n" + script + "PY\n)\" " + Q(zip) + " '" + pw + "'");
  std::map<std::string, Entry> out;
  EXPECT_EQ(r.rc, 0) << r.out;
  std::istringstream lines(r.out);
  std::string line;
  while (std::getline(lines, line)) {
    std::istringstream f(line);
    std::string name, m, fl, sz;
    std::getline(f, name, '\t');
    std::getline(f, m, '\t');
    std::getline(f, fl, '\t');
    std::getline(f, sz, '\t');
    out[name] = Entry{std::stoi(m), std::stoi(fl), std::stoull(sz)};
  }
  return out;
}

// All three outside tools accept the archive.
void ExpectSound(const fs::path& zip, const std::string& pw = "") {
  std::string p = pw.empty() ? "" : " -P '" + pw + "'";
  Shell u = Sh("unzip -tqq" + p + " " + Q(zip));
  EXPECT_EQ(u.rc, 0) << u.out;
  Shell s = Sh("7z t -p'" + pw + "' " + Q(zip));
  EXPECT_EQ(s.rc, 0) << s.out;
  PyList(zip, pw);
}

std::string Extract(const fs::path& zip, const std::string& name, const std::string& pw = "") {
  std::string p = pw.empty() ? "" : " -P '" + pw + "'";
  FILE* f = popen(("unzip -p" + p + " " + Q(zip) + " '" + name + "'").c_str(), "r");
  std::string out;
  char buf[65536];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
  pclose(f);
  return out;
}

std::string Words(size_t bytes, unsigned seed) {
  static const char* words[] = {"the",     "archive", "of",     "mail",       "and",
                                "message", "to",      "send",   "attachment", "a",
                                "is",      "for",     "report", "budget",     "in"};
  std::mt19937 g(seed);
  std::string s;
  while (s.size() < bytes) {
    s += words[g() % 15];
    s += g() % 12 == 0 ? "\n" : " ";
  }
  s.resize(bytes);
  return s;
}

std::string Noise(size_t bytes, unsigned seed) {
  std::mt19937 g(seed);
  std::string s(bytes, '\0');
  for (auto& c : s) c = static_cast<char>(g());
  return s;
}

void Write(const fs::path& p, const std::string& data) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << data;
}

std::string Read(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

void SetMtime(const fs::path& p, time_t t) {
  timeval tv[2] = {{t, 0}, {t, 0}};
  ASSERT_EQ(utimes(p.c_str(), tv), 0);
}

class Dorrin : public ::testing::Test {
 protected:
  void SetUp() override {
    rec = Recorder{};
    std::string tmpl = (fs::temp_directory_path() / "dorrin-XXXXXX").string();
    ASSERT_TRUE(mkdtemp(tmpl.data()));
    dir_ = tmpl;
    opt_ = ZPOPT{};
    opt_.fNoDirEntries = 1;
    opt_.fJunkDir = 1;
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Windows form of a path below the test folder ("Z:\tmp\dorrin-x\a.txt").
  std::string W(const std::string& rel = "") const {
    std::string s = "Z:" + (dir_ / rel).string();
    for (auto& c : s)
      if (c == '/') c = '\\';
    return s;
  }

  int32_t Run(const std::string& zip, const std::vector<std::string>& specs) {
    UserCallbacks cb{Print, Password, Comment, Service};
    ZpInit(&cb);
    ZPOPT copy = opt_;
    ZpSetOptions(&copy);
    static ZipNameList names;
    names = ZipNameList{};
    for (size_t i = 0; i < specs.size(); ++i) names.names[i] = const_cast<char*>(specs[i].c_str());
    static char empty[1] = {0};
    names.names[specs.size() + 1] = empty;
    return ZpArchive(static_cast<int32_t>(specs.size()), zip.c_str(), &names);
  }

  // Files other than the given ones in the test folder (temporary leftovers).
  std::vector<std::string> Strays(std::initializer_list<std::string> expected) {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir_)) {
      std::string n = e.path().filename().string();
      if (std::find(expected.begin(), expected.end(), n) == expected.end()) out.push_back(n);
    }
    return out;
  }

  fs::path dir_;
  ZPOPT opt_;
};

TEST_F(Dorrin, WritesArchivesOtherToolsAcceptStoringWhatDeflateCannotShrink) {
  std::string text = Words(300000, 1), noise = Noise(200000, 2);
  Write(dir_ / "notes.txt", text);
  Write(dir_ / "photo.jpg", noise);
  Write(dir_ / "empty.dat", "");
  Write(dir_ / "Grüße ü.txt", "hallo\n");
  // Mostly incompressible with a little to gain: the fast deflater's case.
  std::string mixed;
  for (unsigned i = 0; mixed.size() < 600000; ++i) mixed += Noise(3800, i) + std::string(300, ' ');
  Write(dir_ / "mixed.pdf", mixed);
  ASSERT_EQ(Run(W("a.zip"),
                {W("notes.txt"), W("photo.jpg"), W("empty.dat"), W("Grüße ü.txt"), W("mixed.pdf")}),
            ZE_OK);
  ExpectSound(dir_ / "a.zip");
  auto list = PyList(dir_ / "a.zip");
  ASSERT_EQ(list.size(), 5u);
  EXPECT_EQ(list["mixed.pdf"].method, 8);
  EXPECT_EQ(Extract(dir_ / "a.zip", "mixed.pdf"), mixed);
  EXPECT_EQ(list["notes.txt"].method, 8);
  EXPECT_EQ(list["photo.jpg"].method, 0);
  EXPECT_EQ(list["empty.dat"].method, 0);
  EXPECT_EQ(list["empty.dat"].size, 0u);
  EXPECT_TRUE(list["Grüße ü.txt"].flags & 0x800) << "non-ASCII names carry the UTF-8 flag";
  EXPECT_EQ(Extract(dir_ / "a.zip", "notes.txt"), text);
  EXPECT_EQ(Extract(dir_ / "a.zip", "photo.jpg"), noise);

  EXPECT_EQ(rec.serviced, (std::vector<std::string>{"notes.txt", "photo.jpg", "empty.dat",
                                                    "Grüße ü.txt", "mixed.pdf"}));
  ASSERT_EQ(rec.printed.size(), 5u);
  EXPECT_TRUE(rec.printed[0].starts_with("  adding: notes.txt (deflated ")) << rec.printed[0];
  EXPECT_EQ(rec.printed[1], "  adding: photo.jpg (stored 0%)\n");
  EXPECT_TRUE(
      Strays({"notes.txt", "photo.jpg", "empty.dat", "Grüße ü.txt", "mixed.pdf", "a.zip"}).empty());
}

// Noise is stored however little text it carries at its start or end (a
// photo's header, an archive's directory), and deflated when text fills a
// part of it anywhere (the noise itself is left as it is).
TEST_F(Dorrin, NoiseIsStoredUnlessTextFillsAPartOfIt) {
  const size_t size = 2u << 20;
  std::string noise = Noise(size, 31), text = Words(size / 10, 32);
  struct Case {
    const char* name;
    size_t text_at;  // where a tenth of text replaces noise; npos: none
    size_t text_size;
    int method;
  } cases[] = {
      {"noise", std::string::npos, 0, 0},
      {"a header", 0, 4096, 0},
      {"a directory at the end", size - 4096, 4096, 0},
      {"a tenth in the middle", size / 2, size / 10, 8},
      {"a tenth at a third", size / 3, size / 10, 8},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string data = noise;
    if (c.text_at != std::string::npos) data.replace(c.text_at, c.text_size, text, 0, c.text_size);
    Write(dir_ / "f.bin", data);
    ASSERT_EQ(Run(W("f.zip"), {W("f.bin")}), ZE_OK);
    auto list = PyList(dir_ / "f.zip");
    EXPECT_EQ(list["f.bin"].method, c.method);
    EXPECT_TRUE(Extract(dir_ / "f.zip", "f.bin") == data);
    fs::remove(dir_ / "f.zip");
  }
}

TEST_F(Dorrin, LevelsAreAsciiDigitsWithZeroByteMeaningTheDefault) {
  Write(dir_ / "t.txt", Words(100000, 3));
  struct Case {
    char level;
    int32_t result;
    int method;
  } cases[] = {{0, ZE_OK, 8},   {'0', ZE_OK, 0},     {'1', ZE_OK, 8},
               {'9', ZE_OK, 8}, {'x', ZE_PARMS, -1}, {9, ZE_PARMS, -1}};
  uint64_t size1 = 0, size9 = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.level));
    fs::remove(dir_ / "l.zip");
    opt_.fLevel = c.level;
    ASSERT_EQ(Run(W("l.zip"), {W("t.txt")}), c.result);
    if (c.result != ZE_OK) {
      EXPECT_FALSE(fs::exists(dir_ / "l.zip"));
      continue;
    }
    EXPECT_EQ(PyList(dir_ / "l.zip")["t.txt"].method, c.method);
    if (c.level == '1') size1 = fs::file_size(dir_ / "l.zip");
    if (c.level == '9') size9 = fs::file_size(dir_ / "l.zip");
  }
  EXPECT_LT(size9, size1) << "the level is passed on";
  ZPOPT bad{};
  bad.fLevel = 'x';
  EXPECT_EQ(ZpSetOptions(&bad), 0);
}

TEST_F(Dorrin, NamesFollowTheSpecAsGivenOrTheLeafAlone) {
  Write(dir_ / "sub" / "a.txt", "a");
  Write(dir_ / "sub" / "B.TXT", "b");
  Write(dir_ / "sub" / "c.doc", "c");
  Write(dir_ / "sub" / ".hidden.txt", "h");
  std::string root = W();
  std::string up = "..\\" + dir_.filename().string() + "\\sub\\a.txt";
  struct Case {
    const char* name;
    int32_t junk;
    const char* root;
    std::vector<std::string> specs;
    std::vector<std::string> entries;
  } cases[] = {
      {"relative to the root folder", 0, root.c_str(), {"sub\\a.txt"}, {"sub/a.txt"}},
      {"dot segments resolved", 0, root.c_str(), {".\\sub\\..\\sub\\a.txt"}, {"sub/a.txt"}},
      {"leading parent segments dropped",
       0,
       root.c_str(),
       {up},
       {dir_.filename().string() + "/sub/a.txt"}},
      {"junked", 1, root.c_str(), {"sub\\a.txt"}, {"a.txt"}},
      {"drive and leading separators dropped",
       0,
       nullptr,
       {W("sub\\a.txt")},
       {(dir_ / "sub/a.txt").relative_path().string()}},
      {"wildcards, any case, hidden skipped", 1, root.c_str(), {"sub\\*.t?t"}, {"B.TXT", "a.txt"}},
      {"hidden file named explicitly", 1, root.c_str(), {"sub\\.hidden.txt"}, {".hidden.txt"}},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(dir_ / "n.zip");
    opt_.fJunkDir = c.junk;
    opt_.szRootDir = const_cast<char*>(c.root);
    ASSERT_EQ(Run(c.root ? "n.zip" : W("n.zip"), c.specs), ZE_OK);
    std::vector<std::string> names;
    for (auto& [n, e] : PyList(dir_ / "n.zip")) names.push_back(n);
    EXPECT_EQ(names, c.entries);
  }
}

TEST_F(Dorrin, RecursionWalksFoldersWithOrWithoutFolderEntries) {
  Write(dir_ / "tree" / "a.txt", "a");
  Write(dir_ / "tree" / "sub" / "b.txt", "b");
  Write(dir_ / "tree" / ".git" / "config", "x");
  Write(dir_ / "tree" / ".profile", "p");
  std::string root = W();
  opt_.szRootDir = root.data();
  opt_.fJunkDir = 0;
  opt_.fRecurse = 2;
  struct Case {
    int32_t no_dirs, system;
    std::vector<std::string> entries;
  } cases[] = {
      {1, 0, {"tree/a.txt", "tree/sub/b.txt"}},
      {0, 0, {"tree/", "tree/a.txt", "tree/sub/", "tree/sub/b.txt"}},
      {1, 1, {"tree/.git/config", "tree/.profile", "tree/a.txt", "tree/sub/b.txt"}},
  };
  for (auto& c : cases) {
    fs::remove(dir_ / "r.zip");
    opt_.fNoDirEntries = c.no_dirs;
    opt_.fSystem = c.system;
    ASSERT_EQ(Run("r.zip", {"tree"}), ZE_OK);
    ExpectSound(dir_ / "r.zip");
    std::vector<std::string> names;
    for (auto& [n, e] : PyList(dir_ / "r.zip")) names.push_back(n);
    EXPECT_EQ(names, c.entries);
  }
  // Without recursion a folder alone gives nothing to add.
  opt_.fRecurse = 0;
  opt_.fNoDirEntries = 1;
  fs::remove(dir_ / "r.zip");
  EXPECT_EQ(Run("r.zip", {"tree"}), ZE_NONE);
  EXPECT_FALSE(fs::exists(dir_ / "r.zip"));
}

TEST_F(Dorrin, AppendUpdateAndFreshenBehaveAsZipUsersExpect) {
  time_t old = 1600000000, later = old + 1000;
  Write(dir_ / "a.txt", "a1");
  Write(dir_ / "b.txt", "b1");
  SetMtime(dir_ / "a.txt", old);
  SetMtime(dir_ / "b.txt", old);
  fs::path zip = dir_ / "z.zip";
  ASSERT_EQ(Run(W("z.zip"), {W("a.txt"), W("b.txt")}), ZE_OK);

  // Without AllowAppend the archive is made anew.
  Write(dir_ / "c.txt", "c1");
  ASSERT_EQ(Run(W("z.zip"), {W("c.txt")}), ZE_OK);
  EXPECT_EQ(PyList(zip).size(), 1u);
  ASSERT_EQ(Run(W("z.zip"), {W("a.txt"), W("b.txt")}), ZE_OK);

  // AllowAppend adds and replaces, keeping the rest.
  opt_.fGrow = 1;
  Write(dir_ / "a.txt", "a2");
  SetMtime(dir_ / "a.txt", old);
  rec.printed.clear();
  ASSERT_EQ(Run(W("z.zip"), {W("a.txt"), W("c.txt")}), ZE_OK);
  EXPECT_EQ(PyList(zip).size(), 3u);
  EXPECT_EQ(Extract(zip, "a.txt"), "a2");
  EXPECT_TRUE(rec.printed.at(0).starts_with("updating: a.txt ")) << rec.printed[0];
  opt_.fGrow = 0;

  // Update: only newer files replace entries; new files are added.
  opt_.fUpdate = 1;
  Write(dir_ / "a.txt", "a3");
  SetMtime(dir_ / "a.txt", old);  // same time as the entry: kept
  Write(dir_ / "b.txt", "b3");
  SetMtime(dir_ / "b.txt", later);
  Write(dir_ / "d.txt", "d3");
  ASSERT_EQ(Run(W("z.zip"), {W("a.txt"), W("b.txt"), W("d.txt")}), ZE_OK);
  EXPECT_EQ(Extract(zip, "a.txt"), "a2");
  EXPECT_EQ(Extract(zip, "b.txt"), "b3");
  EXPECT_EQ(Extract(zip, "d.txt"), "d3");
  opt_.fUpdate = 0;

  // Freshen: newer files replace entries; nothing new is added.
  opt_.fFreshen = 1;
  SetMtime(dir_ / "a.txt", later);
  Write(dir_ / "e.txt", "e");
  ASSERT_EQ(Run(W("z.zip"), {W("a.txt"), W("e.txt")}), ZE_OK);
  EXPECT_EQ(Extract(zip, "a.txt"), "a3");
  auto list = PyList(zip);
  EXPECT_EQ(list.count("e.txt"), 0u);
  EXPECT_EQ(list.size(), 4u);
  ExpectSound(zip);
  // All up to date: success, archive unchanged.
  std::string before = Read(zip);
  EXPECT_EQ(Run(W("z.zip"), {W("a.txt")}), ZE_OK);
  EXPECT_EQ(Read(zip), before);
}

TEST_F(Dorrin, DeletesMatchingEntries) {
  Write(dir_ / "t" / "a.txt", "a");
  Write(dir_ / "t" / "b.txt", "b");
  Write(dir_ / "t" / "c.doc", "c");
  std::string root = W();
  opt_.szRootDir = root.data();
  opt_.fJunkDir = 0;
  ASSERT_EQ(Run("d.zip", {"t\\a.txt", "t\\b.txt", "t\\c.doc"}), ZE_OK);
  fs::path zip = dir_ / "d.zip";

  opt_.fDeleteEntries = 1;
  std::string before = Read(zip);
  EXPECT_EQ(Run("d.zip", {"t\\a.txt", "t\\nothere.txt"}), ZE_MISSING);
  EXPECT_EQ(Read(zip), before) << "an unmatched name changes nothing";
  rec.printed.clear();
  ASSERT_EQ(Run("d.zip", {"t\\*.txt"}), ZE_OK);
  EXPECT_EQ(rec.printed, (std::vector<std::string>{"deleting: t/a.txt\n", "deleting: t/b.txt\n"}));
  auto list = PyList(zip);
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list.begin()->first, "t/c.doc");
  ExpectSound(zip);
  EXPECT_EQ(Run("missing.zip", {"t\\c.doc"}), ZE_MISSING);
}

TEST_F(Dorrin, ConvertsLineEndsOfTextButNotOfBinaries) {
  // A CR LF pair split across the reader's blocks (1 MiB is a multiple of them).
  std::string big(1 << 20, 'x');
  big[(1 << 20) - 1] = '\r';
  big += "\nend\r\n";
  std::string big_lf = big;
  big_lf.erase((1 << 20) - 1, 1);
  big_lf.erase(big_lf.size() - 2, 1);
  std::string binary = std::string("a\r\nb\0c\n", 7);
  Write(dir_ / "dos.txt", "one\r\ntwo\r\nthree\r");
  Write(dir_ / "unix.txt", "one\ntwo\r\nthree\n");
  Write(dir_ / "big.txt", big);
  Write(dir_ / "bin.dat", binary);
  struct Case {
    char level;
    int32_t crlf_lf, lf_crlf;
    const char* file;
    std::string expected;
  } cases[] = {
      {0, 1, 0, "dos.txt", "one\ntwo\nthree\r"},
      {0, 0, 1, "unix.txt", "one\r\ntwo\r\nthree\r\n"},
      {'0', 1, 0, "big.txt", big_lf},
      {0, 1, 0, "big.txt", big_lf},
      {0, 1, 0, "bin.dat", binary},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(std::string(c.file) + " level " + std::to_string(c.level));
    fs::remove(dir_ / "e.zip");
    opt_.fLevel = c.level;
    opt_.fCRLF_LF = c.crlf_lf;
    opt_.fLF_CRLF = c.lf_crlf;
    ASSERT_EQ(Run(W("e.zip"), {W(c.file)}), ZE_OK);
    ExpectSound(dir_ / "e.zip");
    EXPECT_EQ(Extract(dir_ / "e.zip", c.file), c.expected);
  }
  opt_.fCRLF_LF = opt_.fLF_CRLF = 1;
  EXPECT_EQ(Run(W("e2.zip"), {W("dos.txt")}), ZE_PARMS);
}

TEST_F(Dorrin, EncryptsWithOnePasswordPerRun) {
  std::string text = Words(50000, 4);
  Write(dir_ / "a.txt", text);
  Write(dir_ / "b.bin", Noise(20000, 5));
  opt_.fEncrypt = 1;
  ASSERT_EQ(Run(W("s.zip"), {W("a.txt"), W("b.bin")}), ZE_OK);
  EXPECT_EQ(rec.password_calls, 1);
  EXPECT_GE(rec.password_buffer_size, 256);
  EXPECT_TRUE(rec.password_buffer_zeroed);
  ExpectSound(dir_ / "s.zip", "secret");
  EXPECT_EQ(Extract(dir_ / "s.zip", "a.txt", "secret"), text);
  EXPECT_NE(Sh("unzip -tqq -P wrong " + Q(dir_ / "s.zip")).rc, 0);

  // Entries added to an existing archive are encrypted as well.
  Write(dir_ / "c.txt", text + "more");
  opt_.fGrow = 1;
  ASSERT_EQ(Run(W("s.zip"), {W("c.txt"), W("b.bin")}), ZE_OK);
  opt_.fGrow = 0;
  ExpectSound(dir_ / "s.zip", "secret");
  EXPECT_EQ(Extract(dir_ / "s.zip", "c.txt", "secret"), text + "more");
  EXPECT_EQ(PyList(dir_ / "s.zip", "secret")["c.txt"].flags & 1, 1);

  // The longest password the bridge writes (254 bytes, no NUL) works too.
  rec.password = std::string(254, 'p');
  ASSERT_EQ(Run(W("long.zip"), {W("a.txt")}), ZE_OK);
  EXPECT_EQ(Extract(dir_ / "long.zip", "a.txt", rec.password), text);

  // Longer ones are refused, not cut to what the buffer holds.
  for (size_t length : {255, 256, 400}) {
    SCOPED_TRACE(length);
    rec.password = std::string(length, 'p');
    EXPECT_EQ(Run(W("toolong.zip"), {W("a.txt")}), ZE_PARMS);
    EXPECT_FALSE(fs::exists(dir_ / "toolong.zip"));
  }

  // Declined: no archive, and an earlier one stays as it was.
  rec.decline = true;
  std::string before = Read(dir_ / "s.zip");
  EXPECT_EQ(Run(W("s.zip"), {W("a.txt")}), ZE_ABORT);
  EXPECT_EQ(Read(dir_ / "s.zip"), before);
  EXPECT_EQ(Run(W("n.zip"), {W("a.txt")}), ZE_ABORT);
  EXPECT_FALSE(fs::exists(dir_ / "n.zip"));
  EXPECT_TRUE(Strays({"a.txt", "b.bin", "c.txt", "s.zip", "long.zip"}).empty());
}

// Only a regular file at the archive's name is ever replaced, whether the
// run writes anew (the send's case) or adds; adding follows a link to a
// regular file, writing anew does not.
TEST_F(Dorrin, NeverReplacesWhatIsNotARegularFile) {
  Write(dir_ / "a.txt", Words(5000, 8));
  ASSERT_EQ(Run(W("real.zip"), {W("a.txt")}), ZE_OK);
  ASSERT_EQ(0, ::mkfifo((dir_ / "fifo.zip").c_str(), 0600));
  fs::create_directory(dir_ / "folder.zip");
  fs::create_symlink("fifo.zip", dir_ / "to-fifo.zip");
  fs::create_symlink("missing.zip", dir_ / "dangling.zip");
  fs::create_symlink("real.zip", dir_ / "to-real.zip");
  for (int32_t grow : {0, 1}) {
    opt_.fGrow = grow;
    for (const char* name : {"fifo.zip", "folder.zip", "to-fifo.zip", "dangling.zip"}) {
      SCOPED_TRACE(std::string(name) + (grow ? " grow" : " new"));
      struct stat before {};
      ASSERT_EQ(0, ::lstat((dir_ / name).c_str(), &before));
      EXPECT_EQ(Run(W(name), {W("a.txt")}), ZE_CREAT);
      struct stat after {};
      ASSERT_EQ(0, ::lstat((dir_ / name).c_str(), &after));
      EXPECT_EQ(before.st_ino, after.st_ino);
      EXPECT_EQ(before.st_mode, after.st_mode);
    }
  }
  // Written anew, a link is not followed: the file it points to stays.
  opt_.fGrow = 0;
  Write(dir_ / "b.txt", "b\n");
  std::string real = Read(dir_ / "real.zip");
  EXPECT_EQ(Run(W("to-real.zip"), {W("b.txt")}), ZE_CREAT);
  EXPECT_EQ(Read(dir_ / "real.zip"), real);
  EXPECT_TRUE(fs::is_symlink(dir_ / "to-real.zip"));
  // Added to, the archive it points to is changed.
  opt_.fGrow = 1;
  ASSERT_EQ(Run(W("to-real.zip"), {W("b.txt")}), ZE_OK);
  opt_.fGrow = 0;
  EXPECT_TRUE(fs::is_symlink(dir_ / "to-real.zip"));
  EXPECT_EQ(PyList(dir_ / "real.zip").size(), 2u);
  EXPECT_TRUE(Strays({"a.txt", "b.txt", "real.zip", "fifo.zip", "folder.zip", "to-fifo.zip",
                      "dangling.zip", "to-real.zip"})
                  .empty());
}

TEST_F(Dorrin, FailedAndStoppedRunsLeaveEarlierArchiveAndNoTempFile) {
  Write(dir_ / "a.txt", Words(20000, 6));
  Write(dir_ / "b.txt", Words(20000, 7));
  ASSERT_EQ(Run(W("k.zip"), {W("a.txt")}), ZE_OK);
  std::string before = Read(dir_ / "k.zip");
  Write(dir_ / "bad.zip", "not an archive at all");

  rec.stop_at_service = 1;
  EXPECT_EQ(Run(W("k.zip"), {W("a.txt"), W("b.txt")}), ZE_ABORT);
  EXPECT_EQ(rec.serviced.size(), 2u);
  rec.stop_at_service = -1;

  struct Case {
    const char* name;
    std::string zip;
    std::vector<std::string> specs;
    int32_t grow, result;
  } cases[] = {
      {"missing input", W("k.zip"), {W("a.txt"), W("gone.txt")}, 0, ZE_MISSING},
      {"unmatched wildcard", W("k.zip"), {W("*.none")}, 0, ZE_MISSING},
      {"archive folder missing", W("no\\such\\k.zip"), {W("a.txt")}, 0, ZE_CREAT},
      {"archive name is a folder", W(), {W("a.txt")}, 0, ZE_CREAT},
      {"existing archive unreadable", W("bad.zip"), {W("a.txt")}, 1, ZE_READ},
      {"nothing listed", W("k.zip"), {}, 0, ZE_NONE},
      {"name repeated", W("k.zip"), {W("a.txt"), W("a.txt")}, 0, ZE_PARMS},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    opt_.fGrow = c.grow;
    EXPECT_EQ(Run(c.zip, c.specs), c.result);
  }
  opt_.fGrow = 0;
  EXPECT_EQ(ZpArchive(1, nullptr, nullptr), ZE_PARMS);
  EXPECT_EQ(Read(dir_ / "k.zip"), before);
  EXPECT_EQ(Read(dir_ / "bad.zip"), "not an archive at all");
  EXPECT_TRUE(Strays({"a.txt", "b.txt", "k.zip", "bad.zip"}).empty());
}

TEST_F(Dorrin, UnreadableInputIsItsOwnFailure) {
  Write(dir_ / "secret.txt", "x");
  fs::permissions(dir_ / "secret.txt", fs::perms::none);
  fs::permissions(dir_, fs::perms::all);
  bool root = geteuid() == 0;
  // As root every file is readable: act as an ordinary user for the run.
  if (root) {
    ASSERT_EQ(seteuid(65534), 0);
  }
  int32_t result = Run(W("u.zip"), {W("secret.txt")});
  if (root) {
    ASSERT_EQ(seteuid(0), 0);
  }
  EXPECT_EQ(result, ZE_OPEN);
  EXPECT_FALSE(fs::exists(dir_ / "u.zip"));
}

TEST_F(Dorrin, QuietRunsPrintNothing) {
  Write(dir_ / "a.txt", "a");
  opt_.fQuiet = 1;
  ASSERT_EQ(Run(W("q.zip"), {W("a.txt")}), ZE_OK);
  EXPECT_TRUE(rec.printed.empty());
  EXPECT_EQ(rec.serviced.size(), 1u);
}

// Past the in-memory limit a file is streamed through the spill file; it must
// come out intact beside entries packed in memory.
TEST_F(Dorrin, LargeInputsStreamThroughTheSpillFile) {
  std::string big = Words(17u << 20, 8);
  Write(dir_ / "big.txt", big);
  std::vector<std::string> specs{W("big.txt")};
  for (int i = 0; i < 2; ++i) {
    Write(dir_ / ("m" + std::to_string(i) + ".csv"), Words(2u << 20, 10 + i));
    specs.push_back(W("m" + std::to_string(i) + ".csv"));
  }
  opt_.fLevel = '1';
  for (int32_t grow : {0, 1}) {  // written directly, and through the container library
    SCOPED_TRACE(grow);
    fs::remove(dir_ / "big.zip");
    opt_.fGrow = grow;
    ASSERT_EQ(Run(W("big.zip"), specs), ZE_OK);
    ExpectSound(dir_ / "big.zip");
    auto list = PyList(dir_ / "big.zip");
    EXPECT_EQ(list["big.txt"].method, 8);
    EXPECT_EQ(list["big.txt"].size, big.size());
    EXPECT_EQ(Extract(dir_ / "big.zip", "big.txt"), big);
    EXPECT_EQ(Extract(dir_ / "big.zip", "m1.csv"), Read(dir_ / "m1.csv"));
  }
}

// A long file hears the service callback within the file too, on the
// calling thread: a stop asked for there ends the run at once and leaves no
// archive and no temporary file (an archive being changed stays as it was).
TEST_F(Dorrin, AStopAskedForWithinALongFileLeavesNothingBehind) {
  Write(dir_ / "a.txt", "a");
  ASSERT_EQ(Run(W("grown.zip"), {W("a.txt")}), ZE_OK);
  std::string before = Read(dir_ / "grown.zip");
  // Deflated, and stored (noise is not worth deflating); an existing archive
  // is changed through the container library, which copies stored files at
  // its close, without hearing the callback.
  struct Case {
    const char* name;
    std::string data;
    std::vector<int32_t> grows;
  } cases[] = {{"deflated", Words(40u << 20, 12), {0, 1}}, {"stored", Noise(40u << 20, 13), {0}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Write(dir_ / "long.dat", c.data);
    rec = Recorder{};
    opt_.fGrow = 0;
    ASSERT_EQ(Run(W("long.zip"), {W("long.dat")}), ZE_OK);
    EXPECT_EQ(rec.serviced, (std::vector<std::string>{"long.dat", "long.dat"}));
    EXPECT_TRUE(Extract(dir_ / "long.zip", "long.dat") == c.data);
    fs::remove(dir_ / "long.zip");
    for (int32_t grow : c.grows) {
      SCOPED_TRACE(grow);
      rec = Recorder{};
      rec.stop_at_service = 1;
      opt_.fGrow = grow;
      EXPECT_EQ(Run(W(grow ? "grown.zip" : "long.zip"), {W("long.dat")}), ZE_ABORT);
      EXPECT_EQ(rec.serviced.size(), 2u);
    }
  }
  EXPECT_EQ(Read(dir_ / "grown.zip"), before);
  EXPECT_TRUE(Strays({"long.dat", "a.txt", "grown.zip"}).empty());
}

// A file that changes its size after it was looked at: one that got shorter
// fails the run and leaves nothing, one that grew is archived as it was.
TEST_F(Dorrin, AFileChangingSizeWhileReadIsNeverArchivedHalf) {
  struct Case {
    const char* name;
    std::string data;
    off_t change;
    int32_t result;
  } cases[] = {
      {"text cut short", Words(3u << 20, 21), -(1 << 20), ZE_OPEN},
      {"noise cut short", Noise(3u << 20, 22), -(1 << 20), ZE_OPEN},
      {"text grown", Words(3u << 20, 23), 1 << 20, ZE_OK},
      {"noise grown", Noise(3u << 20, 24), 1 << 20, ZE_OK},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::path file = dir_ / "f.dat";
    Write(file, c.data);
    rec = Recorder{};
    rec.on_service = [&] {
      ASSERT_EQ(::truncate(file.c_str(), static_cast<off_t>(c.data.size()) + c.change), 0);
    };
    EXPECT_EQ(Run(W("f.zip"), {W("f.dat")}), c.result);
    if (c.result == ZE_OK) {
      ExpectSound(dir_ / "f.zip");
      EXPECT_TRUE(Extract(dir_ / "f.zip", "f.dat") == c.data);
    }
    fs::remove(dir_ / "f.zip");
    EXPECT_TRUE(Strays({"f.dat"}).empty());
  }
}

// The same while a stored file is being copied (the service call within the
// file comes after its first 32 MiB): cut short, it fails the run and leaves
// nothing (and the process lives on); rewritten in place or grown, the
// archive holds bytes that agree with its CRC: the file as it was after the
// rewrite, or what it held when looked at.
TEST_F(Dorrin, AFileChangingWhileCopiedIsArchivedWholeOrNotAtAll) {
  const std::string data = Noise(40u << 20, 25), patch = Noise(1u << 20, 26);
  struct Case {
    const char* name;
    std::function<void(int fd)> change;
    int32_t result;
    std::string archived;
  } cases[] = {
      {"cut short", [](int fd) { ASSERT_EQ(::ftruncate(fd, 36 << 20), 0); }, ZE_OPEN, ""},
      {"rewritten in place",
       [&](int fd) { ASSERT_EQ(::pwrite(fd, patch.data(), patch.size(), 0), ssize_t(patch.size())); },
       ZE_OK, patch + data.substr(patch.size())},
      {"grown",
       [&](int fd) { ASSERT_EQ(::pwrite(fd, "more", 4, off_t(data.size())), 4); }, ZE_OK, data},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::path file = dir_ / "f.dat";
    Write(file, data);
    // Times from long ago, so that any change now shows in them.
    struct timeval old[2] = {{1000000000, 0}, {1000000000, 0}};
    ASSERT_EQ(::utimes(file.c_str(), old), 0);
    int fd = ::open(file.c_str(), O_WRONLY);
    ASSERT_GE(fd, 0);
    rec = Recorder{};
    rec.on_service = [&] {
      if (rec.serviced.size() == 2) c.change(fd);
    };
    EXPECT_EQ(Run(W("f.zip"), {W("f.dat")}), c.result);
    ::close(fd);
    EXPECT_EQ(rec.serviced.size(), 2u);
    if (c.result == ZE_OK) {
      ExpectSound(dir_ / "f.zip");
      EXPECT_TRUE(Extract(dir_ / "f.zip", "f.dat") == c.archived);
    }
    fs::remove(dir_ / "f.zip");
    EXPECT_TRUE(Strays({"f.dat"}).empty());
  }
}

// An entry past 4 GiB needs ZIP64; a sparse input keeps the disk use small,
// but the run takes a while, so it runs on request only.
TEST_F(Dorrin, LargeEntriesUseZip64) {
  if (!std::getenv("NELVIK_LONG_TESTS")) GTEST_SKIP() << "set NELVIK_LONG_TESTS=1 to run";
  fs::path big = dir_ / "big.img";
  {
    int fd = ::open(big.c_str(), O_CREAT | O_WRONLY, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(pwrite(fd, "tail", 4, (4ull << 30) + 4096), 4);
    ::close(fd);
  }
  opt_.fLevel = '1';
  ASSERT_EQ(Run(W("big.zip"), {W("big.img")}), ZE_OK);
  auto list = PyList(dir_ / "big.zip");
  EXPECT_EQ(list["big.img"].size, (4ull << 30) + 4100);
  EXPECT_EQ(Sh("unzip -tqq " + Q(dir_ / "big.zip")).rc, 0);
}

}  // namespace
