// The archiver's positional I/O: threads sharing one descriptor each read and
// write their own part of a file, and a sequential write after positional
// ones goes on where the sequential ones left off.
#include "archiver/sysio.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

namespace fs = std::filesystem;
using namespace nelvik::archiver;

TEST(SysIo, ThreadsShareADescriptorAndTheSequentialPointerStays) {
  const fs::path path =
      fs::temp_directory_path() / ("sysio-test-" + std::to_string(sys::ProcessId()));
  int fd = ::open(path.string().c_str(), O_RDWR | O_CREAT | O_TRUNC | O_BINARY, 0600);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::write(fd, "head", 4), 4);

  constexpr int kThreads = 8;
  constexpr size_t kPart = 64u << 10;
  std::vector<std::thread> threads;
  std::vector<int> faults(kThreads, 0);
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      const std::string mine(kPart, static_cast<char>('a' + t));
      std::string back(kPart, '\0');
      const uint64_t at = 4 + t * kPart;
      for (int round = 0; round < 50; ++round) {
        if (sys::WriteAt(fd, mine.data(), kPart, at) != static_cast<int64_t>(kPart)) ++faults[t];
        if (sys::ReadAt(fd, back.data(), kPart, at) != static_cast<int64_t>(kPart) || back != mine)
          ++faults[t];
      }
    });
  }
  for (auto& t : threads) t.join();
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(faults[t], 0) << "thread " << t;

  // Where the sequential write left the file, not where a positional one did.
  ASSERT_EQ(::write(fd, "tail", 4), 4);
  char end[8];
  EXPECT_EQ(sys::ReadAt(fd, end, sizeof end, 4 + kThreads * kPart), 0) << "nothing past the end";
  std::string start(8, '\0');
  ASSERT_EQ(sys::ReadAt(fd, start.data(), 8, 0), 8);
  EXPECT_EQ(start, "headtail");
  ::close(fd);
  fs::remove(path);
}
