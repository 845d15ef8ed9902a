// nelvik install / nelvik uninstall: the add-in's COM registration and the
// mail client's add-in entry (contract: install.h).
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "addin/typelib.h"
#include "cli/command.h"
#include "cli/install.h"
#ifdef _WIN32
#include "cli/installed_package.h"
#include "cli/user_classes.h"
#endif
#include "platform/com.h"
#include "platform/error.h"
#include "platform/files.h"
#include "platform/library.h"
#include "platform/registry.h"

namespace nelvik::cli {
namespace {

std::string Decimal(long long n) {
  return std::to_string(n);
}

std::string Hex(win::HRESULT hr) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "0x%08X", static_cast<unsigned>(hr));
  return buf;
}

[[noreturn]] void Fail(const std::string& what) {
  Raise(kErrPathFileAccess, FromUtf8(what));
}

// How a registry call failed, for a message: what is wrong with the store,
// or the code.
std::string RegistryFailure(win::LONG rc) {
  if (win::IsRegistryStoreError(rc)) return win::DescribeRegistryStoreError(rc);
  return "registry error " + Decimal(rc);
}

// A read that finds nothing is "not there"; a store that cannot be read is
// an error, never taken for an add-in that is not installed.
void ThrowIfStoreError(win::LONG rc) {
  if (win::IsRegistryStoreError(rc))
    Fail("cannot tell whether the add-in is installed: " + win::DescribeRegistryStoreError(rc));
}

std::string ClassKey() {
  return "CLSID\\" + win::GuidToString(addin::CLSID_Addin) + "\\InprocServer32";
}

std::string EntryKeyText() {
  return std::string("HKEY_CURRENT_USER\\") + kAddinEntryKey;
}

#ifdef _WIN32
std::string UserClassesPrefix() {
  return std::string(kUserClassesKey) + "\\";
}
std::string UserClassesText() {
  return std::string("HKEY_CURRENT_USER\\") + kUserClassesKey;
}
#endif

// A text value; on Windows read in UTF-16, as registration writes paths,
// and given in UTF-8 like every text of this file there. `view` may ask for
// a registry view (KEY_WOW64_32KEY, KEY_WOW64_64KEY).
std::optional<std::string> ReadText(win::HKEY root, const std::string& path, const char* name,
                                    win::REGSAM view = 0) {
  win::unique_hkey key;
  win::LONG rc = win::RegOpenKeyExA(root, path.c_str(), 0, win::KEY_READ | view, key.put());
  ThrowIfStoreError(rc);
  if (rc != win::ERROR_SUCCESS) return std::nullopt;
#ifdef _WIN32
  Text wide_name = FromUtf8(name);
  win::DWORD wtype = 0, wsize = 0;
  rc = win::RegQueryValueExW(key.get(), wide_name.c_str(), nullptr, &wtype, nullptr, &wsize);
  ThrowIfStoreError(rc);
  if (rc != win::ERROR_SUCCESS || wtype != win::REG_SZ) return std::nullopt;
  Text wide(wsize / sizeof(char16_t) + 1, u'\0');
  rc = win::RegQueryValueExW(key.get(), wide_name.c_str(), nullptr, &wtype,
                             reinterpret_cast<win::BYTE*>(wide.data()), &wsize);
  ThrowIfStoreError(rc);
  if (rc != win::ERROR_SUCCESS) return std::nullopt;
  wide.resize(wsize / sizeof(char16_t));
  while (!wide.empty() && wide.back() == u'\0') wide.pop_back();
  return ToUtf8(wide);
#else
  win::DWORD type = 0, size = 0;
  rc = win::RegQueryValueExA(key.get(), name, nullptr, &type, nullptr, &size);
  ThrowIfStoreError(rc);
  if (rc != win::ERROR_SUCCESS || type != win::REG_SZ) return std::nullopt;
  std::string data(size, '\0');
  rc = win::RegQueryValueExA(key.get(), name, nullptr, &type,
                             reinterpret_cast<win::BYTE*>(data.data()), &size);
  ThrowIfStoreError(rc);
  if (rc != win::ERROR_SUCCESS) return std::nullopt;
  data.resize(size);
  while (!data.empty() && data.back() == '\0') data.pop_back();
  return data;
#endif
}

std::optional<win::DWORD> ReadNumber(win::HKEY root, const std::string& path, const char* name) {
  win::unique_hkey key;
  win::LONG rc = win::RegOpenKeyExA(root, path.c_str(), 0, win::KEY_READ, key.put());
  ThrowIfStoreError(rc);
  if (rc != win::ERROR_SUCCESS) return std::nullopt;
  win::DWORD type = 0, value = 0, size = sizeof value;
  rc = win::RegQueryValueExA(key.get(), name, nullptr, &type, reinterpret_cast<win::BYTE*>(&value),
                             &size);
  ThrowIfStoreError(rc);
  if (rc != win::ERROR_SUCCESS || type != win::REG_DWORD || size != sizeof value)
    return std::nullopt;
  return value;
}

// On Windows the paths of this file are the system's, in UTF-8.
std::filesystem::path FilePath(const std::string& path) {
#ifdef _WIN32
  Text wide = FromUtf8(path);
  return std::filesystem::path(std::wstring(wide.begin(), wide.end()));
#else
  return path;
#endif
}

bool SameFile(const std::string& a, const std::string& b) {
  std::error_code ec;
  return std::filesystem::equivalent(FilePath(a), FilePath(b), ec);
}

// Where the library's registration writes: HKEY_CLASSES_ROOT, or (Windows)
// the user's own classes key, which needs no administrator.
enum class Scope { kClassesRoot, kUser };

// Loads the add-in library and runs one of its registration exports.
win::HRESULT RunRegistrationExport(const char* export_name, Scope scope) {
  std::string path = AddinLibraryPath();
#ifdef _WIN32
  win::unique_module lib(win::LoadLibraryW(FromUtf8(path).c_str()));
#else
  win::unique_module lib(win::LoadLibraryA(path.c_str()));
#endif
  if (!lib)
    Raise(kErrLibraryNotLoaded, FromUtf8("cannot load the add-in library " + path + " (error " +
                                         Decimal(win::GetLastError()) + ")"));
  auto fn =
      reinterpret_cast<win::PFN_DllRegisterServer>(win::GetProcAddress(lib.get(), export_name));
  if (!fn)
    Raise(kErrEntryPointMissing,
          FromUtf8("the add-in library " + path + " has no entry point " + export_name));
#ifdef _WIN32
  if (scope == Scope::kUser) {
    UserClassesRoot redirect;
    if (!redirect.ok())
      Fail("cannot use " + UserClassesText() + " (registry error " + Decimal(redirect.error()) +
           ")");
    return fn();
  }
#endif
  return fn();
}

void SetValue(win::HKEY key, const char* name, win::DWORD type, const void* data, size_t size) {
  win::LONG rc = win::RegSetValueExA(key, name, 0, type, static_cast<const win::BYTE*>(data),
                                     static_cast<win::DWORD>(size));
  if (rc != win::ERROR_SUCCESS)
    Fail("cannot write " + EntryKeyText() + "\\" + name + " (" + RegistryFailure(rc) + ")");
}

void SetText(win::HKEY key, const char* name, const std::string& text) {
  SetValue(key, name, win::REG_SZ, text.c_str(), text.size() + 1);
}

void WriteEntry() {
  win::unique_hkey key;
  win::LONG rc = win::RegCreateKeyExA(win::HKEY_CURRENT_USER, kAddinEntryKey, 0, nullptr,
                                      win::REG_OPTION_NON_VOLATILE, win::KEY_ALL_ACCESS, nullptr,
                                      key.put(), nullptr);
  if (rc != win::ERROR_SUCCESS)
    Fail("cannot create " + EntryKeyText() + " (" + RegistryFailure(rc) + ")");
  win::DWORD load = kLoadAtStartup;
  SetValue(key.get(), "LoadBehavior", win::REG_DWORD, &load, sizeof load);
  SetText(key.get(), "FriendlyName", kFriendlyName);
  SetText(key.get(), "Description", kDescription);
}

void Print(const std::vector<std::string>& lines) {
  for (const auto& line : lines) std::printf("%s\n", line.c_str());
}

void Setup(CLI::App& app, int& exit_code) {
  auto* install = app.add_subcommand(
      "install", "Register the add-in library and add it to the mail client (load at startup)");
  static bool per_user = false;
#ifdef _WIN32
  install->add_flag(
      "--per-user", per_user,
      "Register the add-in for this user only (HKEY_CURRENT_USER\\Software\\Classes); "
      "what a user who is not an administrator gets anyway");
#endif
  install->callback([&exit_code] {
    Print(InstallAddin(per_user));
    exit_code = 0;
  });
  auto* uninstall =
      app.add_subcommand("uninstall", "Remove the add-in from the mail client and unregister it");
  uninstall->callback([&exit_code] {
    Print(UninstallAddin());
    exit_code = 0;
  });
}

CommandRegistration registration(Setup);

}  // namespace

std::string AddinLibraryPath() {
#ifdef _WIN32
  // The loader's own name for the program, folders as it found them (as
  // the system has them, whatever the ANSI code page can say); the library
  // is loaded by this full path, never through the search path, where a
  // planted Nelvik.dll could be picked up.
  Text program = win::ModulePathOfW(reinterpret_cast<const void*>(&AddinLibraryPath));
  return ToUtf8(program.substr(0, program.find_last_of(u"\\/") + 1)) + "Nelvik.dll";
#else
  // The running program's own file, whatever name or PATH it was started by.
  std::error_code ec;
  std::filesystem::path program = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) program = win::ModulePathOf(reinterpret_cast<const void*>(&AddinLibraryPath));
  return (program.parent_path() / "libnelvik.so").string();
#endif
}

namespace {
// Whether the class below `root` + `prefix` resolves to this program's library.
bool ClassRegisteredIn(win::HKEY root, const std::string& prefix) {
  auto server = ReadText(root, prefix + ClassKey(), "");
  if (!server) return false;
  auto posix = win::PosixPathOf(*server);
  if (!posix || !SameFile(*posix, AddinLibraryPath())) return false;
  auto progid_clsid = ReadText(root, prefix + kAddinProgId + "\\CLSID", "");
  return progid_clsid == win::GuidToString(addin::CLSID_Addin);
}

// Whether any class registration of the add-in is there, below `root` + `prefix`.
bool ClassPresentIn(win::HKEY root, const std::string& prefix) {
  return ReadText(root, prefix + ClassKey(), "").has_value();
}
}  // namespace

#ifdef _WIN32
namespace {
// The other bitness, by name: 64-bit Windows keeps the classes of 32-bit and
// 64-bit servers apart, so both libraries may be registered side by side,
// each for the client of its bitness, sharing the add-in entry.
#ifdef _WIN64
constexpr char kOtherBits[] = "32-bit";
#else
constexpr char kOtherBits[] = "64-bit";
#endif

// The library the other bitness's view registers for the class, when that is
// a file there and not this program's library (in a registry of one view, as
// on 32-bit Windows, it is this program's class again, or another copy's).
std::optional<std::string> OtherBitnessLibrary() {
  for (auto [root, prefix] : {std::pair{win::HKEY_CLASSES_ROOT, std::string()},
                              std::pair{win::HKEY_CURRENT_USER, UserClassesPrefix()}}) {
    std::optional<std::string> server =
        ReadText(root, prefix + ClassKey(), "", win::kOtherBitnessView);
    if (!server) continue;
    std::error_code ec;
    if (!std::filesystem::is_regular_file(FilePath(*server), ec)) continue;
    if (!SameFile(*server, AddinLibraryPath())) return server;
  }
  return std::nullopt;
}
}  // namespace
#endif

InstallState QueryInstallState() {
  InstallState state;
  state.class_registered = ClassRegisteredIn(win::HKEY_CLASSES_ROOT, "");
#ifdef _WIN32
  // Windows shows a user's own classes in HKEY_CLASSES_ROOT; Wine does not.
  state.class_registered =
      state.class_registered || ClassRegisteredIn(win::HKEY_CURRENT_USER, UserClassesPrefix());
#endif
  win::unique_hkey entry;
  win::LONG rc =
      win::RegOpenKeyExA(win::HKEY_CURRENT_USER, kAddinEntryKey, 0, win::KEY_READ, entry.put());
  ThrowIfStoreError(rc);
  state.entry_present = rc == win::ERROR_SUCCESS;
  state.loads_at_startup =
      ReadNumber(win::HKEY_CURRENT_USER, kAddinEntryKey, "LoadBehavior") == kLoadAtStartup;
  return state;
}

namespace {
// Each install or uninstall runs as if it were alone: two at once would
// otherwise interleave (one removing keys the other is writing, or finding
// gone what it saw a moment before) and the slower would fail.
void HoldRegistration(win::RegistrySeriesLock& lock) {
  if (!lock.held()) Fail("the add-in's registration cannot be changed now: " + lock.problem());
}
}  // namespace

std::vector<std::string> InstallAddin(bool per_user) {
  win::RegistrySeriesLock lock;
  HoldRegistration(lock);
  InstallState before = QueryInstallState();
  std::vector<std::string> done;
  std::string library = AddinLibraryPath();
  win::ToWindowsPath(library);  // a clear error before any change
  std::string where;
  win::HRESULT hr = win::E_FAIL;
  if (!per_user) hr = RunRegistrationExport("DllRegisterServer", Scope::kClassesRoot);
#ifdef _WIN32
  // A user who is not an administrator cannot write HKEY_CLASSES_ROOT: the
  // same keys then go to the user's own classes (the library has put back
  // what its failed attempt changed).
  if (per_user || win::FAILED(hr)) {
    win::HRESULT machine_hr = hr;
    hr = RunRegistrationExport("DllRegisterServer", Scope::kUser);
    where = " for this user only (" + UserClassesText() + ")";
    if (win::FAILED(hr) && !per_user)
      where += "; DllRegisterServer " + Hex(machine_hr) + " for HKEY_CLASSES_ROOT";
  }
#endif
  if (win::FAILED(hr))
    Fail("the add-in library " + library + " could not register itself (DllRegisterServer " +
         Hex(hr) + where + "); " +
         (before.class_registered ? "the registration that was there is kept"
                                  : "nothing was registered"));
  // The library as the user names it: the POSIX path here, the Windows one there.
  done.push_back(std::string(before.class_registered ? "re-registered " : "registered ") +
                 kAddinProgId + " " + win::GuidToString(addin::CLSID_Addin) + " -> " + library +
                 where);
  WriteEntry();
  done.push_back(std::string(before.entry_present ? "rewrote" : "wrote") + " the add-in entry " +
                 EntryKeyText() + " (LoadBehavior 3: load at startup)");
  return done;
}

namespace {
// Removes the add-in entry and says so, or that there was none.
void RemoveEntry(std::vector<std::string>& done) {
  win::unique_hkey probe;
  win::LONG probed =
      win::RegOpenKeyExA(win::HKEY_CURRENT_USER, kAddinEntryKey, 0, win::KEY_READ, probe.put());
  ThrowIfStoreError(probed);
  bool had_entry = probed == win::ERROR_SUCCESS;
  probe.reset();
  win::LONG removed = had_entry ? win::RegDeleteTreeA(win::HKEY_CURRENT_USER, kAddinEntryKey)
                                : win::ERROR_FILE_NOT_FOUND;
  // Gone since the look (another program removed it): there is nothing to remove.
  if (removed != win::ERROR_SUCCESS && removed != win::ERROR_FILE_NOT_FOUND)
    Fail("cannot remove " + EntryKeyText() + " (" + RegistryFailure(removed) + ")");
  if (removed == win::ERROR_SUCCESS) {
    done.push_back("removed the add-in entry " + EntryKeyText());
  } else {
    done.push_back("no add-in entry to remove (" + EntryKeyText() + ")");
  }
}
}  // namespace

std::vector<std::string> UninstallAddin() {
#ifdef _WIN32
  if (std::optional<std::string> product = InstalledPackage())
    Fail("the add-in was installed by its installer (product " + *product +
         "): remove \"Nelvik\" in the list of installed apps, or run: msiexec /x " + *product +
         " (nothing was changed)");
#endif
  win::RegistrySeriesLock lock;
  HoldRegistration(lock);
  std::vector<std::string> done;
#ifdef _WIN32
  // The add-in entry is the other bitness's too while its library is
  // registered beside this one: it stays for the client that loads that one.
  std::optional<std::string> other = OtherBitnessLibrary();
  if (!other) RemoveEntry(done);
#else
  RemoveEntry(done);
#endif
  bool had_class = ClassPresentIn(win::HKEY_CLASSES_ROOT, "");
  win::HRESULT hr = RunRegistrationExport("DllUnregisterServer", Scope::kClassesRoot);
  if (win::FAILED(hr))
    Fail("the add-in library " + AddinLibraryPath() +
         " could not unregister itself (DllUnregisterServer " + Hex(hr) + ")");
#ifdef _WIN32
  // A registration for this user alone (nelvik install --per-user, or the
  // installer's) goes too.
  bool had_user_class = ClassPresentIn(win::HKEY_CURRENT_USER, UserClassesPrefix());
  hr = RunRegistrationExport("DllUnregisterServer", Scope::kUser);
  if (win::FAILED(hr))
    Fail("the add-in library " + AddinLibraryPath() + " could not unregister itself from " +
         UserClassesText() + " (DllUnregisterServer " + Hex(hr) + ")");
  if (other) {
    // Asked again: where the views are one (Wine keeps one of a user's
    // classes), this library's registration was the other's too, and the
    // entry is no one's now.
    if (std::optional<std::string> still = OtherBitnessLibrary())
      done.push_back("kept the add-in entry " + EntryKeyText() + ": the " + kOtherBits +
                     " add-in library " + *still + " is registered too and loads through it");
    else
      RemoveEntry(done);
  }
  if (had_user_class) {
    done.push_back(std::string("unregistered ") + kAddinProgId + " for this user (" +
                   UserClassesText() + ")");
    if (!had_class) return done;
  }
#endif
  done.push_back(had_class ? std::string("unregistered ") + kAddinProgId
                           : std::string(kAddinProgId) + " was not registered");
  return done;
}

}  // namespace nelvik::cli
