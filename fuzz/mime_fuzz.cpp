// Fuzzes the MIME reading: any bytes as a message a relay hands over, read
// as the client opens a message (parts, names, encodings, attachments saved
// to files), then written back both ways the filter writes it.
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "fuzz/fuzz_support.h"
#include "platform/error.h"
#include "simhost/mime_message.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static nelvik::fuzz::Scratch scratch("mime");
  std::string message = scratch.Write("in.eml", data, size);
  std::string parts = scratch.Folder("parts");
  try {
    auto m = nelvik::simhost::ReadMimeMessage(message, parts);
    (void)m->to(), (void)m->subject(), (void)m->body(), (void)m->sealed();
    (void)m->no_zip_header(), (void)m->notes();
    for (const auto& a : m->attachments())
      if (std::filesystem::file_size(a.file) != a.size) std::abort();
    int out = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    m->WriteUnchanged(out);
    m->Write(out, {});  // every attachment taken away, as when each is zipped
    ::close(out);
  } catch (const nelvik::RuntimeError&) {
    // Refused with a reason: what a message nobody can read must get.
  }
  return 0;
}
