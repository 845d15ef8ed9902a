// nelvik reg, run as a program against a store in a temporary file; what it
// wrote is checked through the registry functions.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/wait.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "platform/registry.h"

namespace {

namespace fs = std::filesystem;
using win::LONG;

// Each test has a folder and a store of its own. Run changes the store from a separate process,
// and Value then reads it in this one through the registry functions, so a mistake shared by the
// command's reading and writing still shows.
class RegCommandTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the final name over the X's, so this must be a writable array and not a
    // pointer to a literal.
    char tmpl[] = "/tmp/nelvik-regcmd-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    db_ = dir_ + "/registry.db";
    const char* bin = std::getenv("NELVIK_BIN");
    ASSERT_NE(bin, nullptr) << "NELVIK_BIN must point at the build's bin folder";
    program_ = std::string(bin) + "/nelvik";
  }
  void TearDown() override {
    // The service is put back before the store it may point to is destroyed, and the store is
    // closed before its folder is removed.
    win::SetRegistryService(previous_);
    store_.reset();
    fs::remove_all(dir_);
  }

  struct Result {
    // The program's exit code, or -1 if the shell did not end normally.
    int exit_code;
    std::string out, err;
  };
  // Within single quotes the shell leaves backslashes alone, which key names need. A single quote
  // itself closes the string, is added escaped and opens it again: it's becomes 'it'\''s'.
  static std::string Quote(const std::string& s) {
    std::string q = "'";
    for (char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return q + "'";
  }
  static std::string Slurp(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
  }
  Result Run(const std::vector<std::string>& args, const std::string& input = "") {
    // The temporary stream is closed at the end of this statement, so the input is complete before
    // the shell opens it. With the default empty input a question from the program meets the end
    // of the file at once.
    std::ofstream(dir_ + "/in") << input;
    std::string cmd = "NELVIK_REGISTRY=" + Quote(db_) + " " + Quote(program_) + " reg";
    for (const auto& a : args) cmd += " " + Quote(a);
    cmd += " <" + Quote(dir_ + "/in") + " >" + Quote(dir_ + "/out") + " 2>" + Quote(dir_ + "/err");
    int status = std::system(cmd.c_str());
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, Slurp(dir_ + "/out"),
            Slurp(dir_ + "/err")};
  }
  // The store as this process sees it, opened after the program ran.
  void OpenStore() {
    // A second call must do nothing: it would record our own store as the previous service, and
    // TearDown would put that back.
    if (store_) return;
    store_ = win::OpenSqliteRegistry(db_);
    previous_ = win::SetRegistryService(store_.get());
  }
  // Returns the registry's code, which is ERROR_FILE_NOT_FOUND for a missing key as well as for a
  // missing value. The first query gets the size, the second fills the string made to that size.
  LONG Value(const char* key, const char* name, win::DWORD* type, std::string* data) {
    OpenStore();
    win::unique_hkey k;
    if (LONG e = win::RegOpenKeyExA(win::HKEY_CURRENT_USER, key, 0, win::KEY_READ, k.put()))
      return e;
    win::DWORD size = 0;
    if (LONG e = win::RegQueryValueExA(k.get(), name, nullptr, type, nullptr, &size)) return e;
    data->assign(size, '\0');
    return win::RegQueryValueExA(k.get(), name, nullptr, type,
                                 reinterpret_cast<win::BYTE*>(data->data()), &size);
  }

  std::string dir_, db_, program_;
  std::unique_ptr<win::RegistryService> store_;
  win::RegistryService* previous_ = nullptr;
};

TEST_F(RegCommandTest, AddStoresEachTypeAsTheWindowsToolDoes) {
  // Expected bytes that contain a NUL are built with an explicit length, since a plain literal
  // would end at the first one. 40000 is 0x9C40, hence 40 9C 00 00.
  struct Case {
    std::vector<std::string> args;
    const char* name;
    win::DWORD type;
    std::string bytes;
  } cases[] = {
      {{"/v", "Ignore", "/d", ".zip .exe"}, "Ignore", win::REG_SZ, std::string(".zip .exe\0", 10)},
      {{"/v", "Empty", "/t", "REG_SZ"}, "Empty", win::REG_SZ, std::string("\0", 1)},
      {{"/ve", "/d", "x"}, "", win::REG_SZ, std::string("x\0", 2)},
      {{"/v", "Tamrel", "/t", "REG_DWORD", "/d", "0xFFFFFFFF"},
       "Tamrel",
       win::REG_DWORD,
       "\xFF\xFF\xFF\xFF"},
      {{"-v", "Minus", "-t", "reg_dword", "-d", "-1"}, "Minus", win::REG_DWORD, "\xFF\xFF\xFF\xFF"},
      {{"/v", "Big", "/t", "REG_DWORD", "/d", "40000"},
       "Big",
       win::REG_DWORD,
       std::string("\x40\x9C\0\0", 4)},
      {{"/v", "Q", "/t", "REG_QWORD", "/d", "1"},
       "Q",
       win::REG_QWORD,
       std::string("\x01\0\0\0\0\0\0\0", 8)},
      {{"/v", "Bin", "/t", "REG_BINARY", "/d", "00ff10"},
       "Bin",
       win::REG_BINARY,
       std::string("\0\xFF\x10", 3)},
      {{"/v", "Multi", "/t", "REG_MULTI_SZ", "/d", "a\\0b"},
       "Multi",
       win::REG_MULTI_SZ,
       std::string("a\0b\0\0", 5)},
      {{"/v", "Multi2", "/t", "REG_MULTI_SZ", "/s", ",", "/d", "a,b"},
       "Multi2",
       win::REG_MULTI_SZ,
       std::string("a\0b\0\0", 5)},
      {{"/v", "None", "/t", "REG_NONE"}, "None", win::REG_NONE, ""},
      {{"/v", "Odd", "/t", "0x1234", "/d", "AB"}, "Odd", 0x1234, "\xAB"},
  };
  // The values all go into one key before the first is read back, so a later add that harmed an
  // earlier value would be noticed.
  for (const auto& c : cases) {
    std::vector<std::string> args = {"add", "HKCU\\Software\\T"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    Result r = Run(args);
    EXPECT_EQ(r.exit_code, 0) << c.name << ": " << r.err;
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    win::DWORD type = 0;
    std::string bytes;
    ASSERT_EQ(Value("Software\\T", c.name, &type, &bytes), 0);
    EXPECT_EQ(type, c.type);
    EXPECT_EQ(bytes, c.bytes);
  }
}

TEST_F(RegCommandTest, QueryPrintsLikeTheWindowsTool) {
  ASSERT_EQ(
      Run({"add", "HKCU\\Software\\T", "/v", "Tamrel", "/t", "REG_DWORD", "/d", "1"}).exit_code, 0);
  ASSERT_EQ(Run({"add", "HKEY_CURRENT_USER\\Software\\T", "/v", "Ignore", "/d", ".zip"}).exit_code,
            0);
  ASSERT_EQ(Run({"add", "HKCU\\Software\\T\\Sub"}).exit_code, 0);
  Result all = Run({"query", "HKCU\\Software\\T"});
  EXPECT_EQ(all.exit_code, 0);
  // The root is printed by its long name, the values come in the order they were added, and the
  // subkey follows after an empty line.
  EXPECT_EQ(all.out,
            "\nHKEY_CURRENT_USER\\Software\\T\n"
            "    Tamrel    REG_DWORD    0x1\n"
            "    Ignore    REG_SZ    .zip\n"
            "\nHKEY_CURRENT_USER\\Software\\T\\Sub\n");
  // Key and value are found whatever their case. The heading repeats the key as typed while the
  // value's name appears as stored, and no subkeys are listed because a value was named.
  Result one = Run({"query", "hkcu\\SOFTWARE\\t", "/v", "IGNORE"});
  EXPECT_EQ(one.exit_code, 0);
  EXPECT_EQ(one.out, "\nHKEY_CURRENT_USER\\SOFTWARE\\t\n    Ignore    REG_SZ    .zip\n");
  Result tree = Run({"query", "HKCU\\Software", "/s"});
  EXPECT_NE(tree.out.find("\nHKEY_CURRENT_USER\\Software\\T\\Sub\n"), std::string::npos);
  EXPECT_NE(tree.out.find("    Tamrel    REG_DWORD    0x1\n"), std::string::npos);
}

TEST_F(RegCommandTest, BadInputAndRegistryErrorsExitNonZeroWithAClearMessage) {
  ASSERT_EQ(Run({"add", "HKCU\\Software\\T", "/v", "V", "/d", "old"}).exit_code, 0);
  struct Case {
    std::vector<std::string> args;
    std::string err;
    // Cases that leave this out get 64; the ones with 1 are command lines that were accepted but
    // whose key or value the registry did not find.
    int exit_code = 64;  // a command line the tool refuses; 1: the registry's answer
  } cases[] = {
      {{"query", "HKLM\\Software"}, "Invalid key name"},
      {{"query", "Software\\T"}, "Invalid key name"},
      {{"add", "HKCU\\Software\\\\T"}, "empty part"},
      {{"add", "HKCU\\Software\\T", "/v", "V", "/t", "REG_FOO", "/d", "1"}, "Invalid type"},
      {{"add", "HKCU\\Software\\T", "/v", "V", "/t", "REG_DWORD", "/d", "12x"}, "Invalid number"},
      {{"add", "HKCU\\Software\\T", "/v", "V", "/t", "REG_DWORD", "/d", "4294967296"},
       "Invalid number"},
      {{"add", "HKCU\\Software\\T", "/v", "V", "/t", "REG_BINARY", "/d", "abc"}, "odd length"},
      {{"add", "HKCU\\Software\\T", "/v"}, "needs a value"},
      {{"add", "HKCU\\Software\\T", "/x"}, "not an option"},
      {{"query", "HKCU\\Software\\Missing"}, "unable to find", 1},
      {{"query", "HKCU\\Software\\T", "/v", "Missing"}, "unable to find", 1},
      {{"delete", "HKCU\\Software\\T", "/v", "Missing", "/f"}, "unable to find", 1},
      {{"query"}, "Give a key"},
  };
  for (const auto& c : cases) {
    Result r = Run(c.args);
    EXPECT_EQ(r.exit_code, c.exit_code) << c.args[0] << " " << (c.args.size() > 1 ? c.args[1] : "");
    EXPECT_NE(r.err.find(c.err), std::string::npos) << r.err;
  }
  // Nothing was changed on the way.
  win::DWORD type;
  std::string bytes;
  // The refused adds above aim at this same value, and it must still hold what the first add
  // wrote.
  ASSERT_EQ(Value("Software\\T", "V", &type, &bytes), 0);
  EXPECT_EQ(bytes, std::string("old\0", 4));
}

// A store written by other hands may nest keys far deeper than Windows
// allows; the walks through it must not need a stack frame per level.
TEST_F(RegCommandTest, AKeyNestedThousandsOfLevelsDeepIsWalkedAndDeleted) {
  // Makes the program create the store and its tables, which the script then fills directly.
  ASSERT_EQ(Run({"add", "HKCU\\Software"}).exit_code, 0);
  const int depth = 3000;
  // Makes 3000 keys, ids 1000 to 3999, all named "d" and each the child of the one before; the
  // first hangs under id 2, which the query below reaches as HKCU. The value goes to the last,
  // 3999.
  std::string script =
      "import sqlite3,sys\n"
      "db=sqlite3.connect(sys.argv[1])\n"
      "db.execute('WITH RECURSIVE c(i) AS (SELECT 1000 UNION ALL SELECT i+1 FROM c WHERE i<" +
      std::to_string(1000 + depth - 1) +
      ") INSERT INTO reg_keys(id,parent,name) SELECT i, CASE WHEN i=1000 THEN 2 ELSE i-1 END, "
      "\"d\" FROM c')\n"
      "db.execute(\"INSERT INTO reg_values(key,name,type,data) VALUES(" +
      std::to_string(1000 + depth - 1) +
      ",'bottom',1,X'6F6B00')\")\n"
      "db.commit()\n";
  std::ofstream(dir_ + "/deep.py") << script;
  ASSERT_EQ(std::system(("python3 " + Quote(dir_ + "/deep.py") + " " + Quote(db_)).c_str()), 0);

  // A small stack, so that a walk that recursed would run out of it.
  std::string query = "ulimit -s 256; NELVIK_REGISTRY=" + Quote(db_) + " " + Quote(program_) +
                      " reg query 'HKCU\\d' /s >" + Quote(dir_ + "/out") + " 2>" +
                      Quote(dir_ + "/err");
  // Run is not used because the limit, 256 KiB, has to be set in the same shell that starts the
  // program, which inherits it.
  int status = std::system(query.c_str());
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << Slurp(dir_ + "/err");
  std::string out = Slurp(dir_ + "/out");
  std::string deepest = "HKEY_CURRENT_USER";
  for (int i = 0; i < depth; ++i) deepest += "\\d";
  // The deepest key must come last with its full path, which shows that the walk reached the
  // bottom and built the path right at each level.
  EXPECT_TRUE(out.ends_with("\n" + deepest + "\n    bottom    REG_SZ    ok\n"))
      << out.substr(out.size() > 200 ? out.size() - 200 : 0);

  // Adding one more level is refused by the registry and not by the command line, so the exit code
  // is 1. The keys already there can still be listed and deleted.
  Result add = Run({"add", deepest + "\\e"});
  EXPECT_EQ(add.exit_code, 1);
  EXPECT_NE(add.err.find("512 levels"), std::string::npos) << add.err;

  Result del = Run({"delete", "HKCU\\d", "/f"});
  EXPECT_EQ(del.exit_code, 0) << del.err;
  EXPECT_EQ(Run({"query", "HKCU\\d"}).exit_code, 1);
}

TEST_F(RegCommandTest, OverwritingAndDeletingAskUnlessForced) {
  ASSERT_EQ(Run({"add", "HKCU\\Software\\T\\Sub", "/v", "V", "/d", "old"}).exit_code, 0);
  // The value exists and /f is missing, so the program asks; a cancelled operation exits with 1.
  EXPECT_EQ(Run({"add", "HKCU\\Software\\T\\Sub", "/v", "V", "/d", "new"}, "n\n").exit_code, 1);
  EXPECT_EQ(Run({"delete", "HKCU\\Software\\T"}, "no\n").exit_code, 1);
  EXPECT_EQ(Run({"delete", "HKCU\\Software\\T"}).exit_code, 1);  // no answer at all
  win::DWORD type;
  std::string bytes;
  ASSERT_EQ(Value("Software\\T\\Sub", "V", &type, &bytes), 0);
  EXPECT_EQ(bytes, std::string("old\0", 4));

  EXPECT_EQ(Run({"add", "HKCU\\Software\\T\\Sub", "/v", "V", "/d", "new"}, "y\n").exit_code, 0);
  EXPECT_EQ(Run({"delete", "HKCU\\Software\\T\\Sub", "/va", "/f"}).exit_code, 0);
  // The store opened in this process by the earlier Value call must see what the program has since
  // deleted from another process.
  EXPECT_EQ(Value("Software\\T\\Sub", "V", &type, &bytes), win::ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(Run({"delete", "HKCU\\Software\\T"}, "yes\n").exit_code, 0);
  EXPECT_EQ(Value("Software\\T\\Sub", "V", &type, &bytes), win::ERROR_FILE_NOT_FOUND);
  // Value cannot tell a missing key from a missing value, and V was already gone after /va, so the
  // key itself is opened to show that the delete took it.
  win::unique_hkey k;
  EXPECT_EQ(win::RegOpenKeyExA(win::HKEY_CURRENT_USER, "Software\\T", 0, win::KEY_READ, k.put()),
            win::ERROR_FILE_NOT_FOUND);
}

TEST_F(RegCommandTest, ReadOnlyMarksAKey) {
  const std::string key = "HKCU\\Software\\Microsoft\\Office\\Outlook\\Addins\\Mebrin.Addin";
  ASSERT_EQ(Run({"add", key, "/v", "Tamrel", "/t", "REG_DWORD", "/d", "0"}).exit_code, 0);
  ASSERT_EQ(Run({"readonly", key, "on"}).exit_code, 0);
  EXPECT_NE(Run({"readonly", key}).out.find("read-only"), std::string::npos);
  // With /f nothing is asked, so the failure comes from the mark on the key and not from a
  // declined question.
  Result refused = Run({"add", key, "/v", "Tamrel", "/t", "REG_DWORD", "/d", "1", "/f"});
  EXPECT_EQ(refused.exit_code, 1);
  EXPECT_NE(refused.err.find("Access is denied"), std::string::npos);
  EXPECT_EQ(Run({"query", key, "/v", "Tamrel"}).exit_code, 0);  // reading still works
  EXPECT_EQ(Run({"readonly", key, "maybe"}).exit_code, 64);

  OpenStore();
  win::unique_hkey k;
  EXPECT_EQ(
      win::RegOpenKeyExA(win::HKEY_CURRENT_USER, key.c_str() + 5, 0, win::KEY_ALL_ACCESS, k.put()),
      win::ERROR_ACCESS_DENIED);
  // The mark itself can be taken off while the key is read-only, and the same add that was refused
  // then succeeds.
  ASSERT_EQ(Run({"readonly", key, "off"}).exit_code, 0);
  EXPECT_EQ(Run({"add", key, "/v", "Tamrel", "/t", "REG_DWORD", "/d", "1", "/f"}).exit_code, 0);
}

}  // namespace
