#include "settings/addin_settings.h"

#include "platform/error.h"
#include "platform/msgbox.h"
#include "resources/version.h"
#include "settings/registry_cmds.h"

namespace nelvik::settings {
namespace {

void ShowUnableToCreate(const char* value_name) {
  std::string text = std::string("Unable to create RegistryEntry '") + value_name + "'.";
  win::MessageBoxA(nullptr, text.c_str(), ToAnsi(resources::LibraryVersion().ProductName).c_str(),
                   win::MB_OK | win::MB_ICONEXCLAMATION);
}

}  // namespace

void CheckRegistryValues(int16_t& iZipMailItems, Text& sIgnoreExtensions) noexcept {
  using namespace RegistryCmds;
  bool read = false, created = false;

  IgnoreErrors([&] {
    read = GetRegValue(kSwitchValueName, kTypeNumber, iZipMailItems, win::VARIANT_FALSE) != 0;
  });
  if (!read) {
    IgnoreErrors([&] { iZipMailItems = kDefaultZipMailItems; });
    IgnoreErrors([&] {
      created = CreateRegValue(kTypeNumber, kSwitchValueName, win::Variant(iZipMailItems)) != 0;
    });
    if (!created) {
      IgnoreErrors([&] { ShowUnableToCreate("Tamrel"); });
      return;
    }
  }

  read = false;
  IgnoreErrors([&] {
    read = GetRegValue(kIgnoreValueName, kTypeText, sIgnoreExtensions, win::VARIANT_FALSE) != 0;
  });
  // A user's text too long for the ordinary read is still theirs: keep it.
  if (!read) IgnoreErrors([&] { read = ReadWholeText(kIgnoreValueName, sIgnoreExtensions); });
  if (!read) {
    IgnoreErrors([&] { sIgnoreExtensions = kDefaultIgnoreExtensions; });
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
