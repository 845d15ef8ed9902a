#include "addin/server.h"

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

// The subtrees registration owns, removed whole by unregistration.
std::vector<std::string> OwnedTrees() {
  std::vector<std::string> t = {std::string(NelvikTypeLib().coclass.prog_id), ClassKey(),
                                TypeLibVersionKey()};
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

// Removes TypeLib\{libid} once no version, and no value, is left below it.
win::LONG RemoveTypeLibKeyIfEmpty() {
  std::string key_name = TypeLibKey();
  win::unique_hkey key;
  win::LONG rc =
      win::RegOpenKeyExA(win::HKEY_CLASSES_ROOT, key_name.c_str(), 0, win::KEY_READ, key.put());
  if (rc != win::ERROR_SUCCESS) return rc;
  char name[256];
  win::DWORD size = sizeof name;
  bool has_subkey = win::RegEnumKeyExA(key.get(), 0, name, &size, nullptr, nullptr, nullptr,
                                       nullptr) != win::ERROR_NO_MORE_ITEMS;
  size = sizeof name;
  bool has_value = win::RegEnumValueA(key.get(), 0, name, &size, nullptr, nullptr, nullptr,
                                      nullptr) != win::ERROR_NO_MORE_ITEMS;
  key.reset();
  if (has_subkey || has_value) return win::ERROR_SUCCESS;
  return win::RegDeleteKeyA(win::HKEY_CLASSES_ROOT, key_name.c_str());
}

HRESULT Unregister() {
  bool ok = true;
  for (const std::string& tree : OwnedTrees())
    ok &= Ok(win::RegDeleteTreeA(win::HKEY_CLASSES_ROOT, tree.c_str()));
  ok &= Ok(RemoveTypeLibKeyIfEmpty());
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
