#include "archive/mzip.h"

#include <algorithm>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "platform/error.h"
#include "platform/files.h"
#include "platform/library.h"
#include "platform/thread_state.h"

namespace nelvik::archive::mZip {
namespace {

struct ModuleState {
  win::ComPtr<cZip> job;
  VARIANT_BOOL bPasswordCancelled = win::VARIANT_FALSE;
};
ModuleState& State() {
  return ThreadState<ModuleState>();
}

// ---- binding -------------------------------------------------------------

constexpr const char* kLibraryName = "Dorrin.dll";

using ZpInitFn = int32_t(ZIPAPI*)(UserCallbacks*);
using ZpSetOptionsFn = int32_t(ZIPAPI*)(ZPOPT*);
using ZpArchiveFn = int32_t(ZIPAPI*)(int32_t, const char*, ZipNameList*);

enum Entry { kZpInit, kZpSetOptions, kZpArchive, kEntryCount };
constexpr const char* kEntryNames[kEntryCount] = {"ZpInit", "ZpSetOptions", "ZpArchive"};

// Process-wide, like the loader's own table: once found, kept until exit.
std::mutex g_bind_mutex;
win::HMODULE g_library = nullptr;
win::FARPROC g_entries[kEntryCount] = {};

template <class Fn>
Fn Bind(Entry which) {
  std::lock_guard lock(g_bind_mutex);
  if (!g_entries[which]) {
    if (!g_library) {
      g_library = win::LoadLibraryA(kLibraryName);
      if (!g_library)
#ifdef _WIN32
        Raise(kErrLibraryNotLoaded,
              u"Error in loading DLL: Dorrin.dll (looked for beside the add-in library "
              u"Nelvik.dll, or beside the program; system error " +
                  FromAnsi(std::to_string(win::GetLastError())) + u")");
#else
        Raise(kErrLibraryNotLoaded,
              u"Error in loading DLL: Dorrin.dll (libDorrin.so beside the program or the "
              u"platform library, or where NELVIK_ARCHIVER points)");
#endif
    }
    g_entries[which] = win::GetProcAddress(g_library, kEntryNames[which]);
    if (!g_entries[which])
      Raise(kErrEntryPointMissing,
            u"Can't find DLL entry point " + FromAnsi(kEntryNames[which]) + u" in Dorrin.dll");
  }
  return reinterpret_cast<Fn>(g_entries[which]);
}

// ---- records -------------------------------------------------------------

// An ANSI copy of the job's options: the record with its texts pointing into
// strings owned here.
class AnsiOptions {
 public:
  explicit AnsiOptions(const ZipOptions& o) : record_(o.record) {
    record_.Date = Convert(o.Date, date_);
    record_.szRootDir = Convert(o.szRootDir, root_dir_);
    record_.szTempDir = Convert(o.szTempDir, temp_dir_);
  }
  ZPOPT* get() { return &record_; }

  // Takes the record, as the library left it, back into `o`.
  void TakeBack(ZipOptions& o) const {
    o.record = record_;
    o.Date = Back(record_.Date);
    o.szRootDir = Back(record_.szRootDir);
    o.szTempDir = Back(record_.szTempDir);
    o.record.Date = o.record.szRootDir = o.record.szTempDir = nullptr;
  }

 private:
  static char* Convert(const std::optional<Text>& t, std::string& store) {
    if (!t) return nullptr;
    store = ToAnsi(*t);
    return store.data();
  }
  static std::optional<Text> Back(const char* p) {
    if (!p) return std::nullopt;
    return FromAnsi(p);
  }

  ZPOPT record_;
  std::string date_, root_dir_, temp_dir_;
};

cZip& Job() {
  if (!State().job) Raise(91, u"Object variable or With block variable not set");
  return *State().job;
}

constexpr int32_t kMessageLimit = 32000;

// The shared message intake; false when the size is outside the bounds.
bool InBounds(int32_t size) {
  return size > 1 && size < kMessageLimit;
}

Text TakeMessage(const char* address, int32_t size) {
  if (!address) Raise(kErrInvalidArgument);
  std::string bytes(static_cast<size_t>(size) + 1, '\0');
  std::memcpy(bytes.data(), address, static_cast<size_t>(size));
  Text text = FromAnsi(bytes);
  text.resize(text.find(u'\0'));
  return text;
}

}  // namespace

cZip* CurrentJob() {
  return State().job.get();
}
VARIANT_BOOL PasswordCancelled() {
  return State().bPasswordCancelled;
}

void ReplaceSlashes(Text& text) {
  std::replace(text.begin(), text.end(), u'/', u'\\');
}

namespace {
// The C run time's error texts that hold a "/", as the library quotes them.
const std::vector<Text>& SlashedErrorTexts() {
  static const std::vector<Text> texts = [] {
    std::vector<Text> out;
    for (int e = 1; e < 256; ++e) {
      std::string s = std::strerror(e);
      if (s.find('/') != std::string::npos && !s.starts_with("Unknown error"))
        out.push_back(FromAnsi(s));
    }
    return out;
  }();
  return texts;
}
}  // namespace

void ReplaceSlashesInMessage(Text& text) {
  std::vector<bool> kept(text.size());
  for (const Text& words : SlashedErrorTexts())
    for (size_t at = text.find(words); at != Text::npos; at = text.find(words, at + 1))
      std::fill(kept.begin() + static_cast<std::ptrdiff_t>(at),
                kept.begin() + static_cast<std::ptrdiff_t>(at + words.size()), true);
  for (size_t i = 0; i < text.size(); ++i)
    if (text[i] == u'/' && !kept[i]) text[i] = u'\\';
}

int32_t RunArchiver(cZip& job, ZipOptions& options, const std::vector<Text>& specs, int32_t count) {
  State().bPasswordCancelled = win::VARIANT_FALSE;
  State().job = win::ComPtr<cZip>(&job);

  Text base = options.szRootDir.value_or(Text());
  if (base.find_first_not_of(u' ') != Text::npos) {
    std::string ansi = ToAnsi(base);
    if (!win::SetCurrentDirectoryA(ansi.c_str())) {
      win::DWORD e = win::GetLastError();
      bool missing = e == win::ERROR_PATH_NOT_FOUND || e == win::ERROR_FILE_NOT_FOUND;
      Raise(missing ? 76 : kErrPathFileAccess,
            (missing ? u"Path not found: " : u"Path/File access error: ") + base);
    }
  }

  // Lives until the run ends, in case the library keeps the address.
  UserCallbacks callbacks{&PrintCallback, &PasswordCallback, &CommentCallback, &ServiceCallback};
  Bind<ZpInitFn>(kZpInit)(&callbacks);

  {
    AnsiOptions copy(options);
    Bind<ZpSetOptionsFn>(kZpSetOptions)(copy.get());
    copy.TakeBack(options);
  }

  if (count < 0 || count > ZIP_NAME_LIST_ENTRIES - 2 || static_cast<size_t>(count) > specs.size())
    Raise(kErrSubscript);
  std::vector<std::string> ansi_specs;
  ansi_specs.reserve(static_cast<size_t>(count));
  ZipNameList names{};
  for (int32_t i = 0; i < count; ++i) {
    ansi_specs.push_back(ToAnsi(specs[static_cast<size_t>(i)]));
    names.names[i] = ansi_specs.back().data();
  }
  char empty[1] = {'\0'};
  names.names[count + 1] = empty;

  std::optional<std::string> zip_name;
  if (job.zip_file()) zip_name = ToAnsi(*job.zip_file());
  auto archive = Bind<ZpArchiveFn>(kZpArchive);
  return archive(count, zip_name ? zip_name->c_str() : nullptr, &names);
}

int32_t ZIPAPI PrintCallback(const char* message, int32_t size) noexcept {
  if (!InBounds(size)) return 0;
  Text text;
  IgnoreErrors([&] { text = TakeMessage(message, size); });
  IgnoreErrors([&] { ReplaceSlashesInMessage(text); });
  IgnoreErrors([&] { Job().RaiseProgress(1, text); });
  return 0;
}

int32_t ZIPAPI ServiceCallback(const char* text, int32_t size) noexcept {
  if (!InBounds(size)) return 0;
  Text message;
  IgnoreErrors([&] { message = TakeMessage(text, size); });
  VARIANT_BOOL cancel = win::VARIANT_FALSE;
  // A failed event leaves bCancel False, whatever the listener did to it.
  IgnoreErrors([&] {
    VARIANT_BOOL answer = win::VARIANT_FALSE;
    Job().RaiseCancel(message, &answer);
    cancel = answer;
  });
  return cancel != 0 ? 1 : 0;
}

int32_t ZIPAPI PasswordCallback(char* buffer, int32_t size, const char*, const char*) noexcept {
  if (State().bPasswordCancelled != 0) return 1;
  Text password;
  VARIANT_BOOL cancel = win::VARIANT_FALSE;
  // A failed event leaves the password empty, so the request is declined.
  IgnoreErrors([&] {
    Text answer;
    VARIANT_BOOL declined = win::VARIANT_FALSE;
    Job().RaisePasswordRequest(&answer, &declined);
    password = std::move(answer);
    cancel = declined;
  });
  IgnoreErrors([&] { password = TrimSpaces(password); });
  if (password.empty() || cancel != 0) {
    State().bPasswordCancelled = win::VARIANT_TRUE;
    return 1;
  }
  // At most 254 bytes and no NUL: the library hands over a zero-filled
  // buffer of at least 256 bytes, so the password stays terminated. A longer
  // password (or one that does not fit a smaller buffer than promised) is
  // declined whole: cut, it would make an archive that does not open with the
  // password the user gave.
  bool written = false;
  IgnoreErrors([&] {
    if (!buffer) Raise(kErrInvalidArgument);
    std::string ansi = ToAnsi(password);
    size_t room = std::min<size_t>(kMaxPasswordBytes, size > 0 ? static_cast<size_t>(size) - 1 : 0);
    if (ansi.size() > room) return;
    std::memcpy(buffer, ansi.data(), ansi.size());
    written = true;
  });
  if (!written) {
    State().bPasswordCancelled = win::VARIANT_TRUE;
    return 1;
  }
  return 0;
}

ZPCOMMENT ZIPAPI CommentCallback(char* buffer) noexcept {
  ZPCOMMENT comment{};
  IgnoreErrors([&] {
    if (!buffer) Raise(kErrInvalidArgument);
    buffer[0] = '\0';
    std::memcpy(comment.text, buffer, sizeof comment.text);
  });
  return comment;
}

}  // namespace nelvik::archive::mZip
