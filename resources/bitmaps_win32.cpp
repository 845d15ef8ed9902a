// The button bitmaps on Windows: the BITMAP resources of the module this code
// is linked into (nelvik.rc). A BITMAP resource is the file without its
// 14-byte file header; the header is put back in front, once per bitmap.
#include <windows.h>

#include <cstring>
#include <map>
#include <mutex>
#include <vector>

#include "resources/bitmaps.h"
#include "resources/module_win32.h"

namespace nelvik::resources {
namespace {

void Put32(std::vector<uint8_t>& b, size_t at, uint32_t v) {
  std::memcpy(b.data() + at, &v, 4);
}

// The resource as a whole .bmp file; empty when there is none.
std::vector<uint8_t> BitmapFile(int id) {
  HMODULE module = ResourceModule();
  HRSRC found = FindResourceW(module, MAKEINTRESOURCEW(id), MAKEINTRESOURCEW(2));  // RT_BITMAP
  if (!found) return {};
  HGLOBAL loaded = LoadResource(module, found);
  DWORD size = SizeofResource(module, found);
  auto* dib = static_cast<const uint8_t*>(loaded ? LockResource(loaded) : nullptr);
  if (!dib || size < 4) return {};
  uint32_t header_size;
  std::memcpy(&header_size, dib, 4);
  // The palette, if any, sits between the info header and the pixels.
  uint32_t palette = 0;
  if (header_size >= 40 && size >= 40) {
    uint16_t bit_count;
    uint32_t used;
    std::memcpy(&bit_count, dib + 14, 2);
    std::memcpy(&used, dib + 32, 4);
    palette = 4 * (used ? used : bit_count <= 8 ? 1u << bit_count : 0u);
  }
  constexpr size_t kFileHeader = 14;
  std::vector<uint8_t> file(kFileHeader + size);
  file[0] = 'B';
  file[1] = 'M';
  Put32(file, 2, static_cast<uint32_t>(file.size()));
  Put32(file, 10, static_cast<uint32_t>(kFileHeader + header_size + palette));
  std::memcpy(file.data() + kFileHeader, dib, size);
  return file;
}

}  // namespace

std::span<const uint8_t> FindBitmap(int id) {
  static std::mutex mutex;
  static std::map<int, std::vector<uint8_t>> files;  // kept for the library's life
  std::lock_guard lock(mutex);
  auto it = files.find(id);
  if (it == files.end()) it = files.emplace(id, BitmapFile(id)).first;
  return it->second;
}

}  // namespace nelvik::resources
