// The add-in's two per-user settings: the switch ("Tamrel", a number) and the
// ignore-extensions text ("Ignore", a text), kept in the settings key of
// RegistryCmds. The add-in object owns the fields and calls these from its
// connection handler and its COM methods, on the host's user-interface thread.
#pragma once

#include <cstdint>

#include "platform/com.h"
#include "platform/text.h"
#include "settings/tamrel_settings.h"

namespace nelvik::settings {

inline constexpr char16_t kSwitchValueName[] = u"Tamrel";
inline constexpr char16_t kIgnoreValueName[] = u"Ignore";
inline constexpr int16_t kDefaultZipMailItems = 1;
inline constexpr char16_t kDefaultIgnoreExtensions[] =
    u".zip .tar .rar .ace .exe .cab .vcf .vcs .ics .xnk .url";
inline constexpr win::GUID kTamrelSettingsType = win::MakeGuid(kTamrelSettingsGuid);

// Loads both values into the fields. A value that cannot be read (missing,
// unreadable, or not convertible into its field) gets its default, in the
// field and written to the store; a default that cannot be written is
// reported in a box titled with the product name, and when that is the
// switch's the ignore text is left as it was. An ignore text stored in a form
// the ordinary read refuses (255 characters or more) is read whole and kept,
// never written over. A store that itself cannot be read (locked or damaged:
// win::IsRegistryStoreError) is not a missing value: both fields get their
// defaults, one box titled with the product name says what is wrong with the
// store and where it is, and nothing is written. Never raises: errors are
// ignored step by step.
void CheckRegistryValues(int16_t& iZipMailItems, Text& sIgnoreExtensions) noexcept;

// Writes the record's switch (widened to 32 bits, so True is FF FF FF FF) and
// text. The second write is made whether or not the first succeeded; each
// failure shows RegistryCmds' box. Changes neither the record nor any field.
void SetRegistryValues(const Tamrel_Settings& prefSettings) noexcept;

// The two fields with the two methods, for an owner that keeps them together.
struct AddinSettings {
  int16_t iZipMailItems = 0;
  Text sIgnoreExtensions;

  void CheckRegistryValues() noexcept {
    settings::CheckRegistryValues(iZipMailItems, sIgnoreExtensions);
  }
  void SetRegistryValues(const Tamrel_Settings& prefSettings) const noexcept {
    settings::SetRegistryValues(prefSettings);
  }
};

}  // namespace nelvik::settings
