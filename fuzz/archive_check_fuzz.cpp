// Fuzzes the reader of the archive check: any bytes as the archive an
// archiver left, checked against the copy it should hold. Only a real
// archive of exactly that copy may pass.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "fuzz/fuzz_support.h"
#include "platform/files.h"
#include "zipping/archive_check.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static nelvik::fuzz::Scratch scratch("archive");
  static const std::string copy = [] {
    std::string text;
    for (int i = 0; i < 200; ++i) text += "line " + std::to_string(i) + " of the copy\n";
    return scratch.Write("copy.txt", reinterpret_cast<const uint8_t*>(text.data()), text.size());
  }();
  std::string zip = scratch.Write("B.zip", data, size);
  (void)nelvik::zipping::ArchiveHoldsCopy(nelvik::WindowsPathText(zip), u"copy.txt",
                                          nelvik::WindowsPathText(copy));
  return 0;
}
