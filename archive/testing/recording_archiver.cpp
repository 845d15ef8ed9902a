/*
 * Fills one shared recording from the three exported entries, which a test reads through Get().
 * ZpSetOptions and ZpArchive finish copying their arguments before they run the test's script, so
 * a script finds its own call already recorded. The callbacks ZpInit stores are what ZpArchive
 * hands its script, so a script that calls them needs ZpInit to have run since the last Reset().
 */
#include "archive/testing/recording_archiver.h"

#ifdef _WIN32
// clang-format off
#include <direct.h>
#include <windows.h>
// clang-format on
#define getcwd _getcwd
#else
#include <dlfcn.h>
#include <unistd.h>
#endif

namespace recording {
namespace {

Recording g_recording;
std::function<void(ZPOPT*)> g_on_set_options;
std::function<int32_t(const UserCallbacks&)> g_on_archive;

OptText Copy(const char* p) {
  return p ? OptText(p) : std::nullopt;
}

}  // namespace

Recording& Get() {
  return g_recording;
}

void Reset() {
  g_recording = Recording{};
  g_on_set_options = nullptr;
  g_on_archive = nullptr;
}

void OnSetOptions(std::function<void(ZPOPT*)> edit) {
  g_on_set_options = std::move(edit);
}
void OnArchive(std::function<int32_t(const UserCallbacks&)> script) {
  g_on_archive = std::move(script);
}

std::string Path() {
#ifdef _WIN32
  HMODULE self = nullptr;
  char name[MAX_PATH + 1];
  if (!::GetModuleHandleExA(
          GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
          reinterpret_cast<const char*>(&Path), &self))
    return {};
  DWORD n = ::GetModuleFileNameA(self, name, sizeof name);
  // A full buffer means the path was cut: a result of MAX_PATH + 1 gives an empty string, not a
  // wrong path.
  return n > 0 && n < sizeof name ? std::string(name, n) : std::string();
#else
  Dl_info info{};
  if (dladdr(reinterpret_cast<const void*>(&Path), &info) == 0 || !info.dli_fname) return {};
  return info.dli_fname;
#endif
}

}  // namespace recording

using recording::g_recording;

extern "C" {

int32_t ZIPAPI ZpInit(UserCallbacks* callbacks) {
  ++g_recording.init_calls;
  // A null argument leaves the callbacks of an earlier call in place.
  if (callbacks) g_recording.callbacks = *callbacks;
  return 1;
}

int32_t ZIPAPI ZpSetOptions(ZPOPT* options) {
  ++g_recording.set_options_calls;
  if (!options) return 0;
  g_recording.options = *options;
  g_recording.date = recording::Copy(options->Date);
  g_recording.root_dir = recording::Copy(options->szRootDir);
  g_recording.temp_dir = recording::Copy(options->szTempDir);
  // The caller's texts may be gone after this call, so only the copies above are kept.
  g_recording.options.Date = g_recording.options.szRootDir = g_recording.options.szTempDir =
      nullptr;
  // The script edits the caller's record; the recording keeps the values as they came in.
  if (recording::g_on_set_options) recording::g_on_set_options(options);
  return 1;
}

int32_t ZIPAPI ZpArchive(int32_t count, const char* zip_name, ZipNameList* names) {
  ++g_recording.archive_calls;
  g_recording.count = count;
  g_recording.zip_name = recording::Copy(zip_name);
  g_recording.names.clear();
  if (names)
    for (char* n : names->names) g_recording.names.push_back(recording::Copy(n));
  // Null entries stay as nullopt, so positions match the caller's list.
  char cwd[4096];
  g_recording.cwd = getcwd(cwd, sizeof cwd) ? cwd : "";
  return recording::g_on_archive ? recording::g_on_archive(g_recording.callbacks) : ZE_OK;
}

}  // extern "C"
