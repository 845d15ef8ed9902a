#include "addin/server.h"

#include <cstring>
#include <filesystem>
#include <new>
#include <optional>

#include "addin/create.h"
#include "addin/module.h"
#include "addin/typelib.h"
#include "platform/files.h"
#include "platform/library.h"
#include "platform/registry.h"

namespace nelvik::addin {
namespace {

using win::ComPtr;
using win::HRESULT;

class ClassFactory final : public win::ComObject<win::IClassFactory> {
 public:
  HRESULT STDMETHODCALLTYPE CreateInstance(win::IUnknown* outer, win::REFIID riid,
                                           void** ppv) override {
    if (!ppv) return win::E_POINTER;
    *ppv = nullptr;
    if (outer) return win::CLASS_E_NOAGGREGATION;
    return CreateAddin(riid, ppv);
  }
  HRESULT STDMETHODCALLTYPE LockServer(win::BOOL lock) override {
    if (lock)
      LockModule();
    else
      UnlockModule();
    return win::S_OK;
  }

 private:
  LiveObject live_;
};

using Entry = RegistryEntry;

std::string Guid(const win::GUID& g) {
  return win::GuidToString(g);
}
std::string Version(const TypeLibrary& lib) {
  return std::to_string(lib.major) + "." + std::to_string(lib.minor);
}

std::string ClassKey() {
  return "CLSID\\" + Guid(NelvikTypeLib().coclass.clsid);
}
std::string TypeLibKey() {
  return "TypeLib\\" + Guid(NelvikTypeLib().libid);
}
std::string TypeLibVersionKey() {
  return TypeLibKey() + "\\" + Version(NelvikTypeLib());
}
std::string InterfaceKey(const TypeLibInterface& itf) {
  return "Interface\\" + Guid(itf.iid);
}

// The automation marshaler, which dual interfaces described by a type
// library use as their proxy/stub.
constexpr char kAutomationMarshaler[] = "{00020424-0000-0000-C000-000000000046}";

// A library path as registration is given it (see RegisterServer) and back.
std::filesystem::path PathOf(const std::string& text) {
#ifdef _WIN32
  Text wide = FromUtf8(text);
  return std::filesystem::path(std::wstring(wide.begin(), wide.end()));
#else
  return std::filesystem::path(text);
#endif
}
std::string TextOf(const std::filesystem::path& p) {
#ifdef _WIN32
  const std::wstring& wide = p.native();
  return ToUtf8(Text(wide.begin(), wide.end()));
#else
  return PathText(p);
#endif
}

std::vector<Entry> Entries(const std::string& library_path) {
  std::string path = win::ToWindowsPath(library_path);
  // From the path, not its bytes: in code page 932 a byte 0x5C may be half a letter.
  std::string folder = win::ToWindowsPath(TextOf(PathOf(library_path).parent_path()));
  return RegistrationEntries(path, folder);
}

// The type library's key for this bitness's file: each platform's library is
// registered below the version key on its own (0\win32, 0\win64).
std::string TypeLibPlatformKey() {
  return TypeLibVersionKey() + "\\0\\" + std::string(kTypeLibPlatform);
}

// The subtrees this bitness's registration has to itself, removed whole by
// unregistration: 64-bit Windows keeps the classes and interfaces of 32-bit
// and 64-bit servers apart (a view of CLSID and Interface for each), and the
// type library has a key for each platform's file. The ProgID and the type
// library's version key are one for both bitnesses: see Unregister.
std::vector<std::string> OwnTrees() {
  std::vector<std::string> t = {ClassKey(), TypeLibPlatformKey()};
  for (const TypeLibInterface* itf : NelvikTypeLib().own_interfaces)
    t.push_back(InterfaceKey(*itf));
  return t;
}

#ifdef _WIN32
// Value names and data in UTF-16, as the system keeps them: a path is
// stored as the system has it, whatever the ANSI code page can say.
std::u16string WideName(const std::string& name) {
  return FromUtf8(name);
}
#endif

// Raw value data: read and written back byte for byte.
win::LONG QueryRaw(win::HKEY k, const std::string& name, win::DWORD* type, win::BYTE* data,
                   win::DWORD* size) {
#ifdef _WIN32
  return win::RegQueryValueExW(k, WideName(name).c_str(), nullptr, type, data, size);
#else
  return win::RegQueryValueExA(k, name.c_str(), nullptr, type, data, size);
#endif
}
win::LONG SetRaw(win::HKEY k, const std::string& name, win::DWORD type, const std::string& data) {
#ifdef _WIN32
  return win::RegSetValueExW(k, WideName(name).c_str(), 0, type,
                             reinterpret_cast<const win::BYTE*>(data.data()),
                             static_cast<win::DWORD>(data.size()));
#else
  return win::RegSetValueExA(k, name.c_str(), 0, type,
                             reinterpret_cast<const win::BYTE*>(data.data()),
                             static_cast<win::DWORD>(data.size()));
#endif
}

win::LONG WriteEntry(const Entry& e) {
  win::unique_hkey key;
  win::LONG rc = win::RegCreateKeyExA(win::HKEY_CLASSES_ROOT, e.key.c_str(), 0, nullptr,
                                      win::REG_OPTION_NON_VOLATILE, win::KEY_WRITE, nullptr,
                                      key.put(), nullptr);
  if (rc != win::ERROR_SUCCESS) return rc;
  // Texts are stored with their terminator, as Windows writers count it.
#ifdef _WIN32
  std::u16string text = FromUtf8(e.text);
  std::string data(reinterpret_cast<const char*>(text.c_str()),
                   (text.size() + 1) * sizeof(char16_t));
#else
  std::string data(e.text.c_str(), e.text.size() + 1);
#endif
  return SetRaw(key.get(), e.name, win::REG_SZ, data);
}

// What one entry's write changes, noted before it is made so that a failed
// registration puts back what was there: a registration that worked before
// must still work after a failed attempt to renew it.
struct Undo {
  std::string made_key;  // the outermost key the write creates; "" when all were there
  Entry entry;
  bool had_value = false;
  win::DWORD old_type = win::REG_NONE;
  std::string old_data;
};

win::LONG NoteUndo(const Entry& e, Undo* undo) {
  undo->entry = e;
  for (size_t cut = 0; cut != std::string::npos;) {
    cut = e.key.find('\\', cut + 1);
    std::string prefix = e.key.substr(0, cut);
    win::unique_hkey k;
    win::LONG rc =
        win::RegOpenKeyExA(win::HKEY_CLASSES_ROOT, prefix.c_str(), 0, win::KEY_READ, k.put());
    if (rc == win::ERROR_FILE_NOT_FOUND) {
      undo->made_key = prefix;
      return win::ERROR_SUCCESS;
    }
    if (rc != win::ERROR_SUCCESS) return rc;
    if (cut != std::string::npos) continue;
    win::DWORD size = 0;
    rc = QueryRaw(k.get(), e.name, &undo->old_type, nullptr, &size);
    if (rc == win::ERROR_FILE_NOT_FOUND) return win::ERROR_SUCCESS;
    if (rc != win::ERROR_SUCCESS) return rc;
    undo->old_data.assign(size, '\0');
    rc = QueryRaw(k.get(), e.name, &undo->old_type,
                  reinterpret_cast<win::BYTE*>(undo->old_data.data()), &size);
    if (rc != win::ERROR_SUCCESS) return rc;
    undo->old_data.resize(size);
    undo->had_value = true;
  }
  return win::ERROR_SUCCESS;
}

// Puts back, latest first, what the noted writes changed; as far as the
// store lets it.
void RollBack(const std::vector<Undo>& undos) {
  for (auto it = undos.rbegin(); it != undos.rend(); ++it) {
    if (!it->made_key.empty()) {
      win::RegDeleteTreeA(win::HKEY_CLASSES_ROOT, it->made_key.c_str());
      continue;
    }
    win::unique_hkey k;
    if (win::RegOpenKeyExA(win::HKEY_CLASSES_ROOT, it->entry.key.c_str(), 0, win::KEY_SET_VALUE,
                           k.put()) != win::ERROR_SUCCESS)
      continue;
    if (it->had_value)
      SetRaw(k.get(), it->entry.name, it->old_type, it->old_data);
    else
      win::RegDeleteValueA(k.get(), it->entry.name.c_str());
  }
}

bool Ok(win::LONG rc) {
  return rc == win::ERROR_SUCCESS || rc == win::ERROR_FILE_NOT_FOUND;
}

// Whether `key_name` holds a subkey (with `or_value`, or a value). A key
// that is not there holds neither.
win::LONG HoldsAnything(const std::string& key_name, bool or_value, bool* holds) {
  *holds = false;
  win::unique_hkey key;
  win::LONG rc =
      win::RegOpenKeyExA(win::HKEY_CLASSES_ROOT, key_name.c_str(), 0, win::KEY_READ, key.put());
  if (rc == win::ERROR_FILE_NOT_FOUND) return win::ERROR_SUCCESS;
  if (rc != win::ERROR_SUCCESS) return rc;
  char name[256];
  win::DWORD size = sizeof name;
  rc = win::RegEnumKeyExA(key.get(), 0, name, &size, nullptr, nullptr, nullptr, nullptr);
  if (rc == win::ERROR_SUCCESS || rc == win::ERROR_MORE_DATA) {
    *holds = true;
    return win::ERROR_SUCCESS;
  }
  if (rc != win::ERROR_NO_MORE_ITEMS) return rc;
  if (!or_value) return win::ERROR_SUCCESS;
  size = sizeof name;
  rc = win::RegEnumValueA(key.get(), 0, name, &size, nullptr, nullptr, nullptr, nullptr);
  if (rc == win::ERROR_SUCCESS || rc == win::ERROR_MORE_DATA) {
    *holds = true;
    return win::ERROR_SUCCESS;
  }
  return rc == win::ERROR_NO_MORE_ITEMS ? win::ERROR_SUCCESS : rc;
}

// The type library's folder (HELPDIR) is one for both bitnesses and names
// the folder of the library registered last: when that one goes and the
// other's file stays, it names that file's folder again.
win::LONG PointHelpDirAtRemainingFile() {
  win::unique_hkey lcid;
  win::LONG rc = win::RegOpenKeyExA(win::HKEY_CLASSES_ROOT, (TypeLibVersionKey() + "\\0").c_str(),
                                    0, win::KEY_READ, lcid.put());
  if (rc != win::ERROR_SUCCESS) return rc;
  char platform[256];
  win::DWORD size = sizeof platform;
  rc = win::RegEnumKeyExA(lcid.get(), 0, platform, &size, nullptr, nullptr, nullptr, nullptr);
  if (rc != win::ERROR_SUCCESS) return rc;
  win::unique_hkey file;
  rc = win::RegOpenKeyExA(lcid.get(), platform, 0, win::KEY_READ, file.put());
  if (rc != win::ERROR_SUCCESS) return rc;
  win::DWORD type = win::REG_NONE;
  size = 0;
  rc = QueryRaw(file.get(), "", &type, nullptr, &size);
  if (rc != win::ERROR_SUCCESS) return rc == win::ERROR_FILE_NOT_FOUND ? win::ERROR_SUCCESS : rc;
  std::string data(size, '\0');
  rc = QueryRaw(file.get(), "", &type, reinterpret_cast<win::BYTE*>(data.data()), &size);
  if (rc != win::ERROR_SUCCESS || type != win::REG_SZ) return rc;
  data.resize(size);
#ifdef _WIN32
  Text path(data.size() / sizeof(char16_t), u'\0');
  std::memcpy(path.data(), data.data(), path.size() * sizeof(char16_t));
#else
  Text path = FromAnsi(data);
#endif
  size_t cut = path.find_last_of(u'\\');
  if (cut == Text::npos) return win::ERROR_SUCCESS;  // no folder to name
#ifdef _WIN32
  std::string folder = ToUtf8(path.substr(0, cut));
#else
  std::string folder = ToAnsi(path.substr(0, cut));
#endif
  return WriteEntry({TypeLibVersionKey() + "\\HELPDIR", "", folder});
}

// Removes the type library's version key once no platform's file is
// registered below it, then TypeLib\{libid} once no version, and no value,
// is left below that.
win::LONG RemoveTypeLibKeysIfUnused() {
  bool platform_left = false;
  win::LONG rc = HoldsAnything(TypeLibVersionKey() + "\\0", false, &platform_left);
  if (rc != win::ERROR_SUCCESS) return rc;
  if (platform_left) return PointHelpDirAtRemainingFile();
  rc = win::RegDeleteTreeA(win::HKEY_CLASSES_ROOT, TypeLibVersionKey().c_str());
  if (!Ok(rc)) return rc;
  bool version_left = false;
  rc = HoldsAnything(TypeLibKey(), true, &version_left);
  if (rc != win::ERROR_SUCCESS || version_left) return rc;
  return win::RegDeleteKeyA(win::HKEY_CLASSES_ROOT, TypeLibKey().c_str());
}

// Whether the class is still registered in the other bitness's view, asked
// after this one's is gone (where there is one view, it is the same key).
// An answer that cannot be had counts as yes: a key left over is better than
// a registration broken.
win::LONG OtherViewRegistersClass(bool* registered) {
  win::unique_hkey key;
  win::LONG rc =
      win::RegOpenKeyExA(win::HKEY_CLASSES_ROOT, (ClassKey() + "\\InprocServer32").c_str(), 0,
                         win::KEY_READ | win::kOtherBitnessView, key.put());
  *registered = rc != win::ERROR_FILE_NOT_FOUND;
  return Ok(rc) ? win::ERROR_SUCCESS : rc;
}

// Removes this bitness's own keys; the ones both bitnesses share (the
// ProgID, the type library's version key), which the other's registration
// still needs when both are registered side by side, go with the last one.
HRESULT Unregister() {
  bool ok = true;
  for (const std::string& tree : OwnTrees())
    ok &= Ok(win::RegDeleteTreeA(win::HKEY_CLASSES_ROOT, tree.c_str()));
  bool other_registered = true;
  ok &= Ok(OtherViewRegistersClass(&other_registered));
  if (!other_registered)
    ok &= Ok(win::RegDeleteTreeA(win::HKEY_CLASSES_ROOT,
                                 std::string(NelvikTypeLib().coclass.prog_id).c_str()));
  ok &= Ok(RemoveTypeLibKeysIfUnused());
  return ok ? win::S_OK : win::SELFREG_E_CLASS;
}

}  // namespace

HRESULT GetClassObject(win::REFCLSID clsid, win::REFIID riid, void** ppv) noexcept {
  if (!ppv) return win::E_POINTER;
  *ppv = nullptr;
  if (!(clsid == CLSID_Addin)) return win::CLASS_E_CLASSNOTAVAILABLE;
  return win::ComBoundary([&]() -> HRESULT {
    ComPtr<ClassFactory> factory = win::MakeCom<ClassFactory>();
    return factory->QueryInterface(riid, ppv);
  });
}

HRESULT CanUnloadNow() noexcept {
  return CanUnload() ? win::S_OK : win::S_FALSE;
}

HRESULT RegisterServer(const std::string& library_path) noexcept {
  try {
    if (library_path.empty()) return win::SELFREG_E_CLASS;
    std::error_code ec;
    std::filesystem::path absolute = std::filesystem::absolute(PathOf(library_path), ec);
    std::optional<std::string> windows = win::WindowsPathOf(TextOf(absolute));
    // No Windows file has these in its name. A '?' is also what the system's
    // ANSI functions put for a letter outside the code page: the path of a
    // library in such a folder cannot be said, and a registration naming
    // another file would send clients nowhere.
    if (ec || !windows || windows->find_first_of("?*<>|\"") != std::string::npos)
      return win::SELFREG_E_CLASS;
    std::vector<Undo> undos;
    for (const Entry& e : Entries(TextOf(absolute.lexically_normal()))) {
      Undo undo;
      win::LONG rc = NoteUndo(e, &undo);
      if (rc == win::ERROR_SUCCESS) {
        undos.push_back(std::move(undo));
        rc = WriteEntry(e);
      }
      if (rc != win::ERROR_SUCCESS) {
        // A half-written registration would send clients to a class they
        // cannot create: put back what was there before.
        RollBack(undos);
        return win::SELFREG_E_CLASS;
      }
    }
    return win::S_OK;
  } catch (...) {
    return win::E_OUTOFMEMORY;
  }
}

HRESULT UnregisterServer() noexcept {
  try {
    return Unregister();
  } catch (...) {
    return win::E_OUTOFMEMORY;
  }
}

void PinArchiverBeside(const std::string& library_path) {
#ifdef _WIN32
  constexpr char kFile[] = "Dorrin.dll";
#else
  constexpr char kFile[] = "libDorrin.so";
#endif
  std::filesystem::path folder = std::filesystem::path(library_path).parent_path();
  win::SetLibraryOverride("Dorrin.dll", PathText(folder / kFile, true));
}

#ifdef _WIN32
void PinArchiverBeside(const Text& library_path) {
  Text folder = library_path.substr(0, library_path.find_last_of(u"\\/") + 1);
  win::SetLibraryOverride("Dorrin.dll", folder + u"Dorrin.dll");
}
#endif

std::vector<RegistryEntry> RegistrationEntries(std::string_view dll_path,
                                               std::string_view dll_folder,
                                               std::string_view platform) {
  const TypeLibrary& lib = NelvikTypeLib();
  const TypeLibCoclass& cls = lib.coclass;
  std::string prog_id(cls.prog_id);
  std::string clsid = Guid(cls.clsid), libid = Guid(lib.libid), version = Version(lib);
  std::string path(dll_path), folder(dll_folder);

  std::vector<Entry> e = {
      {prog_id, "", std::string(cls.description)},
      {prog_id + "\\CLSID", "", clsid},
      {ClassKey(), "", std::string(cls.description)},
      {ClassKey() + "\\ProgID", "", prog_id},
      {ClassKey() + "\\InprocServer32", "", path},
      {ClassKey() + "\\InprocServer32", "ThreadingModel", std::string(cls.threading)},
      {ClassKey() + "\\TypeLib", "", libid},
      {ClassKey() + "\\Version", "", version},
      {TypeLibVersionKey(), "", ToAnsi(lib.name)},
      {TypeLibVersionKey() + "\\0\\" + std::string(platform), "", path},
      {TypeLibVersionKey() + "\\FLAGS", "", "0"},
      {TypeLibVersionKey() + "\\HELPDIR", "", folder},
  };
  for (const TypeLibInterface* itf : lib.own_interfaces) {
    std::string key = InterfaceKey(*itf);
    e.push_back({key, "", ToAnsi(itf->name)});
    e.push_back({key + "\\ProxyStubClsid", "", kAutomationMarshaler});
    e.push_back({key + "\\ProxyStubClsid32", "", kAutomationMarshaler});
    e.push_back({key + "\\TypeLib", "", libid});
    e.push_back({key + "\\TypeLib", "Version", version});
  }
  return e;
}

std::vector<std::string> RegisteredKeys() {
  std::vector<std::string> keys;
  for (const Entry& e : Entries("/nelvik/libnelvik.so"))
    if (keys.empty() || keys.back() != e.key) keys.push_back(e.key);
  return keys;
}

}  // namespace nelvik::addin
