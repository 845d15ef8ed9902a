/*
 * Loads the two settings into the caller's fields and writes a settings record back to the store.
 * The load takes the switch first and the ignore text second. A failed read is followed by a
 * probe, which decides between writing the default and leaving an unreadable store untouched.
 * Steps run in separate IgnoreErrors calls, so an error in one does not skip the steps after it.
 */
#include "settings/addin_settings.h"

#include "platform/error.h"
#include "platform/msgbox.h"
#include "platform/registry.h"
#include "resources/version.h"
#include "settings/registry_cmds.h"

namespace nelvik::settings {
namespace {

void ShowUnableToCreate(const char* value_name) {
  std::string text = std::string("Unable to create RegistryEntry '") + value_name + "'.";
  win::MessageBoxA(nullptr, text.c_str(), ToAnsi(resources::LibraryVersion().ProductName).c_str(),
                   win::MB_OK | win::MB_ICONEXCLAMATION);
}

// After a failed read: when the store itself cannot be read (locked or
// damaged), says so in a box and returns true. The value may well be stored,
// so no default is written over it.
bool StoreCannotBeRead(TextView value_name) {
  // The read reported only success or failure, so the value is asked for again to learn the
  // platform's code.
  win::LONG rc = RegistryCmds::ProbeValue(value_name);
  if (!win::IsRegistryStoreError(rc)) return false;
  std::string text = "The settings cannot be read: " + win::DescribeRegistryStoreError(rc) +
                     ". The default settings are used until the next start; nothing was written.";
  win::MessageBoxA(nullptr, text.c_str(), ToAnsi(resources::LibraryVersion().ProductName).c_str(),
                   win::MB_OK | win::MB_ICONEXCLAMATION);
  return true;
}

}  // namespace

void CheckRegistryValues(int16_t& iZipMailItems, Text& sIgnoreExtensions) noexcept {
  using namespace RegistryCmds;
  bool read = false, created = false;

  IgnoreErrors([&] {
    read = GetRegValue(kSwitchValueName, kTypeNumber, iZipMailItems, win::VARIANT_FALSE) != 0;
  });
  if (!read) {
    // Set before CreateRegValue below, which writes whatever this field holds.
    IgnoreErrors([&] { iZipMailItems = kDefaultZipMailItems; });
    bool unreadable = false;
    IgnoreErrors([&] { unreadable = StoreCannotBeRead(kSwitchValueName); });
    if (unreadable) {
      IgnoreErrors([&] { sIgnoreExtensions = kDefaultIgnoreExtensions; });
      // Leaves before the ignore text is read, so one broken store gives one box, not two.
      return;
    }
    IgnoreErrors([&] {
      created = CreateRegValue(kTypeNumber, kSwitchValueName, win::Variant(iZipMailItems)) != 0;
    });
    if (!created) {
      IgnoreErrors([&] { ShowUnableToCreate("Tamrel"); });
      return;
    }
  }

  // Cleared because a true left from the switch would pass for a loaded text if the next read
  // raised before assigning.
  read = false;
  IgnoreErrors([&] {
    read = GetRegValue(kIgnoreValueName, kTypeText, sIgnoreExtensions, win::VARIANT_FALSE) != 0;
  });
  // A user's text too long for the ordinary read is still theirs: keep it.
  if (!read) IgnoreErrors([&] { read = ReadWholeText(kIgnoreValueName, sIgnoreExtensions); });
  if (!read) {
    IgnoreErrors([&] { sIgnoreExtensions = kDefaultIgnoreExtensions; });
    bool unreadable = false;
    IgnoreErrors([&] { unreadable = StoreCannotBeRead(kIgnoreValueName); });
    if (unreadable) return;
    // May still be true from writing the switch's default, which would hide a failed write here.
    created = false;
    IgnoreErrors([&] {
      created = CreateRegValue(kTypeText, kIgnoreValueName, win::Variant(sIgnoreExtensions)) != 0;
    });
    if (!created) IgnoreErrors([&] { ShowUnableToCreate("Ignore"); });
  }
}

void SetRegistryValues(const Tamrel_Settings& prefSettings) noexcept {
  using namespace RegistryCmds;
  IgnoreErrors([&] {
    SetRegValue(kSwitchValueName, kTypeNumber, win::Variant(int32_t{prefSettings.ZipMailItems}));
  });
  IgnoreErrors([&] {
    SetRegValue(kIgnoreValueName, kTypeText,
                win::Variant(Text(win::BstrView(prefSettings.IgnoreExtensions))));
  });
}

}  // namespace nelvik::settings
