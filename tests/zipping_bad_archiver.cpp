// A test-only archiver library with the Zip DLL entry points that misbehaves
// on purpose, for the zipping pass's fault tests.
//
// $NELVIK_BAD_ARCHIVER = "<mode> <n>": the first n-1 runs since the variable
// last changed write a proper archive (each listed file under its leaf name,
// stored); run n and every later one do what <mode> says:
//   ok       keep writing proper archives
//   nothing  report success and write nothing
//   garbage  report success and write bytes that are no ZIP archive
//   fail     report an error (ZE_OPEN) and write nothing
//   rename   report success, writing the file under another entry name
//   extra    report success, writing the file and a second entry
//   short    report success, writing the entry with one byte missing
//   flip     report success, writing the entry with its first byte changed
//            (its CRC-32 that of the changed data)
//   full     report that the archive cannot be written for want of space,
//            through the print callback as the real library does, and fail
//   corrupt  report success, writing the entry whose CRC-32 is the file's
//            but whose first byte is changed in the archive afterwards
#include <zip.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "archiver/zipdll.h"
#include "platform/files.h"

namespace {

std::string g_setting;
int g_runs = 0;
DLLPRNT g_print = nullptr;

std::string ReadFile(const std::string& path, bool* ok) {
  std::ifstream f(path, std::ios::binary);
  *ok = static_cast<bool>(f);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

bool AddEntry(zip_t* z, const std::string& name, const std::string& data) {
  void* copy = std::malloc(data.size() + 1);
  std::memcpy(copy, data.data(), data.size());
  zip_source_t* src = zip_source_buffer(z, copy, data.size(), 1);
  zip_int64_t i = zip_file_add(z, name.c_str(), src, ZIP_FL_ENC_UTF_8 | ZIP_FL_OVERWRITE);
  if (i < 0) {
    zip_source_free(src);
    return false;
  }
  zip_set_file_compression(z, i, ZIP_CM_STORE, 0);
  return true;
}

// The first entry's data follows its 30-byte local header, name and extra field.
void FlipFirstDataByte(const std::string& zip_path) {
  std::fstream f(zip_path, std::ios::in | std::ios::out | std::ios::binary);
  unsigned char header[30] = {};
  f.read(reinterpret_cast<char*>(header), 30);
  std::streamoff at = 30 + (header[26] | header[27] << 8) + (header[28] | header[29] << 8);
  char byte = 0;
  f.seekg(at);
  if (!f.read(&byte, 1)) return;  // an empty entry has nothing to change
  byte = static_cast<char>(byte ^ 0x01);
  f.seekp(at);
  f.write(&byte, 1);
}

int32_t WriteArchive(const std::string& zip_path, const std::vector<std::string>& specs,
                     const std::string& mode) {
  int err = 0;
  zip_t* z = zip_open(zip_path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
  if (!z) return ZE_CREAT;
  for (const std::string& spec : specs) {
    std::string posix = win::ToPosixPath(spec);
    bool ok = false;
    std::string data = ReadFile(posix, &ok);
    if (!ok) {
      zip_discard(z);
      return ZE_OPEN;
    }
    std::string leaf = posix.substr(posix.rfind('/') + 1);
    if (mode == "rename") leaf = "renamed-" + leaf;
    if (mode == "short" && !data.empty()) data.pop_back();
    if (mode == "flip" && !data.empty()) data[0] = static_cast<char>(data[0] ^ 0x01);
    AddEntry(z, leaf, data);
    if (mode == "extra") AddEntry(z, "extra.txt", "more");
  }
  if (zip_close(z) != 0) return ZE_CREAT;
  if (mode == "corrupt") FlipFirstDataByte(zip_path);
  return ZE_OK;
}

}  // namespace

extern "C" {

__attribute__((visibility("default"))) int32_t ZpInit(USERCALLBACKS* callbacks) {
  g_print = callbacks ? callbacks->print : nullptr;
  return 1;
}
__attribute__((visibility("default"))) int32_t ZpSetOptions(ZPOPT*) {
  return 1;
}

__attribute__((visibility("default"))) int32_t ZpArchive(int32_t count, const char* zip_name,
                                                         ZIPNAMES* names) {
  const char* env = std::getenv("NELVIK_BAD_ARCHIVER");
  std::string setting = env ? env : "ok 1";
  if (setting != g_setting) {
    g_setting = setting;
    g_runs = 0;
  }
  std::istringstream in(setting);
  std::string mode;
  int from = 1;
  in >> mode >> from;
  if (++g_runs < from) mode = "ok";

  std::string zip_path = win::ToPosixPath(zip_name ? zip_name : "");
  std::vector<std::string> specs;
  for (int32_t i = 0; i < count && names && names->names[i]; ++i) specs.push_back(names->names[i]);

  if (mode == "nothing") return ZE_OK;
  if (mode == "fail") return ZE_OPEN;
  if (mode == "full") {
    std::string line = "zip error: could not write " + std::string(zip_name ? zip_name : "") +
                       ": No space left on device\n";
    if (g_print) g_print(line.c_str(), static_cast<int32_t>(line.size()));
    return ZE_CREAT;
  }
  if (mode == "garbage") {
    std::ofstream(zip_path, std::ios::binary) << std::string(3000, '\x5A');
    return ZE_OK;
  }
  return WriteArchive(zip_path, specs, mode);
}

}  // extern "C"
