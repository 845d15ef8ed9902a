// RegistryCmds: the three routines through which the add-in reads and writes
// its per-user values, all in one fixed key below HKEY_CURRENT_USER.
//
// Each call opens the key (for reading in GetRegValue, with full access in the
// two writers), does its one operation and closes it again. A routine never raises: it reports a
// failure in a modal box (OK, exclamation icon) and returns False (0); True (-1) only when it got
// to its end. Value types are 1 (text) and 4 (32-bit number). Runs on the host's user-interface
// thread.
#pragma once

#include <cstdint>

#include "platform/com.h"
#include "platform/text.h"

namespace nelvik::settings::RegistryCmds {

// The settings key, below HKEY_CURRENT_USER.
inline constexpr char kKeyPath[] = "Software\\Microsoft\\Office\\Outlook\\Addins\\Mebrin.Addin";
inline constexpr int32_t kTypeText = 1;
inline constexpr int32_t kTypeNumber = 4;

// Creates the key when it is missing (class "1") and writes the value:
// type 1 takes vValue as text and stores its ANSI bytes and a NUL; type 4
// takes it as a signed 32-bit number (4 bytes, little-endian). Boxes are
// titled with the application title.
win::VARIANT_BOOL CreateRegValue(int32_t lValueType, TextView sValueName,
                                 const win::Variant& vValue) noexcept;

// Reads a value into the caller's field. A text is read into a 255-byte
// buffer, so with its NUL at most 254 characters; a number into 4 bytes. The
// result follows the type stored, not the type asked for (a text asked for as
// a number gives an empty text, a number asked for as a text gives 0, any
// other type gives 1), converted into the destination: out of range or not a
// number for the 16-bit field is a run-time error, shown in a box whatever
// bShowErrors says. Missing key or value boxes only when bShowErrors is True.
// vValue changes only when the result is True.
win::VARIANT_BOOL GetRegValue(TextView sValueName, int32_t lValueType, int16_t& vValue,
                              win::VARIANT_BOOL bShowErrors) noexcept;
win::VARIANT_BOOL GetRegValue(TextView sValueName, int32_t lValueType, Text& vValue,
                              win::VARIANT_BOOL bShowErrors) noexcept;

// Writes a value, as CreateRegValue does, into the key, which must exist.
win::VARIANT_BOOL SetRegValue(TextView sValueName, int32_t lValueType,
                              const win::Variant& vValue) noexcept;

// Not one of the three: reads a text value whole, whatever its length and
// whether or not it was stored with its NUL. False, without a box, when the
// key or the value is missing or the value is not a text. For the settings
// load, so that it never writes over a text GetRegValue cannot take.
bool ReadWholeText(TextView sValueName, Text& vValue) noexcept;

// Not one of the three: what the platform answers when asked for the value's
// type and size through a key opened for reading: ERROR_SUCCESS,
// ERROR_FILE_NOT_FOUND for a missing key or value, or the store's own code
// when the store itself is at fault (win::IsRegistryStoreError). No box. Tells
// a value that is not there from a store that cannot be read.
win::LONG ProbeValue(TextView sValueName) noexcept;

}  // namespace nelvik::settings::RegistryCmds
