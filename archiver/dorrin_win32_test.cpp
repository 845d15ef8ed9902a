// Dorrin.dll as the add-in meets it on Windows: loaded by name, bound by its
// plain export names, called with stdcall callbacks, writing into the
// system's file system. The archives it writes here are checked once more on
// the Linux side (scripts/check-win32-archives.py) by tools written
// elsewhere; NELVIK_WIN_ARCHIVES names the folder they are left in.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "archiver/zipdll.h"
#include "platform/library.h"

namespace fs = std::filesystem;

namespace {

using InitFn = int32_t(ZIPAPI*)(USERCALLBACKS*);
using SetOptionsFn = int32_t(ZIPAPI*)(ZPOPT*);
using ArchiveFn = int32_t(ZIPAPI*)(int32_t, const char*, ZIPNAMES*);

struct Recorder {
  std::vector<std::string> printed, serviced;
  int stop_at_service = -1;
  int password_calls = 0;
  bool on_other_thread = false;
  std::thread::id caller;
} rec;

void SeenOn() {
  if (std::this_thread::get_id() != rec.caller) rec.on_other_thread = true;
}
int32_t ZIPAPI Print(const char* m, int32_t size) {
  SeenOn();
  rec.printed.emplace_back(m, static_cast<size_t>(size));
  return 0;
}
int32_t ZIPAPI Password(char* buffer, int32_t, const char*, const char*) {
  SeenOn();
  ++rec.password_calls;
  std::memcpy(buffer, "secret", 6);
  return 0;
}
ZPCOMMENT ZIPAPI Comment(char*) {
  return ZPCOMMENT{};
}
int32_t ZIPAPI Service(const char* text, int32_t size) {
  SeenOn();
  rec.serviced.emplace_back(text, static_cast<size_t>(size));
  return static_cast<int>(rec.serviced.size()) - 1 == rec.stop_at_service ? 1 : 0;
}

std::string Words(size_t size, unsigned seed) {
  static const char* words[] = {"send ",      "mail ",      "attachment ", "archive ",
                                "report\r\n", "quarterly ", "figures ",    "Nelvik "};
  std::mt19937 g(seed);
  std::string s;
  while (s.size() < size) s += words[g() % 8];
  return s;
}
std::string Noise(size_t size, unsigned seed) {
  std::mt19937 g(seed);
  std::string s(size, '\0');
  for (auto& c : s) c = static_cast<char>(g());
  return s;
}

class DorrinDll : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    module_ = win::LoadLibraryA("Dorrin.dll");
    ASSERT_NE(module_, nullptr) << "Dorrin.dll beside the program";
    init_ = reinterpret_cast<InitFn>(win::GetProcAddress(module_, "ZpInit"));
    options_ = reinterpret_cast<SetOptionsFn>(win::GetProcAddress(module_, "ZpSetOptions"));
    archive_ = reinterpret_cast<ArchiveFn>(win::GetProcAddress(module_, "ZpArchive"));
    const char* out = std::getenv("NELVIK_WIN_ARCHIVES");
    root_ = out && *out ? fs::path(out) : fs::temp_directory_path() / "dorrin-win32";
    fs::remove_all(root_);
    fs::create_directories(root_ / "src");
    std::ofstream(root_ / "manifest.txt", std::ios::trunc);
  }
  static void TearDownTestSuite() { win::FreeLibrary(module_); }

  void SetUp() override {
    ASSERT_TRUE(init_ && options_ && archive_);
    rec = Recorder{};
    rec.caller = std::this_thread::get_id();
    opt_ = ZPOPT{};
    opt_.fNoDirEntries = 1;
    opt_.fJunkDir = 1;
  }

  // Windows form of a path ("Z:\tmp\x\a.txt"), in the ANSI code page.
  static std::string W(const std::string& p) {
    std::string s = p;
    for (auto& c : s)
      if (c == '/') c = '\\';
    return s;
  }
  // Names are ANSI bytes, so files are reached through the C library's
  // ANSI functions (a std::filesystem::path would take them for UTF-8).
  static std::string Src(const std::string& ansi_name) {
    return root_.string() + "\\src\\" + ansi_name;
  }
  static void Write(const std::string& p, const std::string& data) {
    FILE* f = std::fopen(p.c_str(), "wb");
    ASSERT_NE(f, nullptr) << p;
    std::fwrite(data.data(), 1, data.size(), f);
    std::fclose(f);
  }
  static std::string Read(const fs::path& p) {
    std::ifstream f(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(f), {});
  }
  // For the Linux side: archive, member (UTF-8), source file, password, method.
  static void Expect(const std::string& zip, const std::string& member, const std::string& source,
                     const std::string& password, int method) {
    std::ofstream(root_ / "manifest.txt", std::ios::app)
        << zip << '|' << member << '|' << source << '|' << password << '|' << method << '\n';
  }

  int32_t Run(const fs::path& zip, const std::vector<std::string>& specs) {
    USERCALLBACKS cb{Print, Password, Comment, Service};
    init_(&cb);
    ZPOPT copy = opt_;
    options_(&copy);
    static ZIPNAMES names;
    names = ZIPNAMES{};
    for (size_t i = 0; i < specs.size(); ++i) names.names[i] = const_cast<char*>(specs[i].c_str());
    static char empty[1] = {0};
    names.names[specs.size() + 1] = empty;
    return archive_(static_cast<int32_t>(specs.size()), W(zip.string()).c_str(), &names);
  }

  static std::vector<std::string> Listing() {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(root_)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  }

  static inline win::HMODULE module_ = nullptr;
  static inline InitFn init_ = nullptr;
  static inline SetOptionsFn options_ = nullptr;
  static inline ArchiveFn archive_ = nullptr;
  static inline fs::path root_;
  ZPOPT opt_;
};

TEST_F(DorrinDll, ExportsThePlainNamesOnly) {
  EXPECT_EQ(win::GetProcAddress(module_, "_ZpInit@4"), nullptr);
  EXPECT_EQ(win::GetProcAddress(module_, "ZpInit@4"), nullptr);
}

TEST_F(DorrinDll, WritesDeflatedStoredEmptyAndNonAsciiEntriesOnTheCallersThread) {
  // "Grüße.txt" in code page 1252, the prefix's ANSI code page.
  const std::string umlaut =
      "Gr\xfc\xdf"
      "e.txt";
  Write(Src("notes.txt"), Words(300000, 1));
  Write(Src("photo.jpg"), Noise(200000, 2));
  Write(Src("empty.dat"), "");
  Write(Src(umlaut), "hallo\r\n");
  ASSERT_EQ(Run(root_ / "mixed.zip",
                {W(Src("notes.txt")), W(Src("photo.jpg")), W(Src("empty.dat")), W(Src(umlaut))}),
            ZE_OK);
  Expect("mixed.zip", "notes.txt", "src/notes.txt", "", 8);
  Expect("mixed.zip", "photo.jpg", "src/photo.jpg", "", 0);
  Expect("mixed.zip", "empty.dat", "src/empty.dat", "", 0);
  const std::string utf8 =
      "Gr\xc3\xbc\xc3\x9f"
      "e.txt";  // the entry's name, and the file's on Linux
  Expect("mixed.zip", utf8, "src/" + utf8, "", -1);
  EXPECT_FALSE(rec.on_other_thread);
  EXPECT_EQ(rec.serviced.size(), 4u);
  ASSERT_EQ(rec.printed.size(), 4u);
  EXPECT_EQ(rec.printed[1], "  adding: photo.jpg (stored 0%)\n");
}

TEST_F(DorrinDll, LargeFilesStreamAndEncryptedEntriesAskForThePassword) {
  // Past the in-memory limit: streamed through zlib and the spill file; the
  // stored one has its CRC computed on a helper thread.
  Write(Src("big.txt"), Words(20u << 20, 3));
  Write(Src("big.bin"), Noise(3u << 20, 4));
  ASSERT_EQ(Run(root_ / "big.zip", {W(Src("big.txt")), W(Src("big.bin"))}), ZE_OK);
  Expect("big.zip", "big.txt", "src/big.txt", "", 8);
  Expect("big.zip", "big.bin", "src/big.bin", "", 0);

  opt_.fEncrypt = 1;
  ASSERT_EQ(Run(root_ / "locked.zip", {W(Src("notes.txt")), W(Src("photo.jpg"))}), ZE_OK);
  EXPECT_EQ(rec.password_calls, 1);
  Expect("locked.zip", "notes.txt", "src/notes.txt", "secret", 8);
  Expect("locked.zip", "photo.jpg", "src/photo.jpg", "secret", 0);
}

// Folders walked, names kept relative to the root folder, wildcards matched
// without regard to case, and a full path beside them still taken as it is.
TEST_F(DorrinDll, RootFolderRecursionAndWildcards) {
  std::filesystem::create_directories(root_ / "src" / "tree" / "sub");
  Write(Src("tree\\a.txt"), Words(4000, 7));
  Write(Src("tree\\sub\\b.TXT"), Words(4000, 8));
  Write(Src("tree\\sub\\c.dat"), Noise(3000, 9));
  std::string root = W(root_.string() + "\\src");
  opt_.szRootDir = root.data();
  opt_.fJunkDir = 0;
  opt_.fRecurse = 2;
  ASSERT_EQ(Run(root_ / "tree.zip", {"tree", W(Src("notes.txt"))}), ZE_OK);
  Expect("tree.zip", "tree/a.txt", "src/tree/a.txt", "", 8);
  Expect("tree.zip", "tree/sub/b.TXT", "src/tree/sub/b.TXT", "", 8);
  Expect("tree.zip", "tree/sub/c.dat", "src/tree/sub/c.dat", "", 0);
  // A full path keeps its folders, without the drive.
  std::string notes = W(Src("notes.txt")).substr(3);
  for (auto& c : notes)
    if (c == '\\') c = '/';
  Expect("tree.zip", notes, "src/notes.txt", "", 8);
  EXPECT_EQ(rec.serviced.size(), 4u);

  opt_.fRecurse = 0;
  opt_.fJunkDir = 1;
  ASSERT_EQ(Run(root_ / "wild.zip", {"tree\\sub\\*.txt"}), ZE_OK);
  Expect("wild.zip", "b.TXT", "src/tree/sub/b.TXT", "", 8);
  EXPECT_EQ(Run(root_ / "none.zip", {"tree\\*.none"}), ZE_MISSING);
}

TEST_F(DorrinDll, ReplacesAnArchiveAtomicallyAndAFailedRunLeavesItAlone) {
  Write(Src("one.txt"), Words(5000, 5));
  Write(Src("two.txt"), Words(5000, 6));
  fs::path zip = root_ / "replaced.zip";
  ASSERT_EQ(Run(zip, {W(Src("one.txt"))}), ZE_OK);
  ASSERT_EQ(Run(zip, {W(Src("two.txt"))}), ZE_OK);  // a new archive over the old one
  std::string before = Read(zip);

  EXPECT_EQ(Run(zip, {W(Src("two.txt")), W(Src("missing.txt"))}), ZE_MISSING);
  EXPECT_TRUE(Read(zip) == before) << "after a missing input";
  rec.serviced.clear();
  rec.stop_at_service = 0;
  EXPECT_EQ(Run(zip, {W(Src("one.txt"))}), ZE_ABORT);
  EXPECT_TRUE(Read(zip) == before) << "after a stop";
  Expect("replaced.zip", "two.txt", "src/two.txt", "", 8);

  for (const std::string& name : Listing())
    EXPECT_TRUE(name == "src" || name == "manifest.txt" || name.ends_with(".zip")) << name;
}

// Growing, updating, freshening and deleting rewrite the archive through the
// container library, from files with ANSI names, and place it over the old
// one; a stop on the way leaves the old one and no temporary file.
TEST_F(DorrinDll, ChangesAnExistingArchive) {
  const std::string photo =
      "Gr\xfc\xdf"
      "e.jpg";  // code page 1252
  const std::string photo_utf8 =
      "Gr\xc3\xbc\xc3\x9f"
      "e.jpg";
  Write(Src("c1.txt"), Words(40000, 11));
  Write(Src("c2.txt"), Words(30000, 12));
  Write(Src(photo), Noise(100000, 13));  // stored: read from its file by the container library
  fs::path zip = root_ / "changed.zip";
  ASSERT_EQ(Run(zip, {W(Src("c1.txt"))}), ZE_OK);

  opt_.fGrow = 1;
  ASSERT_EQ(Run(zip, {W(Src("c2.txt")), W(Src(photo))}), ZE_OK);
  opt_.fGrow = 0;

  // Update: c1 is newer than its entry and replaced; c2's new bytes keep
  // its old time, so its entry stays; c3 is added.
  auto c2_time = fs::last_write_time(root_ / "src" / "c2.txt");
  Write(Src("c1.txt"), Words(50000, 14));
  fs::last_write_time(root_ / "src" / "c1.txt", c2_time + std::chrono::hours(1));
  std::string c2_entry = Read(root_ / "src" / "c2.txt");
  Write(Src("c2.txt"), Words(30000, 15));
  fs::last_write_time(root_ / "src" / "c2.txt", c2_time);
  Write(Src("c3.txt"), Words(20000, 16));
  opt_.fUpdate = 1;
  rec.printed.clear();
  ASSERT_EQ(Run(zip, {W(Src("c1.txt")), W(Src("c2.txt")), W(Src("c3.txt"))}), ZE_OK);
  opt_.fUpdate = 0;
  ASSERT_EQ(rec.printed.size(), 2u);
  EXPECT_TRUE(rec.printed[0].starts_with("updating: c1.txt ")) << rec.printed[0];
  Write(Src("c2-entry.txt"), c2_entry);

  // Freshen adds nothing new; delete takes c3 out again.
  Write(Src("c4.txt"), "not added");
  opt_.fFreshen = 1;
  ASSERT_EQ(Run(zip, {W(Src("c4.txt"))}), ZE_OK);
  opt_.fFreshen = 0;
  opt_.fDeleteEntries = 1;
  ASSERT_EQ(Run(zip, {"c3.txt"}), ZE_OK);
  opt_.fDeleteEntries = 0;

  // A stop while the archive is being changed.
  std::string before = Read(zip);
  opt_.fGrow = 1;
  rec.serviced.clear();
  rec.stop_at_service = 0;
  EXPECT_EQ(Run(zip, {W(Src("c4.txt"))}), ZE_ABORT);
  EXPECT_TRUE(Read(zip) == before) << "after a stop";
  rec.stop_at_service = -1;

  // Encrypted entries added to an encrypted archive.
  opt_.fEncrypt = 1;
  opt_.fGrow = 0;
  ASSERT_EQ(Run(root_ / "locked-grown.zip", {W(Src("c1.txt"))}), ZE_OK);
  opt_.fGrow = 1;
  ASSERT_EQ(Run(root_ / "locked-grown.zip", {W(Src(photo))}), ZE_OK);

  Expect("changed.zip", "c1.txt", "src/c1.txt", "", 8);
  Expect("changed.zip", "c2.txt", "src/c2-entry.txt", "", 8);
  Expect("changed.zip", photo_utf8, "src/" + photo_utf8, "", 0);
  Expect("locked-grown.zip", "c1.txt", "src/c1.txt", "secret", 8);
  Expect("locked-grown.zip", photo_utf8, "src/" + photo_utf8, "secret", 0);
  for (const std::string& name : Listing())
    EXPECT_TRUE(name == "src" || name == "manifest.txt" || name.ends_with(".zip")) << name;
}

}  // namespace
