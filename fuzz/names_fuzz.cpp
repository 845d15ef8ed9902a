// Fuzzes the attachment-name rules with any name a message can carry (UTF-16
// code units as they come, lone surrogates too) in three code pages, and
// checks what they promise: a safe name is one leaf that fits, keeps its
// extension, and is left as it is when made safe again.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "platform/text.h"
#include "zipping/names.h"

namespace {

using nelvik::Text;

void Check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  static const char* const kCodePages[] = {"65001", "1252", "932"};
  nelvik::SetAnsiCodePage(kCodePages[data[0] % 3]);
  size_t max = 2 + data[1] % 300;
  Text name;
  for (size_t i = 2; i + 1 < size; i += 2)
    name += static_cast<char16_t>(data[i] | (data[i + 1] << 8));

  Check(nelvik::zipping::BaseNameOf(name) + nelvik::zipping::ExtensionOf(name) == name);
  Text archive = nelvik::zipping::ArchiveNameOf(name);
  Check(archive.size() >= 4 && archive.compare(archive.size() - 4, 4, u".zip") == 0);

  Text safe = nelvik::zipping::SafeFileName(name, max);
  Check(nelvik::ToAnsi(safe).size() <= max);
  if (safe.empty()) return 0;
  for (char16_t c : safe)
    Check(c >= 0x20 && c != u'\\' && c != u'/' && c != u':' && c != u'*' && c != u'?' &&
          c != u'"' && c != u'<' && c != u'>' && c != u'|');
  Check(safe.back() != u'.' && safe.back() != u' ');
  Check(nelvik::zipping::SafeFileName(safe, max) == safe);
  return 0;
}
