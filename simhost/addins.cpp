// Loading add-ins through the registry, as the client does at startup.
#include <algorithm>
#include <cstdio>

#include "platform/registry.h"
#include "simhost/objects.h"

namespace nelvik::simhost::detail {
namespace {

using win::ComPtr;

// Each subkey here is one add-in and is named by its ProgID; StartAddins uses the subkey names as
// ProgIDs directly.
constexpr char kAddinsKey[] = "Software\\Microsoft\\Office\\Outlook\\Addins";
constexpr int32_t kErrCannotCreate = 429;  // ActiveX component can't create object

// Only the Windows form of Create calls this, hence maybe_unused. The text takes 10 characters and
// a NUL, for example 0x80004005, so 16 is enough.
[[maybe_unused]] std::string HResultText(win::HRESULT hr) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%08X", static_cast<unsigned>(hr));
  return text;
}

// A text value (REG_SZ / REG_EXPAND_SZ) cut at its first NUL; false when the
// key or value is missing or not a text.
bool ReadText(win::HKEY root, const std::string& subkey, const char* name, std::string* out) {
  win::unique_hkey key;
  if (win::RegOpenKeyExA(root, subkey.c_str(), 0, win::KEY_READ, key.put()) != win::ERROR_SUCCESS)
    return false;
  win::DWORD type = 0, size = 0;
  // The first query passes no buffer and fetches just the type and size, so that a value of the
  // wrong type is refused before anything is allocated.
  if (win::RegQueryValueExA(key.get(), name, nullptr, &type, nullptr, &size) != win::ERROR_SUCCESS)
    return false;
  if (type != win::REG_SZ && type != win::REG_EXPAND_SZ) return false;
  std::string data(size, '\0');
  // A value of size 0 has nothing to fetch and ends as an empty text, with true returned.
  if (size &&
      win::RegQueryValueExA(key.get(), name, nullptr, &type,
                            reinterpret_cast<win::BYTE*>(data.data()), &size) != win::ERROR_SUCCESS)
    return false;
  // The second query sets `size` to what it really delivered, which is less if the value shrank
  // between the two calls. The cut below then turns "abc", NUL, "def" into "abc"; a value stored
  // without a NUL is kept whole, because find gives npos.
  data.resize(std::min<size_t>(size, data.size()));
  *out = data.substr(0, data.find('\0'));
  return true;
}

// Writes *out only on success, so a caller's initial value stands when the key or value is
// missing, has another type or is not exactly 4 bytes long.
bool ReadDword(win::HKEY root, const std::string& subkey, const char* name, win::DWORD* out) {
  win::unique_hkey key;
  if (win::RegOpenKeyExA(root, subkey.c_str(), 0, win::KEY_READ, key.put()) != win::ERROR_SUCCESS)
    return false;
  win::DWORD type = 0, value = 0, size = sizeof value;
  if (win::RegQueryValueExA(key.get(), name, nullptr, &type, reinterpret_cast<win::BYTE*>(&value),
                            &size) != win::ERROR_SUCCESS ||
      type != win::REG_DWORD || size != sizeof value)
    return false;
  *out = value;
  return true;
}

// The result is relative to HKEY_CURRENT_USER, the root that the callers pass along with it.
std::string EntryKey(const std::string& prog_id) {
  return std::string(kAddinsKey) + "\\" + prog_id;
}

#ifdef _WIN32
// The system's COM run time keeps the libraries it loaded; it frees those
// whose DllCanUnloadNow agrees when asked.
void Unload(win::HMODULE) {
  ::CoFreeUnusedLibraries();
}

// As the client does it on Windows: the ProgID's class through the system's
// COM run time (CLSIDFromProgID), created in process (CoCreateInstance with
// CLSCTX_INPROC_SERVER), which finds, loads and asks the library itself.
// `module` stays empty: the run time owns the library. Raises what went
// wrong.
ComPtr<host::IDTExtensibility2> Create(const std::string& prog_id, win::unique_module* module) {
  module->reset();
  // The client's user-interface thread is a single-threaded apartment; a
  // thread that already joined one keeps it.
  ::CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
  const Text wide = FromAnsi(prog_id);
  win::CLSID clsid;
  if (win::FAILED(::CLSIDFromProgID(win::AsOle(wide.c_str()), &clsid)))
    Raise(kErrCannotCreate, u"The class of '" + wide + u"' is not registered");
  ComPtr<host::IDTExtensibility2> addin;
  win::HRESULT hr = ::CoCreateInstance(clsid, nullptr, CLSCTX_INPROC_SERVER,
                                       host::IDTExtensibility2::iid, addin.put_void());
  // A success code with a null object counts as a failure too, so callers may use the result
  // without a test.
  if (win::FAILED(hr) || !addin)
    Raise(kErrCannotCreate, u"The add-in object of '" + wide + u"' cannot be created (HRESULT " +
                                FromAnsi(HResultText(hr)) + u")");
  return addin;
}
#else
// Frees the library unless it still has objects alive (it says so through
// DllCanUnloadNow); a library that cannot say is freed.
void Unload(win::HMODULE module) {
  // ConnectAddin also gets here when Create failed before any library was loaded, and then the
  // handle is null.
  if (!module) return;
  auto can_unload =
      reinterpret_cast<win::PFN_DllCanUnloadNow>(win::GetProcAddress(module, "DllCanUnloadNow"));
  // Any answer but S_OK keeps the library loaded, since freeing it would unmap the code that its
  // living objects still run.
  if (!can_unload || can_unload() == win::S_OK) win::FreeLibrary(module);
}

// Loads the library and creates the add-in object; raises what went wrong.
ComPtr<host::IDTExtensibility2> Create(const std::string& prog_id, win::unique_module* module) {
  // The lookup goes from the default value of ProgID\CLSID to the class text, and from the default
  // value of CLSID\<class>\InprocServer32 to the library's path. Each step that fails raises its
  // own text.
  std::string clsid_text, library;
  win::CLSID clsid;
  if (!ReadText(win::HKEY_CLASSES_ROOT, prog_id + "\\CLSID", "", &clsid_text) ||
      !win::GuidFromString(clsid_text, &clsid))
    Raise(kErrCannotCreate, u"The class of '" + FromAnsi(prog_id) + u"' is not registered");
  if (!ReadText(win::HKEY_CLASSES_ROOT, "CLSID\\" + clsid_text + "\\InprocServer32", "",
                &library) ||
      library.empty())
    Raise(kErrCannotCreate, u"The class " + FromAnsi(clsid_text) + u" has no registered library");
  // The handle goes to the caller's `module` at once, so when a later step raises, the caller
  // still holds the library and can unload it.
  module->reset(win::LoadLibraryA(library.c_str()));
  if (!*module)
    Raise(kErrLibraryNotLoaded, u"The library '" + FromAnsi(library) + u"' cannot be loaded");
  auto get_class_object = reinterpret_cast<win::PFN_DllGetClassObject>(
      win::GetProcAddress(module->get(), "DllGetClassObject"));
  if (!get_class_object)
    Raise(kErrEntryPointMissing,
          u"The library '" + FromAnsi(library) + u"' has no DllGetClassObject");
  // The factory's code lives in the library. As a local it is released on return, and also while
  // an exception unwinds, so before ConnectAddin's handler unloads the library.
  ComPtr<win::IClassFactory> factory;
  win::HRESULT hr = get_class_object(clsid, win::IidOf<win::IClassFactory>(), factory.put_void());
  if (win::FAILED(hr) || !factory)
    Raise(kErrCannotCreate, u"The library '" + FromAnsi(library) + u"' does not serve the class " +
                                FromAnsi(clsid_text));
  ComPtr<host::IDTExtensibility2> addin;
  hr = factory->CreateInstance(nullptr, host::IDTExtensibility2::iid, addin.put_void());
  if (win::FAILED(hr) || !addin)
    Raise(kErrCannotCreate, u"The add-in object of '" + FromAnsi(prog_id) + u"' cannot be created");
  return addin;
}

#endif

}  // namespace

namespace {
// The connection calls' `custom` argument: an empty array of variants, as
// the client passes it.
struct CustomArray {
  // The struct owns the array and destroys it. Copying is deleted because two copies would destroy
  // the same array twice.
  win::SAFEARRAY* array = win::SafeArrayCreateVector(win::VT_VARIANT, 0, 0);
  CustomArray() = default;
  CustomArray(const CustomArray&) = delete;
  CustomArray& operator=(const CustomArray&) = delete;
  ~CustomArray() { win::SafeArrayDestroy(array); }
};
}  // namespace

// Works in three passes: collect the ProgIDs, connect those with LoadBehavior 3, then tell the new
// ones that startup is complete. The result has one status for each add-in tried, failed ones
// included, as it stood after connecting.
std::vector<AddinStatus> ClientState::StartAddins() {
  // The names are gathered and the key closed before any add-in code runs, because a change to the
  // key in the middle of the enumeration could shift its indexes.
  std::vector<std::string> names;
  {
    win::unique_hkey key;
    if (win::RegOpenKeyExA(win::HKEY_CURRENT_USER, kAddinsKey, 0, win::KEY_READ, key.put()) ==
        win::ERROR_SUCCESS) {
      for (win::DWORD i = 0;; ++i) {
        char name[256];
        win::DWORD size = sizeof name;
        win::LONG rc =
            win::RegEnumKeyExA(key.get(), i, name, &size, nullptr, nullptr, nullptr, nullptr);
        if (rc == win::ERROR_NO_MORE_ITEMS) break;
        // On success `size` is the name's length without its NUL. A name too long for the buffer
        // is skipped and the enumeration goes on; any other error ends it with the names found so
        // far.
        if (rc == win::ERROR_SUCCESS)
          names.emplace_back(name, size);
        else if (rc != win::ERROR_MORE_DATA)
          break;
      }
    }
  }
  std::vector<AddinStatus> result;
  // Add-ins connected before this call lie below this index and do not get a second
  // OnStartupComplete.
  size_t first_new = addins.size();
  for (const std::string& prog_id : names) {
    win::DWORD behavior = 0;
    if (!ReadDword(win::HKEY_CURRENT_USER, EntryKey(prog_id), "LoadBehavior", &behavior) ||
        behavior != 3)
      continue;
    result.push_back(ConnectAddin(prog_id, host::ext_cm_Startup));
  }
  // A separate pass, so that each add-in hears this only after all of them have been connected. A
  // failure is shown, but the add-in stays connected.
  for (size_t i = first_new; i < addins.size(); ++i) {
    CustomArray custom;
    win::HRESULT hr = addins[i].object->OnStartupComplete(&custom.array);
    if (win::FAILED(hr))
      ShowError(
          u"The add-in '" + FromAnsi(addins[i].status.prog_id) + u"' failed as the client started.",
          EventErrorFrom(hr));
  }
  return result;
}

// Failures in creating or connecting the add-in come back in the status's error and are not
// thrown. A ProgID already connected, compared without regard to case, gets its recorded status
// and no new OnConnection.
AddinStatus ClientState::ConnectAddin(const std::string& prog_id, host::ext_ConnectMode mode) {
  for (auto& a : addins)
    if (EqualsNoCase(FromAnsi(a.status.prog_id), FromAnsi(prog_id))) return a.status;
  LoadedAddin loaded;
  loaded.status.prog_id = prog_id;
  std::string friendly;
  if (ReadText(win::HKEY_CURRENT_USER, EntryKey(prog_id), "FriendlyName", &friendly))
    loaded.status.friendly_name = FromAnsi(friendly);
  // After shutdown the refusal is only returned, with no message box.
  if (shut_down) {
    loaded.status.error = {kErrCannotCreate, u"The client has shut down"};
    return loaded.status;
  }
  // Declared outside the try block so that the handler can still reach the library.
  win::unique_module module;
  try {
    loaded.object = Create(prog_id, &module);
    CustomArray custom;
    // A failing HRESULT becomes an exception here, so a refused connection takes the same way out
    // as a failed Create.
    win::ThrowIfFailed(loaded.object->OnConnection(static_cast<host::_Application*>(app.get()),
                                                   mode, nullptr, &custom.array));
  } catch (...) {
    loaded.status.error = CurrentEventError();
    // The object must go before the library, because its Release runs code inside that library.
    loaded.object.reset();
    Unload(module.release());
    Text name =
        loaded.status.friendly_name.empty() ? FromAnsi(prog_id) : loaded.status.friendly_name;
    ShowError(u"The add-in '" + name + u"' could not be loaded and was left out.",
              loaded.status.error);
    return loaded.status;
  }
  // From here the record holds the raw handle, and UnloadAddins gives it up. With the Windows form
  // of Create it is null.
  loaded.module = module.release();
  loaded.status.connected = true;
  // Only connected add-ins are stored, which is why the later loops use `object` without a null
  // test. `loaded` is moved from here, so the status is returned from the stored copy.
  addins.push_back(std::move(loaded));
  return addins.back().status;
}

// Two passes, so that every add-in hears of the shutdown before the first is disconnected. A
// failure is shown and the loop goes on. The objects are still needed here, so UnloadAddins has to
// come afterwards.
void ClientState::DisconnectAddins() {
  for (LoadedAddin& a : addins) {
    CustomArray custom;
    win::HRESULT hr = a.object->OnBeginShutdown(&custom.array);
    if (win::FAILED(hr))
      ShowError(u"The add-in '" + FromAnsi(a.status.prog_id) + u"' failed as the client closed.",
                EventErrorFrom(hr));
  }
  for (LoadedAddin& a : addins) {
    CustomArray custom;
    win::HRESULT hr = a.object->OnDisconnection(host::ext_dm_HostShutdown, &custom.array);
    if (win::FAILED(hr))
      ShowError(u"The add-in '" + FromAnsi(a.status.prog_id) + u"' failed as it was disconnected.",
                EventErrorFrom(hr));
    a.status.connected = false;
  }
}

// All objects are released before the first library is asked to unload, since one library may
// serve several add-ins and would otherwise still count living objects. The exchange clears each
// handle as it is given up.
void ClientState::UnloadAddins() {
  for (LoadedAddin& a : addins) a.object.reset();
  for (LoadedAddin& a : addins) Unload(std::exchange(a.module, nullptr));
  addins.clear();
}

}  // namespace nelvik::simhost::detail

namespace nelvik::simhost {

// Only creates the object: no OnConnection, no entry in the client's list and no message box;
// failures are raised. The caller has to release the object before freeing the module.
ComPtr<host::IDTExtensibility2> Client::CreateAddinObject(const std::string& prog_id,
                                                          win::unique_module* module) {
  return detail::Create(prog_id, module);
}

}  // namespace nelvik::simhost
