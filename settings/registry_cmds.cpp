/*
 * Reads and writes single values below one fixed key, opening the key anew in each call and
 * letting unique_hkey close it on every way out. The reading side goes through Get, which opens
 * the key, lets ReadValue form a Variant from the stored type and converts that with Store. The
 * two writers share WriteValue and differ in whether the key may be created. Failures arrive
 * either as a platform code or as an exception, and no exception leaves a public function.
 * ReadWholeText and ProbeValue report without boxes, for callers that have to look closer after a
 * failed read.
 */
#include "settings/registry_cmds.h"

#include <algorithm>
#include <string>

#include "platform/error.h"
#include "platform/msgbox.h"
#include "platform/registry.h"
#include "resources/version.h"

namespace nelvik::settings::RegistryCmds {
namespace {

using win::VARIANT_BOOL;
using win::VARIANT_FALSE;
using win::VARIANT_TRUE;

constexpr char16_t kGetSetTitle[] = u"Ruviror Ezuravir";
constexpr char16_t kErrorTitle[] = u"YourAppName";
// Includes the NUL, so 254 characters of one byte each fit with their terminator. Longer texts
// need ReadWholeText.
constexpr win::DWORD kTextBufferSize = 255;

// Shows one box; a failing presenter is not the caller's error.
void Box(TextView text, TextView title) noexcept {
  // Box is noexcept and is also called from catch blocks, so an exception that got out of it would
  // end the process.
  try {
    win::MessageBoxA(nullptr, ToAnsi(text).c_str(), ToAnsi(title).c_str(),
                     win::MB_OK | win::MB_ICONEXCLAMATION);
  } catch (...) {
  }
}

// Three lines joined by CR LF, the last the platform's return code.
Text Lines(TextView first, TextView second, win::LONG code) {
  return Text(first) + u"\r\n" + Text(second) + u"\r\nDLL Returned=" +
         FromUtf8(std::to_string(code));
}

Text KeyPath() {
  return FromAnsi(kKeyPath);
}

// Writes vValue as type 1 or 4 through an open key; the platform's result.
win::LONG WriteValue(win::HKEY key, int32_t lValueType, TextView sValueName,
                     const win::Variant& vValue) {
  std::string name = ToAnsi(sValueName);
  if (lValueType == kTypeText) {
    // The bytes are counted after conversion to ANSI, and the 1 added below is the NUL that
    // c_str() supplies. An empty text is therefore stored as one NUL byte, not as size 0.
    std::string data = ToAnsi(vValue.ToText());
    return win::RegSetValueExA(key, name.c_str(), 0, win::REG_SZ,
                               reinterpret_cast<const win::BYTE*>(data.c_str()),
                               static_cast<win::DWORD>(data.size() + 1));
  }
  if (lValueType == kTypeNumber) {
    uint32_t n = static_cast<uint32_t>(vValue.ToI4());
    // Shifts fix the order as little-endian whatever the machine's own: 1 becomes 01 00 00 00 and
    // -1 becomes FF FF FF FF.
    win::BYTE bytes[4] = {static_cast<win::BYTE>(n), static_cast<win::BYTE>(n >> 8),
                          static_cast<win::BYTE>(n >> 16), static_cast<win::BYTE>(n >> 24)};
    return win::RegSetValueExA(key, name.c_str(), 0, win::REG_DWORD, bytes, 4);
  }
  // Leaves as an exception, which the calling writer's catch turns into a box and a False result.
  Raise(kErrInvalidArgument,
        u"Registry value type " + FromUtf8(std::to_string(lValueType)) + u" is not supported");
}

// Reads the value and forms the result from the type the registry reports.
// Returns the platform's result; *result is set only on success.
win::LONG ReadValue(win::HKEY key, TextView sValueName, int32_t lValueType, win::Variant* result) {
  std::string name = ToAnsi(sValueName);
  std::string text_buffer;
  // Zeroed because a number asked for as a text is read into the other buffer. The REG_DWORD
  // branch then finds these zeros and gives 0.
  win::BYTE number_buffer[4] = {0, 0, 0, 0};
  win::DWORD type = win::REG_NONE;
  win::DWORD size = 0;
  win::LONG rc;
  if (lValueType == kTypeText) {
    text_buffer = ToAnsi(Text(kTextBufferSize, u'\0'));
    // Goes in as the room available and comes back as the bytes stored, which the REG_SZ branch
    // relies on.
    size = static_cast<win::DWORD>(text_buffer.size());
    rc = win::RegQueryValueExA(key, name.c_str(), nullptr, &type,
                               reinterpret_cast<win::BYTE*>(text_buffer.data()), &size);
  } else if (lValueType == kTypeNumber) {
    size = sizeof number_buffer;
    rc = win::RegQueryValueExA(key, name.c_str(), nullptr, &type, number_buffer, &size);
  } else {
    Raise(kErrInvalidArgument,
          u"Registry value type " + FromUtf8(std::to_string(lValueType)) + u" is not supported");
  }
  // A value larger than its buffer ends here too, so a cut text is not taken for a whole one.
  if (rc != win::ERROR_SUCCESS) return rc;

  // The branch follows the stored type, so the buffer it looks at may not be the one that was
  // filled. For a text asked for as a number, text_buffer is empty and the min below gives length
  // 0 instead of reading past its end.
  if (type == win::REG_SZ) {
    // The size counts the terminating NUL when the writer stored one; a text
    // stored without it (size 0 included) is taken whole. Counted in bytes,
    // before the conversion, so that a character of two bytes is not cut.
    size_t n = std::min<size_t>(size, text_buffer.size());
    // Takes off one NUL at most: ".a" with its NUL has size 3 and gives 2 characters, and without
    // it size 2 also gives 2.
    if (n > 0 && text_buffer[n - 1] == '\0') --n;
    *result = win::Variant(FromAnsi(std::string_view(text_buffer).substr(0, n)));
  } else if (type == win::REG_DWORD) {
    // The bytes 40 9C 00 00 give 40000, and four FF bytes give -1 after the cast to signed.
    uint32_t n = uint32_t{number_buffer[0]} | uint32_t{number_buffer[1]} << 8 |
                 uint32_t{number_buffer[2]} << 16 | uint32_t{number_buffer[3]} << 24;
    *result = win::Variant(static_cast<int32_t>(n));
  } else {
    *result = win::Variant(int32_t{1});
  }
  return rc;
}

// The field's type picks the overload and with it the conversion. ToI2 raises for a number outside
// 16 bits, such as 40000, before out is assigned.
void Store(const win::Variant& v, int16_t& out) {
  out = v.ToI2();
}
void Store(const win::Variant& v, Text& out) {
  out = v.ToText();
}

template <class Destination>
VARIANT_BOOL Get(TextView sValueName, int32_t lValueType, Destination& vValue,
                 VARIANT_BOOL bShowErrors) noexcept {
  VARIANT_BOOL result = VARIANT_FALSE;
  try {
    // Reading asks only for reading, so that a key the user may not write
    // still gives its settings.
    win::unique_hkey key;
    win::LONG rc =
        win::RegOpenKeyExA(win::HKEY_CURRENT_USER, kKeyPath, 0, win::KEY_READ, key.put());
    if (rc != win::ERROR_SUCCESS) {
      if (bShowErrors)
        Box(Lines(u"Error Opening Registry Key Entry:", u"Key/Path=" + KeyPath(), rc),
            kGetSetTitle);
      return result;
    }
    win::Variant value;
    rc = ReadValue(key.get(), sValueName, lValueType, &value);
    // Closed early, so that the key is not held open while one of the boxes below waits for the
    // user.
    key.reset();
    if (rc != win::ERROR_SUCCESS) {
      if (bShowErrors)
        Box(Lines(u"Error Retrieving Registry Key Entry:", u"Key=" + Text(sValueName), rc),
            kGetSetTitle);
      return result;
    }
    // Converted first, stored after: a failed conversion leaves vValue alone.
    Destination converted{};
    Store(value, converted);
    vValue = std::move(converted);
    result = VARIANT_TRUE;
  } catch (...) {
    // Reached when the value was read but could not be converted, among other errors. It does not
    // look at bShowErrors, so a quiet read can still show a box.
    Box(CurrentError().description(), kErrorTitle);
  }
  return result;
}

}  // namespace

VARIANT_BOOL CreateRegValue(int32_t lValueType, TextView sValueName,
                            const win::Variant& vValue) noexcept {
  VARIANT_BOOL result = VARIANT_FALSE;
  constexpr TextView title = resources::kAppTitle;
  try {
    win::unique_hkey key;
    win::DWORD disposition = 0;
    // Opens the key when it exists and creates it otherwise; disposition, which tells the two
    // apart, is not looked at. Full access is asked for, so a key the user may only read fails
    // here, before any write.
    win::LONG rc =
        win::RegCreateKeyExA(win::HKEY_CURRENT_USER, kKeyPath, 0, "1", win::REG_OPTION_NON_VOLATILE,
                             win::KEY_ALL_ACCESS, nullptr, key.put(), &disposition);
    if (rc != win::ERROR_SUCCESS) {
      Box(Lines(u"Error Creating Registry Key Entry:", u"Key=" + KeyPath(), rc), title);
      return result;
    }
    rc = WriteValue(key.get(), lValueType, sValueName, vValue);
    if (rc != win::ERROR_SUCCESS) {
      // Names the value, where the box above names the key path, so the text shows which of the
      // two steps failed.
      Box(Lines(u"Error Creating Registry Key Entry:", u"Key=" + Text(sValueName), rc), title);
      return result;
    }
    result = VARIANT_TRUE;
  } catch (...) {
    Box(CurrentError().description(), title);
  }
  return result;
}

VARIANT_BOOL GetRegValue(TextView sValueName, int32_t lValueType, int16_t& vValue,
                         VARIANT_BOOL bShowErrors) noexcept {
  return Get(sValueName, lValueType, vValue, bShowErrors);
}

VARIANT_BOOL GetRegValue(TextView sValueName, int32_t lValueType, Text& vValue,
                         VARIANT_BOOL bShowErrors) noexcept {
  return Get(sValueName, lValueType, vValue, bShowErrors);
}

VARIANT_BOOL SetRegValue(TextView sValueName, int32_t lValueType,
                         const win::Variant& vValue) noexcept {
  VARIANT_BOOL result = VARIANT_FALSE;
  try {
    win::unique_hkey key;
    // Opening does not create, so a missing key ends in the box below with code 2 and nothing is
    // written.
    win::LONG rc =
        win::RegOpenKeyExA(win::HKEY_CURRENT_USER, kKeyPath, 0, win::KEY_ALL_ACCESS, key.put());
    if (rc != win::ERROR_SUCCESS) {
      Box(Lines(u"Error Opening Registry Key Entry:", u"Key/Path=" + KeyPath(), rc), kGetSetTitle);
      return result;
    }
    rc = WriteValue(key.get(), lValueType, sValueName, vValue);
    if (rc != win::ERROR_SUCCESS) {
      Box(Lines(u"Error Setting Registry Key Entry:", u"Key=" + Text(sValueName), rc),
          kGetSetTitle);
      return result;
    }
    result = VARIANT_TRUE;
  } catch (...) {
    Box(CurrentError().description(), kErrorTitle);
  }
  return result;
}

bool ReadWholeText(TextView sValueName, Text& vValue) noexcept {
  try {
    win::unique_hkey key;
    if (win::RegOpenKeyExA(win::HKEY_CURRENT_USER, kKeyPath, 0, win::KEY_QUERY_VALUE, key.put()))
      return false;
    std::string name = ToAnsi(sValueName);
    win::DWORD type = 0, size = 0;
    // With no data buffer the call gives only type and size, so length does not matter. Any
    // nonzero code counts as failure.
    if (win::RegQueryValueExA(key.get(), name.c_str(), nullptr, &type, nullptr, &size) ||
        type != win::REG_SZ)
      return false;
    std::string data(size, '\0');
    // Another writer may change it in between; then it is not read this time.
    if (win::RegQueryValueExA(key.get(), name.c_str(), nullptr, &type,
                              reinterpret_cast<win::BYTE*>(data.data()), &size) ||
        type != win::REG_SZ)
      return false;
    // The value may have become shorter since its size was asked for, so the length comes from the
    // second call.
    data.resize(size);
    // One NUL at most, as in ReadValue: 300 characters stored with it come as 301 bytes and leave
    // 300.
    if (!data.empty() && data.back() == '\0') data.pop_back();
    // Assigned last, so the caller's text is unchanged on each path that returns false.
    vValue = FromAnsi(data);
    return true;
  } catch (...) {
    return false;
  }
}

win::LONG ProbeValue(TextView sValueName) noexcept {
  try {
    win::unique_hkey key;
    // A missing key and a store that cannot be opened both show up here, told apart by the code.
    if (win::LONG rc =
            win::RegOpenKeyExA(win::HKEY_CURRENT_USER, kKeyPath, 0, win::KEY_READ, key.put()))
      return rc;
    std::string name = ToAnsi(sValueName);
    win::DWORD type = 0, size = 0;
    // No data is asked for, so a text too long for the ordinary read still answers ERROR_SUCCESS
    // and is not mistaken for a fault of the store.
    return win::RegQueryValueExA(key.get(), name.c_str(), nullptr, &type, nullptr, &size);
  } catch (...) {
    // Stands in for any exception, since the caller expects a platform code and nothing may leave
    // a noexcept function.
    return win::ERROR_NOT_ENOUGH_MEMORY;
  }
}

}  // namespace nelvik::settings::RegistryCmds
