// nelvik settings: shows the add-in's two settings, or changes them through
// the add-in's own COM interface (_Addin.SetRegistryValues, then
// CheckRegistryValues), the way an outside client of the add-in does.
#include <cstdio>
#include <optional>
#include <string>

#include "addin/addin.h"
#include "addin/typelib.h"
#include "cli/arguments.h"
#include "cli/command.h"
#include "cli/install.h"
#include "platform/bstr.h"
#include "platform/com.h"
#include "platform/error.h"
#include "platform/library.h"
#include "platform/registry.h"
#include "platform/text.h"
#include "settings/addin_settings.h"
#include "settings/registry_cmds.h"
#include "settings/tamrel_settings.h"
#ifndef _WIN32
#include "simhost/client.h"
#endif

namespace nelvik::cli {
namespace {

struct StoredSettings {
  std::optional<int16_t> zip_mail_items;  // empty: not readable, the add-in would write its default
  std::optional<Text> ignore_extensions;
};

// Reads the two values as the add-in's settings load does, writing nothing.
// A store that cannot be read is an error, never "not stored".
StoredSettings ReadStored() {
  namespace rc = settings::RegistryCmds;
  for (const char16_t* name : {settings::kSwitchValueName, settings::kIgnoreValueName})
    if (win::LONG code = rc::ProbeValue(name); win::IsRegistryStoreError(code))
      Raise(kErrPathFileAccess,
            u"cannot read the settings: " + FromUtf8(win::DescribeRegistryStoreError(code)));
  StoredSettings s;
  int16_t zip = 0;
  if (rc::GetRegValue(settings::kSwitchValueName, rc::kTypeNumber, zip, win::VARIANT_FALSE))
    s.zip_mail_items = zip;
  Text ignore;
  if (rc::GetRegValue(settings::kIgnoreValueName, rc::kTypeText, ignore, win::VARIANT_FALSE) ||
      rc::ReadWholeText(settings::kIgnoreValueName, ignore))
    s.ignore_extensions = ignore;
  return s;
}

void PrintSettings(const StoredSettings& s) {
  if (s.zip_mail_items)
    std::printf("switch: %s\n", *s.zip_mail_items ? "on" : "off");
  else
    std::printf("switch: on (default, written at the add-in's next start)\n");
  if (s.ignore_extensions)
    std::printf("ignore: %s\n", ToUtf8(*s.ignore_extensions).c_str());
  else
    std::printf("ignore: %s (default, written at the add-in's next start)\n",
                ToUtf8(settings::kDefaultIgnoreExtensions).c_str());
}

#ifdef _WIN32
std::string HexCode(win::HRESULT hr) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "0x%08X", static_cast<unsigned>(hr));
  return buf;
}

// COM for the command's thread while the add-in object lives.
class ComApartment {
 public:
  ComApartment() : hr_(::CoInitializeEx(nullptr, ::COINIT_APARTMENTTHREADED)) {}
  ~ComApartment() {
    if (win::SUCCEEDED(hr_)) ::CoUninitialize();
  }
  ComApartment(const ComApartment&) = delete;
  ComApartment& operator=(const ComApartment&) = delete;

 private:
  win::HRESULT hr_;
};

// The add-in object as an outside COM client makes it: the class registered
// for the ProgID, created in this process, asked for its default interface.
win::ComPtr<addin::_Addin> CreateAddinObject() {
  std::u16string prog_id = FromUtf8(kAddinProgId);
  win::CLSID clsid{};
  win::HRESULT hr = ::CLSIDFromProgID(reinterpret_cast<const wchar_t*>(prog_id.c_str()), &clsid);
  if (win::FAILED(hr))
    Raise(kErrLibraryNotLoaded,
          u"the class Nelvik.Addin is not registered (is the add-in "
          u"installed? 'nelvik install')");
  win::ComPtr<addin::_Addin> object;
  hr = ::CoCreateInstance(clsid, nullptr, ::CLSCTX_INPROC_SERVER, addin::IID__Addin,
                          object.put_void());
  if (win::FAILED(hr))
    Raise(kErrLibraryNotLoaded,
          FromUtf8("cannot create the Nelvik.Addin object (error " + HexCode(hr) +
                   "; is the add-in installed? 'nelvik install')"));
  return object;
}
#else
// The add-in object as an outside COM client makes it (through the class
// registered for the ProgID), asked for its default interface.
win::ComPtr<addin::_Addin> CreateAddinObject(win::unique_module& module) {
  win::ComPtr<host::IDTExtensibility2> made;
  try {
    made = simhost::Client::CreateAddinObject(kAddinProgId, &module);
  } catch (const RuntimeError& e) {
    Raise(e.number(), e.description() + u" (is the add-in installed? 'nelvik install')");
  }
  auto object = made.As<addin::_Addin>();
  if (!object) Raise(kErrTypeMismatch, u"the Nelvik.Addin object has no _Addin interface");
  return object;
}
#endif

// The longest ignore list the add-in's settings load reads back.
constexpr size_t kLongestIgnoreList = 254;

struct Change {
  std::string zip_switch;  // "on", "off" or empty
  std::optional<std::string> ignore;
};

int RunSettings(const Change& change) {
  // The list is stored in the ANSI code page: one it cannot hold exactly
  // would be stored as another list ('?' in place of what it lacks), so it is
  // refused before anything is written.
  std::optional<Text> ignore_given;
  if (change.ignore) {
    if (std::optional<Text> why = NotInCodePage(*change.ignore)) {
      std::fprintf(stderr,
                   "nelvik settings: the ignore list '%s' cannot be stored: %s; nothing was "
                   "changed\n",
                   ToUtf8(TypedText(*change.ignore).value_or(FromAnsi(*change.ignore))).c_str(),
                   ToUtf8(*why).c_str());
      return 1;
    }
    ignore_given = TypedText(*change.ignore);
    // Nor one longer than the add-in reads back: at its next start it would
    // write its default over it.
    if (size_t bytes = ToAnsi(*ignore_given).size(); bytes > kLongestIgnoreList) {
      std::fprintf(stderr,
                   "nelvik settings: the ignore list is %zu bytes long; the add-in reads at most "
                   "%zu; nothing was changed\n",
                   bytes, kLongestIgnoreList);
      return 1;
    }
  }
  StoredSettings stored = ReadStored();
  if (change.zip_switch.empty() && !change.ignore) {
    PrintSettings(stored);
    return 0;
  }
#ifdef _WIN32
  ComApartment apartment;
  {
    win::ComPtr<addin::_Addin> object = CreateAddinObject();
#else
  win::unique_module module;
  {
    win::ComPtr<addin::_Addin> object = CreateAddinObject(module);
#endif
    // Loading first makes the settings key and any missing value, so that
    // the write below has a key to write into and a value to keep for the
    // setting that is not being changed.
    win::ThrowIfFailed(object->CheckRegistryValues());
    StoredSettings now = ReadStored();
    int16_t zip = change.zip_switch.empty()
                      ? now.zip_mail_items.value_or(settings::kDefaultZipMailItems)
                      : (change.zip_switch == "on" ? 1 : 0);
    Text ignore = ignore_given ? *ignore_given
                               : now.ignore_extensions.value_or(settings::kDefaultIgnoreExtensions);
    win::unique_bstr ignore_bstr(ignore);
    settings::Tamrel_Settings record{zip, ignore_bstr.get()};
    win::ThrowIfFailed(object->SetRegistryValues(&record));
    win::ThrowIfFailed(object->CheckRegistryValues());

    // SetRegistryValues reports its failures only in boxes: check that what
    // is stored now is what was asked for.
    StoredSettings after = ReadStored();
    bool zip_ok = after.zip_mail_items && (*after.zip_mail_items != 0) == (zip != 0);
    bool ignore_ok = after.ignore_extensions == ignore;
    PrintSettings(after);
    if (!zip_ok || !ignore_ok) {
      std::fprintf(stderr, "nelvik settings: the new settings were not stored\n");
      return 1;
    }
  }
#ifndef _WIN32
  auto can_unload = reinterpret_cast<win::PFN_DllCanUnloadNow>(
      win::GetProcAddress(module.get(), "DllCanUnloadNow"));
  if (can_unload && can_unload() != win::S_OK) module.release();  // still in use: keep it loaded
#endif
  return 0;
}

void Setup(CLI::App& app, int& exit_code) {
  static Change change;
  auto* cmd = app.add_subcommand("settings",
                                 "Show the add-in's settings, or change them through the add-in");
  cmd->add_option("--switch", change.zip_switch, "Zip outgoing attachments at all: on or off")
      ->check(CLI::IsMember({"on", "off"}));
  cmd->add_option("--ignore", change.ignore,
                  "Extensions never zipped, with their dots, separated by blanks");
  cmd->callback([&exit_code] { exit_code = RunSettings(change); });
}

CommandRegistration registration(Setup);

}  // namespace
}  // namespace nelvik::cli
