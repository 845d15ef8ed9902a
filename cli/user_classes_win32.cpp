/*
 * Opens the user's classes key, creating it if absent, and maps HKEY_CLASSES_ROOT onto it; the
 * saved error code decides whether destruction undoes that.
 */
#include <windows.h>

#include "cli/user_classes.h"

namespace nelvik::cli {

UserClassesRoot::UserClassesRoot() {
  HKEY classes = nullptr;
  error_ = ::RegCreateKeyExA(HKEY_CURRENT_USER, kUserClassesKey, 0, nullptr,
                             REG_OPTION_NON_VOLATILE, KEY_ALL_ACCESS, nullptr, &classes, nullptr);
  if (error_ != ERROR_SUCCESS) return;
  // The override keeps its own handle to the key.
  error_ = ::RegOverridePredefKey(HKEY_CLASSES_ROOT, classes);
  ::RegCloseKey(classes);
}

UserClassesRoot::~UserClassesRoot() {
  // A null key restores the predefined mapping; after a failed constructor there is none to undo.
  if (ok()) ::RegOverridePredefKey(HKEY_CLASSES_ROOT, nullptr);
}

}  // namespace nelvik::cli
