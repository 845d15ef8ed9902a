// `nelvik zip` as a user runs it: the program in the build's bin folder, its
// archives checked by zipfile, unzip and 7z.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "archive/testing/checkers.h"

namespace {

namespace fs = std::filesystem;
using nelvik::archive::testing::ArchiveProblems;
using nelvik::archive::testing::CommandResult;
using nelvik::archive::testing::EntryNames;
using nelvik::archive::testing::ExtractEntry;
using nelvik::archive::testing::Quote;
using nelvik::archive::testing::RunCommand;

// Runs the built nelvik program through a shell and judges it by its exit code, its output and the
// archives it leaves, which outside tools then open. Each test gets a new temporary folder holding
// notes.txt and sub/data.csv; commands run inside it, so relative names in the arguments and names
// given to the path helpers mean the same files. The signal tests start the program directly
// instead, because they need its own process id, and watch the folder for the temporary file it
// writes. TearDown removes the folder with whatever a test left there.
class ZipCommandTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* bin = std::getenv("NELVIK_BIN");
    ASSERT_TRUE(bin) << "NELVIK_BIN is not set";
    nelvik_ = std::string(bin) + "/nelvik";
    // mkdtemp writes the chosen name over the X's, so this must be a writable array and not a
    // pointer to a literal.
    char tmpl[] = "/tmp/nelvik-zip-cmd-XXXXXX";
    ASSERT_NE(nullptr, ::mkdtemp(tmpl));
    dir_ = tmpl;
    std::string text;
    // 3000 near-identical lines come to 73,890 bytes, so compression has something to gain;
    // sub/data.csv holds the same text twice.
    for (int i = 0; i < 3000; ++i) text += "row " + std::to_string(i) + ", the same words\n";
    Write("notes.txt", text);
    Write("sub/data.csv", text + text);
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Creates missing parent folders and replaces a file already there. The stream is a temporary,
  // closed at the end of the statement, so the bytes are in the file before a following command
  // reads it.
  void Write(const std::string& name, const std::string& bytes) {
    fs::path p = fs::path(dir_) / name;
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << bytes;
  }
  // Runs nelvik in dir_ without a controlling terminal, so nothing can prompt.
  CommandResult Nelvik(const std::string& args, const std::string& env = "") {
    // `args` and `env` go into the shell line unquoted, so callers quote what needs it. `env -u`
    // drops a password inherited from the caller before the test's own assignments apply, and
    // `setsid -w` waits and passes on the program's exit code.
    return RunCommand("cd " + Quote(dir_) + " && env -u NELVIK_PASSWORD " + env + " setsid -w " +
                      Quote(nelvik_) + " " + args);
  }
  std::string Path(const std::string& name) const { return dir_ + "/" + name; }
  // A file that cannot be opened reads as an empty string, not as an error.
  std::string Read(const std::string& name) const {
    std::ifstream in(Path(name), std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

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
  EXPECT_NE(std::string::npos, r.output.find("adding: sub/data.csv")) << r.output;

  r = Nelvik("zip --recurse --keep-paths tree.zip sub");
  ASSERT_EQ(0, r.exit_code) << r.output;
  std::vector<std::string> names = EntryNames(Path("tree.zip"));
  EXPECT_NE(names.end(), std::find(names.begin(), names.end(), "sub/data.csv")) << r.output;
}

// zip's own options, where they mean the same; any other word written as an
// option is refused before anything is written.
TEST_F(ZipCommandTest, TakesZipsOptionsAndRefusesTheRest) {
  struct Case {
    std::string args;
    std::string archive;               // what is written; empty: refused, nothing written
    std::vector<std::string> entries;  // its entries, in order
    const char* said;                  // part of the output
  };
  const Case cases[] = {
      {"-9 a.zip notes.txt", "a.zip", {"notes.txt"}, "adding: notes.txt (deflated"},
      {"-0 a.zip notes.txt", "a.zip", {"notes.txt"}, "(stored 0%)"},
      {"-r --keep-paths tree sub", "tree.zip", {"sub/data.csv"}, "adding: sub/data.csv"},
      {"-r9 -j tree.zip sub", "tree.zip", {"data.csv"}, "adding: data.csv"},
      {"-rq --keep-paths tree.zip sub", "tree.zip", {"sub/data.csv"}, ""},  // quiet
      {"name notes.txt", "name.zip", {"notes.txt"}, "adding: notes.txt"},
      {"name.bin notes.txt", "name.bin", {"notes.txt"}, "adding: notes.txt"},
      {"-x a.zip notes.txt", "", {}, "not expected: -x"},
      {"-u a.zip notes.txt", "", {}, "not expected: -u"},
      {"-- -a.zip notes.txt", "", {}, "write ./-a.zip"},
      {"- notes.txt", "", {}, "- is not an option"},
      {"-1 -9 a.zip notes.txt", "", {}, "two compression levels"},
      {"-10 a.zip notes.txt", "", {}, "two compression levels"},
      {"-j --keep-paths a.zip notes.txt", "", {}, "excludes"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args);
    CommandResult r = Nelvik("zip " + c.args);
    EXPECT_NE(std::string::npos, r.output.find(c.said)) << r.output;
    if (c.archive.empty()) {
      EXPECT_EQ(64, r.exit_code) << r.output;
    } else {
      ASSERT_EQ(0, r.exit_code) << r.output;
      EXPECT_EQ("", ArchiveProblems(Path(c.archive)));
      EXPECT_EQ(c.entries, EntryNames(Path(c.archive)));
      if (std::string(c.said).empty()) {
        EXPECT_EQ("", r.output);
      }
    }
    for (const auto& e : fs::directory_iterator(dir_))
      if (e.path().extension() != ".txt" && e.path().filename() != "sub") fs::remove(e.path());
  }
  // -e and -d: encrypted with the password given, then the entry deleted.
  ASSERT_EQ(0, Nelvik("zip -e enc notes.txt sub/data.csv", "NELVIK_PASSWORD=pw").exit_code);
  EXPECT_EQ(Read("notes.txt"), ExtractEntry(Path("enc.zip"), "notes.txt", "pw").output);
  ASSERT_EQ(0, Nelvik("zip -d enc notes.txt").exit_code);
  EXPECT_EQ(std::vector<std::string>{"data.csv"}, EntryNames(Path("enc.zip")));
}

// On a terminal the run shows the bytes zipped of the bytes in all, as the
// archiver reaches each file and each 32 MiB of a long one; on a pipe, nothing.
TEST_F(ZipCommandTest, ShowsItsProgressOnATerminalOnly) {
  ASSERT_EQ(0, RunCommand("cd " + Quote(dir_) +
                          " && head -c 40M /dev/urandom > big.bin && head -c 1M /dev/urandom > "
                          "small.bin")
                   .exit_code);
  std::string terminal =
      "python3 " + Quote(std::string(std::getenv("NELVIK_SOURCE")) + "/tests/on_terminal.py") + " ";
  CommandResult r = RunCommand("cd " + Quote(dir_) + " && " + terminal +
                               Quote(Quote(nelvik_) + " zip out.zip big.bin small.bin"));
  ASSERT_EQ(0, r.exit_code) << r.output;
  for (const char* line :
       {"zipping big.bin: 0.0 of 43.0 MB (0%)", "zipping big.bin: 33.6 of 43.0 MB (78%)",
        "zipping small.bin: 41.9 of 43.0 MB (97%)", "zip: 43.0 of 43.0 MB zipped (100%)"})
    EXPECT_NE(std::string::npos, r.output.find(line)) << line << "\n" << r.output;
  EXPECT_EQ("", ArchiveProblems(Path("out.zip")));
  r = Nelvik("zip again.zip big.bin small.bin");
  ASSERT_EQ(0, r.exit_code) << r.output;
  EXPECT_EQ(std::string::npos, r.output.find("zipping")) << r.output;
}

// A missing name among others: every one is said and nothing is written.
TEST_F(ZipCommandTest, AMissingNameAmongOthersStopsTheRun) {
  CommandResult r = Nelvik("zip out.zip notes.txt gone.txt sub/data.csv sub/gone.csv");
  EXPECT_EQ(66, r.exit_code) << r.output;
  EXPECT_NE(std::string::npos, r.output.find("name not matched: gone.txt")) << r.output;
  EXPECT_NE(std::string::npos, r.output.find("name not matched: sub/gone.csv")) << r.output;
  EXPECT_NE(std::string::npos, r.output.find("nothing was written")) << r.output;
  EXPECT_FALSE(fs::exists(Path("out.zip")));
}

TEST_F(ZipCommandTest, LevelChoosesStoreOrDeflate) {
  // The second value is the ZIP method number as Python prints it: 0 for stored, 8 for deflated.
  for (auto [level, method] : {std::pair{"0", "0"}, std::pair{"9", "8"}}) {
    SCOPED_TRACE(level);
    std::string zip = std::string("level") + level + ".zip";
    CommandResult r = Nelvik("zip --level " + std::string(level) + " " + zip + " notes.txt");
    ASSERT_EQ(0, r.exit_code) << r.output;
    EXPECT_EQ("", ArchiveProblems(Path(zip)));
    // The \n in the script is a real line break by the time Python sees it, separating the import
    // from the print; print adds the newline expected below.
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
  EXPECT_EQ(66, r.exit_code);
  EXPECT_NE(std::string::npos, r.output.find("name not matched: missing.txt")) << r.output;
  EXPECT_FALSE(fs::exists(Path("out.zip")));
  // A wildcard that matches nothing is the archiver's to find.
  r = Nelvik("zip out.zip 'sub/*.none'");
  EXPECT_EQ(66, r.exit_code);
  EXPECT_NE(std::string::npos, r.output.find("out.zip not written")) << r.output;
  EXPECT_FALSE(fs::exists(Path("out.zip")));

  // The archive's own path as the user gave it, never its Windows form.
  r = Nelvik("zip " + Quote(Path("no-such-folder/out.zip")) + " notes.txt");
  EXPECT_EQ(1, r.exit_code);
  EXPECT_NE(std::string::npos, r.output.find("not written")) << r.output;
  EXPECT_NE(std::string::npos, r.output.find("folder: " + Path("no-such-folder/out.zip")))
      << r.output;
  EXPECT_EQ(std::string::npos, r.output.find("Z:")) << r.output;

  EXPECT_EQ(64, Nelvik("zip only-an-archive.zip").exit_code);
}

TEST_F(ZipCommandTest, EncryptTakesThePasswordFromTheEnvironmentOnly) {
  // The inner quotes are for the shell, which would otherwise split the password at the space and
  // act on the ampersand.
  CommandResult r = Nelvik("zip --encrypt enc.zip notes.txt", "NELVIK_PASSWORD='tr0ub4dor &3'");
  ASSERT_EQ(0, r.exit_code) << r.output;
  // Searches for the first word only, so a partly printed password is caught too.
  EXPECT_EQ(std::string::npos, r.output.find("tr0ub4dor")) << r.output;
  EXPECT_EQ("", ArchiveProblems(Path("enc.zip"), "tr0ub4dor &3"));
  CommandResult plain = ExtractEntry(Path("enc.zip"), "notes.txt", "tr0ub4dor &3");
  EXPECT_EQ(0, plain.exit_code);
  // Compares sizes, not contents: the extracted text must be as long as notes.txt.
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
  // A missing spec stops the run before any archive is written.
  fs::remove_all(Path("out"));
  fs::create_directory(Path("out"));
  r = Nelvik("zip --each out notes.txt missing.txt");
  EXPECT_EQ(66, r.exit_code);
  EXPECT_NE(std::string::npos, r.output.find("name not matched: missing.txt")) << r.output;
  EXPECT_TRUE(fs::is_empty(Path("out")));
}

TEST_F(ZipCommandTest, DeleteRemovesEntries) {
  ASSERT_EQ(0, Nelvik("zip out.zip notes.txt sub/data.csv").exit_code);
  CommandResult r = Nelvik("zip --delete out.zip notes.txt");
  ASSERT_EQ(0, r.exit_code) << r.output;
  EXPECT_EQ("", ArchiveProblems(Path("out.zip")));
  EXPECT_EQ(std::vector<std::string>{"data.csv"}, EntryNames(Path("out.zip")));
  EXPECT_EQ(1, Nelvik("zip --delete out.zip notes.txt").exit_code);    // no such entry
  EXPECT_EQ(66, Nelvik("zip --delete none.zip notes.txt").exit_code);  // no such archive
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
      EXPECT_EQ(64, r.exit_code) << r.output;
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
  // On this file system a backslash is an ordinary character, so this is one file directly inside
  // d.
  Write("d/a\\b.txt", "odd");
  Write("d/ok.txt", "fine");
  CommandResult r = Nelvik("zip --recurse --keep-paths out.zip d");
  // A found name that is skipped leaves the exit code at 0, unlike the same kind of name given
  // outright, which is refused with 2.
  ASSERT_EQ(0, r.exit_code) << r.output;
  EXPECT_NE(std::string::npos, r.output.find("skipped")) << r.output;
  EXPECT_EQ(std::vector<std::string>{"d/ok.txt"}, EntryNames(Path("out.zip")));
  // The quotes keep the shell from expanding the pattern. Expanded there, d/a\b.txt would arrive
  // as a name the user gave and the whole command would be refused.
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
  // Help must still work under a code page that zipping refuses.
  EXPECT_EQ(0, Nelvik("zip --help", "NELVIK_ANSI_CODEPAGE=JOHAB").exit_code);
}

TEST_F(ZipCommandTest, EmptyArgumentsAreRefusedBeforeAnythingIsWritten) {
  // The shell turns each '' into an empty argument, covering the archive, the input file, the
  // --each folder and the input file under --each.
  for (const char* args : {"'' notes.txt", "out.zip ''", "--each '' notes.txt", "--each . ''"}) {
    SCOPED_TRACE(args);
    CommandResult r = Nelvik(std::string("zip ") + args);
    EXPECT_NE(0, r.exit_code);
    EXPECT_NE(std::string::npos, r.output.find("is empty")) << r.output;
    // The refusal has to be the command's own message, not the text of an exception from
    // std::filesystem.
    EXPECT_EQ(std::string::npos, r.output.find("filesystem error")) << r.output;
  }
  EXPECT_FALSE(fs::exists(Path("out.zip")));
  // notes.zip is the name --each would give an archive made from notes.txt.
  EXPECT_FALSE(fs::exists(Path("notes.zip")));
}

// What stands at the archive's name decides: a ZIP archive gets the new
// entries beside its own, an empty file is written anew, anything else is
// refused before anything is written and left exactly as it was.
TEST_F(ZipCommandTest, ArchiveNameAddsToAZipAndLeavesEverythingElseAlone) {
  Write("b.csv", "b,c\n");
  ASSERT_EQ(
      0, RunCommand("cd " + Quote(dir_) + " && zip -q made.zip notes.txt sub/data.csv").exit_code);
  Write("text.zip", "just some text, no archive\n");
  Write("empty.zip", "");
  // Opening a FIFO for reading waits for a writer, so a command that opened it before checking its
  // type would hang here.
  ASSERT_EQ(0, ::mkfifo(Path("fifo.zip").c_str(), 0600));
  fs::create_directory(Path("folder.zip"));
  // Link targets are relative to the folder holding the link, so they resolve inside the test
  // folder.
  fs::create_symlink("fifo.zip", Path("to-fifo.zip"));
  fs::create_symlink("nowhere.zip", Path("dangling.zip"));
  fs::create_symlink("made.zip", Path("to-made.zip"));
  // A stand-in for /dev/null: a character device of the same numbers.
  bool have_device = ::mknod(Path("null.zip").c_str(), S_IFCHR | 0600, makedev(1, 3)) == 0;

  struct Case {
    const char* name;
    bool written;
    const char* why;  // part of the refusal
  };
  // made.zip is written twice, first directly and later through to-made.zip. The second run
  // replaces b.csv, so three entries are expected at the end, not four.
  const Case cases[] = {
      {"made.zip", true, ""},          {"empty.zip", true, ""},
      {"to-made.zip", true, ""},       {"text.zip", false, "not a ZIP archive"},
      {"fifo.zip", false, "a FIFO"},   {"folder.zip", false, "a folder"},
      {"to-fifo.zip", false, "FIFO"},  {"dangling.zip", false, "link to nothing"},
      {"null.zip", false, "a device"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (std::string(c.name) == "null.zip" && !have_device) continue;  // needs root
    struct stat before {};
    // lstat describes a link itself and not its target, so a link replaced by a file would show up
    // below.
    ASSERT_EQ(0, ::lstat(Path(c.name).c_str(), &before));
    // Contents are read from plain files only. is_regular_file follows links, hence the separate
    // link check; for everything else the string stays empty and the comparison of bytes is
    // skipped.
    std::string bytes_before =
        fs::is_regular_file(Path(c.name)) && !fs::is_symlink(Path(c.name)) ? Read(c.name) : "";
    CommandResult r = Nelvik(std::string("zip ") + c.name + " b.csv");
    if (c.written) {
      ASSERT_EQ(0, r.exit_code) << r.output;
      EXPECT_EQ("", ArchiveProblems(Path(c.name)));
      std::vector<std::string> names = EntryNames(Path(c.name));
      EXPECT_NE(names.end(), std::find(names.begin(), names.end(), "b.csv"));
      continue;
    }
    EXPECT_EQ(1, r.exit_code) << r.output;
    EXPECT_NE(std::string::npos, r.output.find(c.why)) << r.output;
    EXPECT_NE(std::string::npos, r.output.find("left as it is")) << r.output;
    struct stat after {};
    ASSERT_EQ(0, ::lstat(Path(c.name).c_str(), &after));
    // The same inode means the same object: a new file renamed over the old name would have
    // another number, even with equal contents.
    EXPECT_EQ(before.st_ino, after.st_ino);
    EXPECT_EQ(before.st_mode, after.st_mode);
    if (!bytes_before.empty()) {
      EXPECT_EQ(bytes_before, Read(c.name));
    }
  }
  // The archive zip made keeps its entries; the link to it still is one.
  EXPECT_EQ((std::vector<std::string>{"notes.txt", "sub/data.csv", "b.csv"}),
            EntryNames(Path("made.zip")));
  // Writing through the link must change its target and not put a file in the link's place.
  EXPECT_TRUE(fs::is_symlink(Path("to-made.zip")));
  EXPECT_EQ(std::vector<std::string>{"b.csv"}, EntryNames(Path("empty.zip")));
  // Nothing of the refused runs is left in the folder.
  for (const auto& e : fs::directory_iterator(dir_))
    EXPECT_EQ(std::string::npos, e.path().filename().string().find(".zip.")) << e.path().filename();

  // Adding again replaces the entry of the same name.
  Write("b.csv", "changed\n");
  ASSERT_EQ(0, Nelvik("zip made.zip b.csv").exit_code);
  EXPECT_EQ("changed\n", ExtractEntry(Path("made.zip"), "b.csv").output);
  EXPECT_EQ(3u, EntryNames(Path("made.zip")).size());
}

TEST_F(ZipCommandTest, EachRefusesTwoSpecsForOneArchiveBeforeWritingAny) {
  fs::create_directory(Path("out"));
  Write("notes.csv", "a,b\n");
  Write("other/notes.md", "# notes\n");
  for (const char* specs :
       {"sub/data.csv notes.txt notes.csv", "notes.txt other/notes.md", "notes.txt ./notes.txt"}) {
    SCOPED_TRACE(specs);
    CommandResult r = Nelvik(std::string("zip --each out ") + specs);
    EXPECT_EQ(64, r.exit_code) << r.output;
    EXPECT_NE(std::string::npos, r.output.find("would both go into out/notes.zip")) << r.output;
    EXPECT_TRUE(fs::is_empty(Path("out"))) << r.output;
  }
  CommandResult r = Nelvik("zip --each out notes.txt notes.csv");
  EXPECT_NE(std::string::npos, r.output.find("notes.txt and notes.csv")) << r.output;
}

// A password is taken only when the archive will open with it exactly as
// given: what the archiver would get otherwise (blanks dropped at either end,
// "?" for a letter the code page lacks, bytes that are not text replaced, or
// a password cut short) is refused before anything is written.
TEST_F(ZipCommandTest, EncryptRefusesAPasswordTheArchiveWouldNotOpenWith) {
  std::string e_acute = "\xc3\xa9";
  std::string two_byte_254, two_byte_256;
  for (int i = 0; i < 127; ++i) two_byte_254 += e_acute;
  two_byte_256 = two_byte_254 + e_acute;
  struct Case {
    std::string password;
    std::string code_page;  // NELVIK_ANSI_CODEPAGE, when not the default
    std::string refusal;    // empty: taken, and the archive opens with the password's ANSI bytes
    std::string ansi;       // those bytes, when not the password's own
  };
  const std::string blank = "begins or ends with a blank";
  const std::string lacks = "letters that the ANSI code page";
  const std::string long_one = "at most 254 bytes";
  const Case cases[] = {
      {std::string(254, 'p'), "", "", ""},
      {two_byte_254, "", "", ""},
      {"inner blanks stay", "", "", ""},
      {"p\xc3\xa4ssw\xc3\xb6rd", "1252", "", "p\xe4ssw\xf6rd"},
      {" secret ", "", blank, ""},
      {"secret ", "", blank, ""},
      {"  " + std::string(250, 'p'), "", blank, ""},
      {"\xd0\xbf\xd0\xb0\xd1\x80\xd0\xbe\xd0\xbb\xd1\x8c", "1252", lacks, ""},  // пароль
      {"caf\xc3\xa9 \xe2\x82\xac", "ISO-8859-1", lacks, ""},                    // café €
      {"latin1 \xe9", "", "is not text in its character set", ""},
      {std::string(255, 'p'), "", long_one, ""},
      {std::string(1000, 'p'), "", long_one, ""},
      {two_byte_256, "", long_one, ""},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << n << ": " << c.password.size() << " bytes");
    std::string zip = "enc" + std::to_string(n++) + ".zip";
    std::string env = "NELVIK_PASSWORD=" + Quote(c.password);
    if (!c.code_page.empty()) env += " NELVIK_ANSI_CODEPAGE=" + c.code_page;
    CommandResult r = Nelvik("zip --encrypt " + zip + " notes.txt", env);
    EXPECT_EQ(std::string::npos, r.output.find(c.password)) << "password printed";
    if (c.refusal.empty()) {
      ASSERT_EQ(0, r.exit_code) << r.output;
      std::string ansi = c.ansi.empty() ? c.password : c.ansi;
      if (c.ansi.empty()) {
        EXPECT_EQ("", ArchiveProblems(Path(zip), ansi));
      }
      CommandResult plain = ExtractEntry(Path(zip), "notes.txt", ansi);
      EXPECT_EQ(0, plain.exit_code);
      EXPECT_EQ(Read("notes.txt"), plain.output);
    } else {
      EXPECT_EQ(1, r.exit_code) << r.output;
      EXPECT_NE(std::string::npos, r.output.find(c.refusal)) << r.output;
      EXPECT_NE(std::string::npos, r.output.find("nothing was written")) << r.output;
      EXPECT_FALSE(fs::exists(Path(zip)));
    }
  }
}

// A run ended by a signal: its temporary archive file is removed on the way
// out (SIGTERM), or, when the process is killed outright, by the next run
// writing that archive once the killed one is gone.
class ZipCommandKillTest : public ZipCommandTest {
 protected:
  void SetUp() override {
    ZipCommandTest::SetUp();
    // Large and compressible enough to take a while at level 9.
    std::ostringstream big;
    // A fixed seed gives the same file in each run, about 34 MB of short words. The shift takes
    // the generator's high bits, since the low ones repeat after short periods.
    uint32_t x = 12345;
    for (int i = 0; i < 6'000'000; ++i) {
      x = x * 1103515245u + 12345u;
      big << "w" << (x >> 20) % 5000 << ' ';
    }
    Write("big.txt", big.str());
  }
  // Starts `nelvik zip --level 9 out.zip big.txt` and waits until its
  // new temporary file is there and held; returns the pid, and the file in *temp.
  // With `input` "noise.bin", 100 MB that do not compress: written while an
  // existing archive is rewritten (the data is packed before that).
  pid_t StartZip(std::string* temp, const char* input = "big.txt") {
    if (std::string(input) == "noise.bin" && !fs::exists(Path(input))) {
      EXPECT_EQ(0, RunCommand("head -c 100M /dev/urandom > " + Quote(Path(input))).exit_code);
    }
    // Files that already match the prefix, such as leftovers of a killed run, are noted first so
    // that none is mistaken for the new run's file.
    std::vector<std::string> earlier = Temps();
    // Forks and executes without a shell in between, so the returned pid is nelvik's own and
    // signals reach it directly.
    pid_t pid = ::fork();
    if (pid == 0) {
      // _exit ends the child without running the test program's exit handlers and destructors,
      // which belong to the parent.
      if (::chdir(dir_.c_str()) != 0) ::_exit(127);
      ::execl(nelvik_.c_str(), "nelvik", "zip", "--level", "9", "out.zip", input,
              static_cast<char*>(nullptr));
      ::_exit(127);
    }
    // Up to 5000 looks with a millisecond between them, so at least five seconds pass before
    // giving up.
    for (int i = 0; i < 5000; ++i) {
      for (const std::string& t : Temps()) {
        if (std::find(earlier.begin(), earlier.end(), t) != earlier.end()) continue;
        if (!Held(t)) continue;  // made, but its owner has not taken it yet
        *temp = t;
        return pid;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    // A fatal assertion cannot be used in a function that returns a value. On failure *temp is
    // left untouched and the caller still gets the pid.
    ADD_FAILURE() << "no temporary file appeared";
    return pid;
  }
  // Tries to take an exclusive lock without waiting; failure is read as another process holding
  // it. Closing the descriptor releases a lock gained by the attempt. A file that has vanished
  // counts as not held.
  bool Held(const std::string& name) {
    int fd = ::open(Path(name).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    bool held = ::flock(fd, LOCK_EX | LOCK_NB) != 0;
    ::close(fd);
    return held;
  }
  std::vector<std::string> Temps() {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir_)) {
      std::string n = e.path().filename().string();
      // The dot at the end of the prefix keeps out.zip itself out of the list.
      if (n.starts_with("out.zip.")) out.push_back(n);
    }
    return out;
  }
  // Returns the raw wait status, to be read with the WIF macros. Once it returns, the process has
  // ended and its file locks are released.
  int WaitFor(pid_t pid) {
    int status = 0;
    ::waitpid(pid, &status, 0);
    return status;
  }
  void MakeOld(const std::string& name) {
    auto p = fs::path(Path(name));
    // Moves the modification time back five minutes without touching the contents, so a test need
    // not wait for a file to age.
    fs::last_write_time(p, fs::last_write_time(p) - std::chrono::minutes(5));
  }
};

TEST_F(ZipCommandKillTest, TerminatedRunRemovesItsTemporaryFile) {
  struct Case {
    int sig;
    bool existing;  // out.zip is there already and gets rewritten
  };
  for (Case c : {Case{SIGTERM, false}, Case{SIGINT, false}, Case{SIGTERM, true}}) {
    SCOPED_TRACE(testing::Message() << c.sig << (c.existing ? " existing" : " new"));
    std::string before;
    if (c.existing) {
      ASSERT_EQ(0, Nelvik("zip out.zip notes.txt").exit_code);
      before = Read("out.zip");
    }
    std::string temp;
    pid_t pid = StartZip(&temp, c.existing ? "noise.bin" : "big.txt");
    ASSERT_FALSE(temp.empty());
    ASSERT_EQ(0, ::kill(pid, c.sig));
    int status = WaitFor(pid);
    // A program that cleaned up and then exited normally would fail here: it has to end by the
    // signal itself, which is what a calling shell sees.
    ASSERT_TRUE(WIFSIGNALED(status)) << status;  // still ended by the signal
    EXPECT_EQ(c.sig, WTERMSIG(status));
    EXPECT_TRUE(Temps().empty());
    // A new archive must not appear half written, and an existing one must still be there,
    // unchanged to the byte.
    EXPECT_EQ(c.existing, fs::exists(Path("out.zip")));
    if (c.existing) {
      EXPECT_EQ(before, Read("out.zip"));
      fs::remove(Path("out.zip"));
    }
  }
}

TEST_F(ZipCommandKillTest, KilledRunsLeftoversGoWithTheNextRunOnlyOnceTheirOwnerIsGone) {
  // Stopped mid-run, the first run still holds its file: a second run for
  // the same archive leaves it, even when it looks old.
  std::string temp;
  pid_t pid = StartZip(&temp);
  ASSERT_FALSE(temp.empty());
  // SIGSTOP cannot be caught, so the run freezes with its file open and locked. It has to come
  // before MakeOld, since further writing would make the file look fresh again.
  ASSERT_EQ(0, ::kill(pid, SIGSTOP));
  MakeOld(temp);
  ASSERT_EQ(0, Nelvik("zip out.zip notes.txt").exit_code);
  EXPECT_TRUE(fs::exists(Path(temp)));

  ASSERT_EQ(0, ::kill(pid, SIGKILL));
  // Waits for the process to be gone, so its lock cannot keep the next run from removing the file.
  WaitFor(pid);
  ASSERT_TRUE(fs::exists(Path(temp)));  // what kill -9 leaves
  // Names that only look alike, and an abandoned one for another archive,
  // stay; so does a fresh one (its writer may not hold it yet).
  Write("out.zip.1234567", "x");
  Write("out.zip.12345678.bak", "x");
  Write("out.zip.ABCDEF12", "x");
  Write("other.zip.12345678", "x");
  fs::create_directory(Path("out.zip.0000000a"));
  Write("out.zip.0000000b", "fresh");
  // Each of these names departs in one way from out.zip. plus eight lowercase hexadecimal digits:
  // seven digits, a further suffix, capital letters, another archive. They are aged so that only
  // the name can protect them.
  for (const char* name :
       {"out.zip.1234567", "out.zip.12345678.bak", "out.zip.ABCDEF12", "other.zip.12345678"})
    MakeOld(name);
  ASSERT_EQ(0, Nelvik("zip out.zip notes.txt").exit_code);
  // The leftover was aged earlier and its owner is now dead, so neither its age nor a lock
  // protects it any more.
  EXPECT_FALSE(fs::exists(Path(temp)));
  EXPECT_EQ("", ArchiveProblems(Path("out.zip")));
  for (const char* name : {"out.zip.1234567", "out.zip.12345678.bak", "out.zip.ABCDEF12",
                           "other.zip.12345678", "out.zip.0000000a", "out.zip.0000000b"})
    EXPECT_TRUE(fs::exists(Path(name))) << name;

  // The same when the killed run was rewriting an existing archive.
  pid = StartZip(&temp, "noise.bin");
  ASSERT_FALSE(temp.empty());
  ASSERT_EQ(0, ::kill(pid, SIGKILL));
  WaitFor(pid);
  ASSERT_TRUE(fs::exists(Path(temp)));
  // This leftover was written moments ago and would be spared as fresh without the change of time.
  MakeOld(temp);
  ASSERT_EQ(0, Nelvik("zip out.zip notes.txt").exit_code);
  EXPECT_FALSE(fs::exists(Path(temp)));
  EXPECT_EQ("", ArchiveProblems(Path("out.zip")));
}

}  // namespace
