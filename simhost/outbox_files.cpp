// Delivery where the MIME module is not built (Windows): a sent message is
// written as a folder of files, <outbox>/sent-<n>/, holding each attachment
// as sent (NN.bin, numbered from 1 in the order they were sent) and
// manifest.txt: "To", "Subject" and one "attachment" line per file, as
// tab-separated UTF-8 (tabs and line ends in a text become blanks). Names
// are never used as file names here, so no name decides where a file lands.
#include <cstdio>
#include <filesystem>
#include <fstream>

#include "platform/error.h"
#include "simhost/objects.h"
#include "simhost/outbox.h"

namespace nelvik::simhost {
namespace {

std::string Flat(const Text& text) {
  std::string s = ToUtf8(text);
  for (char& c : s)
    if (c == '\t' || c == '\r' || c == '\n') c = ' ';
  return s;
}

[[noreturn]] void CannotWrite(const std::string& where) {
  Raise(kErrPathFileAccess, u"Cannot write the sent message to '" + FromUtf8(where) + u"'");
}

}  // namespace

win::FARPROC MimeModuleEntry(const char*) {
  Raise(kErrLibraryNotLoaded, u"Messages are not written as MIME on this platform");
}

std::string WriteToOutbox(const std::string& outbox_dir, const OutgoingMessage& m) {
  // The first free number; a folder that exists is never reused.
  std::string dir;
  for (unsigned n = 1;; ++n) {
    dir = outbox_dir + "sent-" + std::to_string(n);
    std::error_code ec;
    if (std::filesystem::create_directory(dir, ec)) break;
    if (ec || n > 1000000) CannotWrite(outbox_dir);
  }
  dir += "/";
  std::ofstream manifest(dir + "manifest.txt", std::ios::binary);
  manifest << "To\t" << Flat(m.to) << "\nSubject\t" << Flat(m.subject) << "\n";
  unsigned index = 0;
  for (const AttachmentData& a : m.attachments) {
    char leaf[16];
    std::snprintf(leaf, sizeof leaf, "%02u.bin", ++index);
    if (a.file.empty()) {
      std::ofstream out(dir + leaf, std::ios::binary);
      out.write(a.bytes.data(), static_cast<std::streamsize>(a.bytes.size()));
      if (!out.flush()) CannotWrite(dir + leaf);
    } else {
      detail::CopyContent(a.file, dir + leaf, FromUtf8(dir + leaf));
    }
    manifest << "attachment\t" << leaf << "\t" << a.size() << "\t" << Flat(a.name) << "\n";
  }
  if (!manifest.flush()) CannotWrite(dir + "manifest.txt");
  return dir;
}

std::string WriteMessageToOutbox(const std::string& outbox_dir, const MimeMessage&,
                                 const std::vector<AttachmentData>&) {
  Raise(kErrLibraryNotLoaded, u"An opened message cannot be written back to '" +
                                  FromUtf8(outbox_dir) + u"' on this platform");
}

}  // namespace nelvik::simhost
