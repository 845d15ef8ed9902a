// `nelvik zip` as a user runs it: the program in the build's bin folder, its
// archives checked by zipfile, unzip and 7z.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "archive/testing/checkers.h"

namespace {

namespace fs = std::filesystem;
using nelvik::archive::testing::ArchiveProblems;
using nelvik::archive::testing::CommandResult;
using nelvik::archive::testing::EntryNames;
using nelvik::archive::testing::ExtractEntry;
using nelvik::archive::testing::Quote;
using nelvik::archive::testing::RunCommand;

class ZipCommandTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* bin = std::getenv("NELVIK_BIN");
    ASSERT_TRUE(bin) << "NELVIK_BIN is not set";
    nelvik_ = std::string(bin) + "/nelvik";
    char tmpl[] = "/tmp/nelvik-zip-cmd-XXXXXX";
    ASSERT_NE(nullptr, ::mkdtemp(tmpl));
    dir_ = tmpl;
    std::string text;
    for (int i = 0; i < 3000; ++i) text += "row " + std::to_string(i) + ", the same words\n";
    Write("notes.txt", text);
    Write("sub/data.csv", text + text);
  }
  void TearDown() override { fs::remove_all(dir_); }

  void Write(const std::string& name, const std::string& bytes) {
    fs::path p = fs::path(dir_) / name;
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << bytes;
  }
  // Runs nelvik in dir_ without a controlling terminal, so nothing can prompt.
  CommandResult Nelvik(const std::string& args, const std::string& env = "") {
    return RunCommand("cd " + Quote(dir_) + " && env -u NELVIK_PASSWORD " + env + " setsid -w " +
                      Quote(nelvik_) + " " + args);
  }
  std::string Path(const std::string& name) const { return dir_ + "/" + name; }

  std::string nelvik_;
  std::string dir_;
};

TEST_F(ZipCommandTest, HelpDescribesTheCommand) {
  CommandResult top = Nelvik("--help");
  EXPECT_EQ(0, top.exit_code);
  EXPECT_NE(std::string::npos, top.output.find("zip")) << top.output;
  CommandResult zip = Nelvik("zip --help");
  EXPECT_EQ(0, zip.exit_code);
  for (const char* word : {"--level", "--encrypt", "--delete", "--recurse", "--keep-paths",
                           "--each", "NELVIK_PASSWORD", "ARCHIVE"})
    EXPECT_NE(std::string::npos, zip.output.find(word)) << word << "\n" << zip.output;
}

TEST_F(ZipCommandTest, ZipsUnderBareOrKeptNames) {
  CommandResult r = Nelvik("zip out.zip notes.txt sub/data.csv");
  ASSERT_EQ(0, r.exit_code) << r.output;
  EXPECT_NE(std::string::npos, r.output.find("notes.txt")) << r.output;  // progress shown
  EXPECT_EQ("", ArchiveProblems(Path("out.zip")));
  EXPECT_EQ((std::vector<std::string>{"notes.txt", "data.csv"}), EntryNames(Path("out.zip")));

  r = Nelvik("zip --keep-paths " + Quote(Path("kept.zip")) + " sub/data.csv");
  ASSERT_EQ(0, r.exit_code) << r.output;
  EXPECT_EQ("", ArchiveProblems(Path("kept.zip")));
  EXPECT_EQ(std::vector<std::string>{"sub/data.csv"}, EntryNames(Path("kept.zip")));

  r = Nelvik("zip --recurse --keep-paths tree.zip sub");
  ASSERT_EQ(0, r.exit_code) << r.output;
  std::vector<std::string> names = EntryNames(Path("tree.zip"));
  EXPECT_NE(names.end(), std::find(names.begin(), names.end(), "sub/data.csv")) << r.output;
}

TEST_F(ZipCommandTest, LevelChoosesStoreOrDeflate) {
  for (auto [level, method] : {std::pair{"0", "0"}, std::pair{"9", "8"}}) {
    SCOPED_TRACE(level);
    std::string zip = std::string("level") + level + ".zip";
    CommandResult r = Nelvik("zip --level " + std::string(level) + " " + zip + " notes.txt");
    ASSERT_EQ(0, r.exit_code) << r.output;
    EXPECT_EQ("", ArchiveProblems(Path(zip)));
    CommandResult m = RunCommand(
        "python3 -c " +
        Quote("import sys, "
              "zipfile\nprint(zipfile.ZipFile(sys.argv[1]).infolist()[0].compress_type)") +
        " " + Quote(Path(zip)));
    EXPECT_EQ(std::string(method) + "\n", m.output);
  }
  EXPECT_NE(0, Nelvik("zip --level 10 x.zip notes.txt").exit_code);
}

TEST_F(ZipCommandTest, FailureExitsNonZeroWithAMessage) {
  CommandResult r = Nelvik("zip out.zip missing.txt");
  EXPECT_EQ(1, r.exit_code);
  EXPECT_NE(std::string::npos, r.output.find("out.zip not written")) << r.output;
  EXPECT_FALSE(fs::exists(Path("out.zip")));

  r = Nelvik("zip " + Quote(Path("no-such-folder/out.zip")) + " notes.txt");
  EXPECT_EQ(1, r.exit_code);
  EXPECT_NE(std::string::npos, r.output.find("not written")) << r.output;

  EXPECT_NE(0, Nelvik("zip only-an-archive.zip").exit_code);
}

TEST_F(ZipCommandTest, EncryptTakesThePasswordFromTheEnvironmentOnly) {
  CommandResult r = Nelvik("zip --encrypt enc.zip notes.txt", "NELVIK_PASSWORD='tr0ub4dor &3'");
  ASSERT_EQ(0, r.exit_code) << r.output;
  EXPECT_EQ(std::string::npos, r.output.find("tr0ub4dor")) << r.output;
  EXPECT_EQ("", ArchiveProblems(Path("enc.zip"), "tr0ub4dor &3"));
  CommandResult plain = ExtractEntry(Path("enc.zip"), "notes.txt", "tr0ub4dor &3");
  EXPECT_EQ(0, plain.exit_code);
  EXPECT_EQ(fs::file_size(Path("notes.txt")), plain.output.size());
  EXPECT_NE(0, ExtractEntry(Path("enc.zip"), "notes.txt", "wrong").exit_code);

  // No variable and no terminal: declined, nothing written.
  r = Nelvik("zip --encrypt enc2.zip notes.txt");
  EXPECT_EQ(1, r.exit_code);
  EXPECT_NE(std::string::npos, r.output.find("NELVIK_PASSWORD")) << r.output;
  EXPECT_FALSE(fs::exists(Path("enc2.zip")));
}

TEST_F(ZipCommandTest, EachSpecAloneIntoItsOwnArchive) {
  fs::create_directory(Path("out"));
  Write("archive.tar.gz", "not really");
  CommandResult r = Nelvik("zip --each out notes.txt sub/data.csv archive.tar.gz");
  ASSERT_EQ(0, r.exit_code) << r.output;
  const std::pair<const char*, const char*> expected[] = {
      {"out/notes.zip", "notes.txt"},
      {"out/data.zip", "data.csv"},
      {"out/archive.tar.zip", "archive.tar.gz"}};
  for (auto [zip, entry] : expected) {
    SCOPED_TRACE(zip);
    EXPECT_EQ("", ArchiveProblems(Path(zip)));
    EXPECT_EQ(std::vector<std::string>{entry}, EntryNames(Path(zip)));
  }
  // One failing spec fails the command; the others are still written.
  r = Nelvik("zip --each out missing.txt notes.txt");
  EXPECT_EQ(1, r.exit_code);
  EXPECT_NE(std::string::npos, r.output.find("missing.zip not written")) << r.output;
}

TEST_F(ZipCommandTest, DeleteRemovesEntries) {
  ASSERT_EQ(0, Nelvik("zip out.zip notes.txt sub/data.csv").exit_code);
  CommandResult r = Nelvik("zip --delete out.zip notes.txt");
  ASSERT_EQ(0, r.exit_code) << r.output;
  EXPECT_EQ("", ArchiveProblems(Path("out.zip")));
  EXPECT_EQ(std::vector<std::string>{"data.csv"}, EntryNames(Path("out.zip")));
  EXPECT_EQ(1, Nelvik("zip --delete out.zip notes.txt").exit_code);
}

// Names through `nelvik zip` under a code page: the entry is the file the
// user named, under its own name, or nothing is written.
TEST_F(ZipCommandTest, EachNameIsZippedAsItIsOrRefused) {
  Write("a/b.txt", "decoy");
  Write("etc/passwd", "decoy");
  struct Case {
    const char* code_page;
    std::string spec;
    std::vector<std::string> entries;  // empty: refused
  };
  const Case cases[] = {
      {"UTF-8", "caf\u00e9.txt", {"caf\u00e9.txt"}},  {"UTF-8", "a\\b.txt", {}},
      {"UTF-8", "in/..\\..\\etc\\passwd", {}},        {"UTF-8", "bad\xff.txt", {}},
      {"CP1252", "caf\u00e9.txt", {"caf\u00e9.txt"}}, {"CP1252", "\u65e5\u672c.txt", {}},
      {"SHIFT_JIS", "\u8868.txt", {"\u8868.txt"}},    {"SHIFT_JIS", "\u00a5.txt", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.code_page) + " " + c.spec);
    Write(c.spec, "the file named " + c.spec);
    std::string env = "NELVIK_ANSI_CODEPAGE=" + std::string(c.code_page);
    CommandResult r = Nelvik("zip out.zip " + Quote(c.spec), env);
    if (c.entries.empty()) {
      EXPECT_EQ(2, r.exit_code) << r.output;
      EXPECT_NE(std::string::npos, r.output.find("cannot be used")) << r.output;
      EXPECT_FALSE(fs::exists(Path("out.zip")));
    } else {
      ASSERT_EQ(0, r.exit_code) << r.output;
      EXPECT_EQ("", ArchiveProblems(Path("out.zip")));
      EXPECT_EQ(c.entries, EntryNames(Path("out.zip")));
      EXPECT_EQ("the file named " + c.spec, ExtractEntry(Path("out.zip"), c.entries[0]).output);
      // The same name as the archive's own, and in --each.
      fs::remove(Path("out.zip"));
      std::string archive = c.spec.substr(0, c.spec.rfind('.')) + ".zip";
      r = Nelvik("zip " + Quote(archive) + " " + Quote(c.spec), env);
      ASSERT_EQ(0, r.exit_code) << r.output;
      EXPECT_EQ(c.entries, EntryNames(Path(archive)));
      fs::remove(Path(archive));
      fs::create_directories(Path("each"));
      r = Nelvik("zip --each each " + Quote(c.spec), env);
      ASSERT_EQ(0, r.exit_code) << r.output;
      EXPECT_EQ(c.entries, EntryNames(Path("each/" + archive)));
      fs::remove_all(Path("each"));
    }
    fs::remove(Path("out.zip"));
    fs::remove(Path(c.spec));
  }
}

// A wildcard or a walk never turns a name with a backslash into folders.
TEST_F(ZipCommandTest, FoundNamesNoWindowsPathSaysAreSkipped) {
  Write("d/a\\b.txt", "odd");
  Write("d/ok.txt", "fine");
  CommandResult r = Nelvik("zip --recurse --keep-paths out.zip d");
  ASSERT_EQ(0, r.exit_code) << r.output;
  EXPECT_NE(std::string::npos, r.output.find("skipped")) << r.output;
  EXPECT_EQ(std::vector<std::string>{"d/ok.txt"}, EntryNames(Path("out.zip")));
  r = Nelvik("zip star.zip 'd/*.txt'");
  ASSERT_EQ(0, r.exit_code) << r.output;
  EXPECT_EQ(std::vector<std::string>{"ok.txt"}, EntryNames(Path("star.zip")));
}

TEST_F(ZipCommandTest, ACodePageThatWouldChangeNamesIsRefused) {
  for (const char* code_page : {"JOHAB", "NO-SUCH-CODEPAGE"}) {
    SCOPED_TRACE(code_page);
    CommandResult r =
        Nelvik("zip out.zip notes.txt", "NELVIK_ANSI_CODEPAGE=" + std::string(code_page));
    EXPECT_EQ(1, r.exit_code);
    EXPECT_NE(std::string::npos, r.output.find("NELVIK_ANSI_CODEPAGE")) << r.output;
    EXPECT_FALSE(fs::exists(Path("out.zip")));
  }
  EXPECT_EQ(0, Nelvik("zip --help", "NELVIK_ANSI_CODEPAGE=JOHAB").exit_code);
}

TEST_F(ZipCommandTest, EmptyArgumentsAreRefusedBeforeAnythingIsWritten) {
  for (const char* args : {"'' notes.txt", "out.zip ''", "--each '' notes.txt", "--each . ''"}) {
    SCOPED_TRACE(args);
    CommandResult r = Nelvik(std::string("zip ") + args);
    EXPECT_NE(0, r.exit_code);
    EXPECT_NE(std::string::npos, r.output.find("is empty")) << r.output;
    EXPECT_EQ(std::string::npos, r.output.find("filesystem error")) << r.output;
  }
  EXPECT_FALSE(fs::exists(Path("out.zip")));
  EXPECT_FALSE(fs::exists(Path("notes.zip")));
}

}  // namespace
