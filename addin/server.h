// The in-process COM server of the add-in library (libnelvik.so).
//
// The library exports exactly four C entry points, found with GetProcAddress
// (types win::PFN_Dll*). None throws; each returns an HRESULT.
//
// HRESULT DllGetClassObject(REFCLSID clsid, REFIID riid, void** ppv)
//   For CLSID_Addin {49D63657-1AA6-49BE-9B1D-4759284BFF24} only: a new class
//   factory, asked for riid (IClassFactory or IUnknown), in *ppv (one
//   reference for the caller). Any other class: CLASS_E_CLASSNOTAVAILABLE; an
//   interface the factory lacks: E_NOINTERFACE; null ppv: E_POINTER. *ppv is
//   null on every failure.
//   IClassFactory::CreateInstance(outer, riid, ppv) makes a new add-in object
//   (addin.h) and hands out riid on it (IUnknown, IDispatch, _Addin or
//   IDTExtensibility2); outer must be null (CLASS_E_NOAGGREGATION).
//   LockServer(TRUE / FALSE) holds / drops a lock on the library.
//
// HRESULT DllCanUnloadNow()
//   S_OK when no object of this library is alive (add-in objects, class
//   factories, picture objects handed to toolbar buttons) and no lock is
//   held; S_FALSE otherwise. A client frees the library only after S_OK.
//
// HRESULT DllRegisterServer()
//   Writes, under HKEY_CLASSES_ROOT (registry stand-in, platform/registry.h):
//     Nelvik.Addin                        (default) "Nelvik.Addin"
//     Nelvik.Addin\CLSID                  (default) "{49D63657-...}"
//     CLSID\{49D63657-...}                (default) "Nelvik.Addin"
//     CLSID\{49D63657-...}\ProgID         (default) "Nelvik.Addin"
//     CLSID\{49D63657-...}\InprocServer32 (default) the library's path as a
//                                         Windows path, ThreadingModel "Apartment"
//     CLSID\{49D63657-...}\TypeLib        (default) "{6654EAE9-...}"
//     CLSID\{49D63657-...}\Version        (default) "1.0"
//     TypeLib\{6654EAE9-...}\1.0          (default) "Nelvik"
//     TypeLib\{6654EAE9-...}\1.0\0\win32  (default) the library's path
//                                         (\0\win64 for the 64-bit library)
//     TypeLib\{6654EAE9-...}\1.0\FLAGS    (default) "0"
//     TypeLib\{6654EAE9-...}\1.0\HELPDIR  (default) the library's folder
//     Interface\{A20DA2A9-...}            (default) "_Addin"
//     Interface\{A20DA2A9-...}\ProxyStubClsid, ProxyStubClsid32
//                                         (default) the automation marshaler
//                                         {00020424-0000-0000-C000-000000000046}
//     Interface\{A20DA2A9-...}\TypeLib    (default) "{6654EAE9-...}", Version "1.0"
//   S_OK, or SELFREG_E_CLASS when a key or value cannot be written; what the
//   call changed is then put back as it was before the call (keys it made
//   removed, values it replaced restored), so no half registration is left
//   and a registration that was there still works. Running it again
//   rewrites the same keys. It never writes the client's add-in entry
//   (Software\Microsoft\Office\Outlook\Addins\Nelvik.Addin): installing the
//   add-in into the client is the installer's job.
//
// HRESULT DllUnregisterServer()
//   Removes exactly the keys above (the TypeLib\{6654EAE9-...} key itself
//   only when no other version is left under it). On 64-bit Windows the 32-bit
//   and the 64-bit library may be registered side by side: each has its own
//   CLSID and Interface keys (the registry keeps a view of them for each
//   bitness) and its own TypeLib\...\1.0\0\win32 or \win64, which go; the
//   ProgID and TypeLib\...\1.0 are one for both and stay while the other
//   bitness's view still registers the class (asked with KEY_WOW64_32KEY /
//   KEY_WOW64_64KEY) or its type library's file (HELPDIR then names that
//   file's folder): the last one out removes them. S_OK, also when they
//   were not there; SELFREG_E_CLASS when one exists and cannot be removed.
//
// Thread: as the client calls them; registration from an installer's thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "platform/com.h"

namespace nelvik::addin {

// The bodies of the exports; the exports themselves live in exports.cpp,
// which passes the library's own path.
win::HRESULT GetClassObject(win::REFCLSID clsid, win::REFIID riid, void** ppv) noexcept;
win::HRESULT CanUnloadNow() noexcept;
// library_path: the POSIX path of the library being registered; on Windows
// its path as the system has it, in UTF-8, so that every letter of a folder
// the ANSI code page cannot say is kept. Paths are then written as UTF-16.
win::HRESULT RegisterServer(const std::string& library_path) noexcept;
win::HRESULT UnregisterServer() noexcept;

// Makes "Dorrin.dll" load from the folder of `library_path` (the add-in
// library's own path, POSIX form; on Windows also as the system has it)
// and from nowhere else.
void PinArchiverBeside(const std::string& library_path);
#ifdef _WIN32
void PinArchiverBeside(const Text& library_path);
#endif

// One value registration writes: its key below HKEY_CLASSES_ROOT, the value
// name ("" for the key's default value) and its text (REG_SZ; UTF-8 on
// Windows, where it is written in UTF-16).
struct RegistryEntry {
  std::string key;
  std::string name;
  std::string text;
};
// The platform a type library is registered for: "win64" for the 64-bit
// library, "win32" otherwise (the stand-in stands for the 32-bit one).
#ifdef _WIN64
inline constexpr std::string_view kTypeLibPlatform = "win64";
#else
inline constexpr std::string_view kTypeLibPlatform = "win32";
#endif

// Every value DllRegisterServer writes, in writing order, with the library's
// Windows path and folder put in as given. An installer writing the class
// per user puts the same values under HKEY_CURRENT_USER\Software\Classes
// (registration.wxi is this table for the 32-bit installer,
// registration-x64.wxi with platform "win64" for the 64-bit one).
std::vector<RegistryEntry> RegistrationEntries(std::string_view dll_path,
                                               std::string_view dll_folder,
                                               std::string_view platform = kTypeLibPlatform);

// The keys registration writes, relative to HKEY_CLASSES_ROOT, parents first.
std::vector<std::string> RegisteredKeys();

}  // namespace nelvik::addin
