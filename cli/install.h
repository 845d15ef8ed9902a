// Installing the add-in into the mail client, shared by the install,
// uninstall and send subcommands.
//
// Installed means two things, done in this order and undone in reverse:
// - the library's own COM registration (its DllRegisterServer: the class
//   "Nelvik.Addin" -> CLSID -> InprocServer32, the type library);
// - the client's add-in entry below HKEY_CURRENT_USER (kAddinEntryKey), which
//   the library's registration never writes: LoadBehavior 3 (load at
//   startup), FriendlyName, Description.
// The library is the one beside the nelvik program (libnelvik.so; Nelvik.dll
// on Windows, loaded by its full path). Both steps are
// safe to repeat. Errors are raised as RuntimeErrors with a clear description.
#pragma once

#include <string>
#include <vector>

namespace nelvik::cli {

inline constexpr char kAddinProgId[] = "Nelvik.Addin";
inline constexpr char kAddinEntryKey[] =
    "Software\\Microsoft\\Office\\Outlook\\Addins\\Nelvik.Addin";
inline constexpr unsigned kLoadAtStartup = 3;
inline constexpr char kFriendlyName[] = "Nelvik";
inline constexpr char kDescription[] =
    "Zips outgoing attachments: each one not on the ignore list is sent as a ZIP archive of its "
    "own";

// The path of the add-in library this program installs: a POSIX path, the
// Windows path on Windows (as the system has it, in UTF-8: what messages
// show the user there).
std::string AddinLibraryPath();

struct InstallState {
  bool class_registered = false;  // the class resolves to this program's library
  bool entry_present = false;     // the add-in entry exists
  bool loads_at_startup = false;  // ... with LoadBehavior 3
  bool installed() const { return class_registered && entry_present && loads_at_startup; }
};
InstallState QueryInstallState();

// Each returns one line per step saying what it did.
// per_user (Windows): the class keys go to HKEY_CURRENT_USER\Software\Classes
// alone. Without it they go to HKEY_CLASSES_ROOT, or there when that cannot
// be written (a user who is not an administrator). Uninstalling removes both.
std::vector<std::string> InstallAddin(bool per_user = false);
std::vector<std::string> UninstallAddin();

}  // namespace nelvik::cli
