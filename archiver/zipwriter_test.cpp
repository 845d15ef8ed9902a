// The writer's last step: what it renames over, looked at where it renames.
#include "archiver/zipwriter.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include "archiver/sysio.h"

#include <zlib.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>

namespace nelvik::archiver {
namespace {

namespace fs = std::filesystem;

class ZipWriterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/nelvik-zipwriter-XXXXXX";
    ASSERT_NE(nullptr, ::mkdtemp(tmpl));
    dir_ = tmpl;
  }
  void TearDown() override { fs::remove_all(dir_); }
  size_t Files() const {
    return static_cast<size_t>(std::distance(fs::directory_iterator(dir_), {}));
  }
  fs::path dir_;
};

// Whatever is at the final name when the writer commits, not when it began,
// decides: something put there meanwhile that is not a regular file stays,
// the commit fails and the writer's file goes.
TEST_F(ZipWriterTest, CommitReplacesOnlyARegularFileOrNothing) {
  struct Case {
    const char* name;
    void (*put)(const fs::path&);  // what appears at the final name while writing
    bool committed;
  };
  const Case cases[] = {
      {"nothing", [](const fs::path&) {}, true},
      {"regular file",
       [](const fs::path& p) {
         std::ofstream(p) << "old";
         fs::permissions(p, fs::perms::owner_read | fs::perms::owner_write);
       },
       true},
      {"fifo", [](const fs::path& p) { ASSERT_EQ(0, ::mkfifo(p.c_str(), 0600)); }, false},
      {"folder", [](const fs::path& p) { fs::create_directory(p); }, false},
      {"symbolic link", [](const fs::path& p) { fs::create_symlink("elsewhere", p); }, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::path final = dir_ / (std::string(c.name) + ".zip");
    {
      ZipWriter writer(final.string());
      writer.AddFolder(EntryMeta{"d/", 0, 040755});
      c.put(final);
      struct stat before {};
      bool existed = ::lstat(final.c_str(), &before) == 0;
      if (c.committed) {
        writer.Commit();
        struct stat after {};
        ASSERT_EQ(0, ::lstat(final.c_str(), &after));
        EXPECT_TRUE(S_ISREG(after.st_mode));
        EXPECT_GT(fs::file_size(final), 22u);  // the archive, not the old bytes
        if (existed) {
          EXPECT_EQ(before.st_mode, after.st_mode);  // a private file stays private
        }
      } else {
        EXPECT_THROW(writer.Commit(), NotAFileError);
        struct stat after {};
        ASSERT_EQ(0, ::lstat(final.c_str(), &after));
        ASSERT_TRUE(existed);
        EXPECT_EQ(before.st_ino, after.st_ino);
        EXPECT_EQ(before.st_mode, after.st_mode);
      }
    }
    fs::remove_all(final);
    EXPECT_EQ(0u, Files()) << "the writer's file is left";
  }
}

// Leftovers of killed writers go whichever archive of the folder comes
// next, also when several archives are made into one folder in a row; a
// file still held is kept until its holder lets go.
TEST_F(ZipWriterTest, AbandonedTempsGoForEachArchiveOfAFolderInARow) {
  auto make = [&](const char* name) {
    fs::path p = dir_ / name;
    std::ofstream(p) << "left";
    struct timespec old[2] = {{1000000000, 0}, {1000000000, 0}};
    EXPECT_EQ(0, ::utimensat(AT_FDCWD, p.c_str(), old, 0));
    return p;
  };
  fs::path a = make("a.zip.0000000a"), b = make("b.zip.0000000b"), held = make("b.zip.0000000c");
  int fd = ::open(held.c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(nelvik::HoldWhileOpen(fd));

  EXPECT_EQ(1, RemoveAbandonedTemps((dir_ / "a.zip").string()));
  EXPECT_FALSE(fs::exists(a));
  EXPECT_TRUE(fs::exists(b)) << "another archive's";
  EXPECT_EQ(1, RemoveAbandonedTemps((dir_ / "b.zip").string()));
  EXPECT_FALSE(fs::exists(b));
  EXPECT_TRUE(fs::exists(held)) << "its holder lives";
  ::close(fd);
  EXPECT_EQ(1, RemoveAbandonedTemps((dir_ / "b.zip").string()));
  EXPECT_FALSE(fs::exists(held));
  fs::path fresh = dir_ / "b.zip.0000000d";
  std::ofstream(fresh) << "a writer's own";
  EXPECT_EQ(0, RemoveAbandonedTemps((dir_ / "b.zip").string()));
  EXPECT_TRUE(fs::exists(fresh));
}


// A view of a file cut short beneath it reads zeros where the file lost its
// bytes and says so; bus errors that are not a view's still reach the
// handler the process had, and that handler is back once no view lives.
int host_calls = 0;
void HostHandler(int, siginfo_t* info, void*) {
  ++host_calls;
  if (info->si_code > 0) {  // a fault of the host's own: it mends it itself
    auto page = reinterpret_cast<uintptr_t>(info->si_addr) & ~uintptr_t(::sysconf(_SC_PAGESIZE) - 1);
    ::mmap(reinterpret_cast<void*>(page), 1, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, -1, 0);
  }
}

TEST_F(ZipWriterTest, AViewOfAFileCutShortReadsZerosAndLeavesOtherFaultsToTheHost) {
  struct sigaction host = {}, before = {}, now = {};
  host.sa_sigaction = HostHandler;
  host.sa_flags = SA_SIGINFO;
  ASSERT_EQ(::sigaction(SIGBUS, &host, &before), 0);
  host_calls = 0;
  const size_t page = static_cast<size_t>(::sysconf(_SC_PAGESIZE)), size = 64 * page;
  auto make = [&](const char* name) {
    int fd = ::open((dir_ / name).c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
    std::vector<uint8_t> bytes(size, 0x5A);
    EXPECT_EQ(::write(fd, bytes.data(), size), ssize_t(size));
    return fd;
  };
  int viewed = make("viewed"), other = make("other");
  {
    // Not page-aligned, as entries in an archive are not.
    auto view = sys::FileView::Open(viewed, 100, size - 100);
    ASSERT_TRUE(view);
    EXPECT_EQ(view->data()[0], 0x5A);
    ASSERT_EQ(::ftruncate(viewed, 10 * page), 0);
    volatile const uint8_t* p = view->data();
    uint64_t sum = 0;
    for (size_t i = 0; i < view->size(); ++i) sum += p[i];
    EXPECT_EQ(sum, 0x5Au * (10 * page - 100));
    EXPECT_TRUE(view->cut_short());
    EXPECT_EQ(host_calls, 0);

    // A fault in a mapping of the host's, and a bus error sent, while the view lives.
    auto* mapped = static_cast<volatile uint8_t*>(::mmap(nullptr, size, PROT_READ, MAP_SHARED, other, 0));
    ASSERT_NE(mapped, MAP_FAILED);
    ASSERT_EQ(::ftruncate(other, 0), 0);
    EXPECT_EQ(mapped[0], 0);
    EXPECT_EQ(host_calls, 1);
    ::raise(SIGBUS);
    EXPECT_EQ(host_calls, 2);
    ::munmap(const_cast<uint8_t*>(mapped), size);
  }
  ASSERT_EQ(::sigaction(SIGBUS, &before, &now), 0);
  EXPECT_TRUE((now.sa_flags & SA_SIGINFO) && now.sa_sigaction == HostHandler);
  ::close(viewed);
  ::close(other);
}

// A deflated entry written as it is made gets its CRC and sizes filled in
// afterwards (also in a header with room for 64-bit sizes), and one taken back
// leaves nothing, whether its bytes were still buffered or already on disk:
// other tools see exactly the entries kept, whole.
TEST_F(ZipWriterTest, EntriesWrittenAsMadeAreFilledInOrTakenBackWhole) {
  std::string text;
  for (int i = 0; text.size() < (3u << 20); ++i) text += "line " + std::to_string(i * 7919) + "\n";
  std::string packed(compressBound(text.size()), '\0');
  {
    z_stream z{};
    ASSERT_EQ(deflateInit2(&z, 6, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY), Z_OK);
    z.next_in = reinterpret_cast<Bytef*>(text.data());
    z.avail_in = static_cast<uInt>(text.size());
    z.next_out = reinterpret_cast<Bytef*>(packed.data());
    z.avail_out = static_cast<uInt>(packed.size());
    ASSERT_EQ(deflate(&z, Z_FINISH), Z_STREAM_END);
    packed.resize(z.total_out);
    deflateEnd(&z);
  }
  const uint32_t crc = static_cast<uint32_t>(
      crc32(0, reinterpret_cast<const Bytef*>(text.data()), static_cast<uInt>(text.size())));
  std::mt19937 g(4);
  std::string junk(5u << 20, '\0');  // past the writer's buffer: on disk before it is taken back
  for (char& c : junk) c = static_cast<char>(g());
  struct Case {
    const char* name;
    uint64_t size_hint;
    size_t junk;
  } cases[] = {{"small, buffered", text.size(), 1000},
               {"on disk", text.size(), junk.size()},
               {"64-bit header", 3ull << 30, junk.size()}};
  auto read = [](const fs::path& p) {
    std::ifstream f(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(f), {});
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto write = [&](const fs::path& zip, bool take_back) {
      ZipWriter writer(zip.string());
      writer.AddFolder(EntryMeta{"d/", 0, 040755});
      if (take_back) {
        writer.BeginDeflated(EntryMeta{"gone.bin", 0, 0100644}, c.size_hint);
        writer.AppendData(reinterpret_cast<const uint8_t*>(junk.data()), c.junk);
        writer.TakeBackEntry();
      }
      writer.BeginDeflated(EntryMeta{"d/text.txt", 0, 0100644}, c.size_hint);
      for (size_t at = 0; at < packed.size(); at += 100000)
        writer.AppendData(reinterpret_cast<const uint8_t*>(packed.data()) + at,
                          std::min<size_t>(100000, packed.size() - at));
      writer.EndDeflated(crc, text.size(), packed.size());
      writer.Commit();
    };
    fs::path zip = dir_ / "a.zip", plain = dir_ / "plain.zip";
    write(zip, true);
    write(plain, false);
    EXPECT_TRUE(read(zip) == read(plain)) << "the entry taken back left something behind";
    std::string check = "python3 -c \"import zipfile,sys; z=zipfile.ZipFile(sys.argv[1]); "
                        "assert z.read('d/text.txt') == open(sys.argv[2], 'rb').read(); "
                        "print(' '.join(z.namelist()))\" " +
                        zip.string() + " " + (dir_ / "text").string() + " && unzip -tqq " +
                        zip.string() + " >/dev/null";
    std::ofstream(dir_ / "text", std::ios::binary) << text;
    FILE* p = popen(check.c_str(), "r");
    ASSERT_NE(p, nullptr);
    char line[256] = {};
    if (!fgets(line, sizeof line, p)) line[0] = 0;
    EXPECT_EQ(pclose(p), 0);
    EXPECT_STREQ(line, "d/ d/text.txt\n");
    fs::remove(zip);
    fs::remove(plain);
  }
}

}  // namespace
}  // namespace nelvik::archiver
