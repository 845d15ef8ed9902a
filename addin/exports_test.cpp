// libnelvik.so as a client meets it: loaded by path, reached only through
// its four exports.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "addin/test_support.h"
#include "host/extensibility.h"
#include "platform/files.h"
#include "platform/library.h"
#include "platform/msgbox.h"
#include "simhost/client.h"

namespace nelvik::addin {
namespace {

using win::ComPtr;

// Both tests run the built library against a temporary registry, with message boxes recorded and
// expected to stay empty. The first resolves the exports by hand and goes in order through
// registration, class factory, connection, a sent mail, shutdown, unloading and unregistration.
// The second only registers, then leaves the simulated client to find and connect the add-in from
// registry entries.
constexpr win::CLSID kClsid = win::MakeGuid("{49D63657-1AA6-49BE-9B1D-4759284BFF24}");

// Without NELVIK_BIN the library is looked for in the current folder. canonical throws when the
// file is missing, and otherwise gives the absolute, link-free path that the registered one is
// compared with.
std::string LibraryPath() {
  const char* bin = std::getenv("NELVIK_BIN");
  return std::filesystem::canonical(std::string(bin ? bin : ".") + "/libnelvik.so").string();
}

// The cast is unchecked, so F must be the export's exact function type.
template <class F>
F Export(win::HMODULE lib, const char* name) {
  return reinterpret_cast<F>(win::GetProcAddress(lib, name));
}

TEST(Exports, TheLibraryServesTheAddinThroughItsFourEntryPoints) {
  // Declared before the library handle, so it is destroyed after it.
  testing::TempRegistry registry;
  win::RecordingMessageBoxes boxes;
  const std::string path = LibraryPath();
  win::unique_module lib(win::LoadLibraryA(path.c_str()));
  ASSERT_TRUE(lib) << path;

  auto get_class_object = Export<win::PFN_DllGetClassObject>(lib.get(), "DllGetClassObject");
  auto can_unload = Export<win::PFN_DllCanUnloadNow>(lib.get(), "DllCanUnloadNow");
  auto register_server = Export<win::PFN_DllRegisterServer>(lib.get(), "DllRegisterServer");
  auto unregister_server = Export<win::PFN_DllUnregisterServer>(lib.get(), "DllUnregisterServer");
  ASSERT_TRUE(get_class_object && can_unload && register_server && unregister_server);
  // Nothing else is reachable, not even the functions behind the exports.
  for (const char* hidden :
       {"_ZN6nelvik5addin12CanUnloadNowEv", "_ZN6nelvik5addin14LoadResPictureEi"})
    EXPECT_EQ(win::GetProcAddress(lib.get(), hidden), nullptr) << hidden;

  // Registration records the library's own path.
  ASSERT_EQ(register_server(), win::S_OK);
  EXPECT_EQ(testing::ReadText(win::HKEY_CLASSES_ROOT,
                              "CLSID\\{49D63657-1AA6-49BE-9B1D-4759284BFF24}\\InprocServer32"),
            win::ToWindowsPath(path));

  {
    // The inner block destroys the client, the window and the attachment list before the library
    // is asked again whether it can unload.
    simhost::ClientOptions options;
    options.profile_dir = registry.dir() + "/profile";
    simhost::Client client(options);
    ComPtr<win::IClassFactory> factory;
    ASSERT_EQ(get_class_object(kClsid, win::IidOf<win::IClassFactory>(), factory.put_void()),
              win::S_OK);
    ComPtr<host::IDTExtensibility2> addin;
    ASSERT_EQ(factory->CreateInstance(nullptr, host::IDTExtensibility2::iid, addin.put_void()),
              win::S_OK);
    // With the factory gone, the later S_FALSE from can_unload cannot be owed to it.
    factory.reset();
    ASSERT_EQ(
        addin->OnConnection(client.application().get(), host::ext_cm_Startup, nullptr, nullptr),
        win::S_OK);
    ASSERT_EQ(addin->OnStartupComplete(nullptr), win::S_OK);

    simhost::MailSpec spec;
    spec.attachments = {{u"notes.txt", std::string(2000, 'n')}};
    simhost::Window w = client.OpenMail(spec);
    ASSERT_EQ(client.Click(w, u"Nelvik").error.number, 0);
    ASSERT_EQ(client.Send(w).status, simhost::SendStatus::kSent);
    auto sent = simhost::Client::AttachmentsOf(w.item().get());
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].name, u"notes.zip");
    // S_FALSE here because the add-in is still connected and referenced; unloading now would leave
    // its callers with code that is gone.
    EXPECT_EQ(can_unload(), win::S_FALSE);

    ASSERT_EQ(addin->OnBeginShutdown(nullptr), win::S_OK);
    ASSERT_EQ(addin->OnDisconnection(host::ext_dm_HostShutdown, nullptr), win::S_OK);
    // The test's last reference goes after OnDisconnection but before the client shuts down.
    addin.reset();
    client.Shutdown();
  }
  EXPECT_EQ(can_unload(), win::S_OK);
  EXPECT_TRUE(boxes.boxes.empty());

  // Called while lib still holds the module, since the pointer leads into its code.
  ASSERT_EQ(unregister_server(), win::S_OK);
  EXPECT_FALSE(testing::KeyExists(win::HKEY_CLASSES_ROOT, "Nelvik.Addin"));
}

// The way the mail client finds it: its add-in entry (written here, as an
// installer would) -> ProgID -> class -> InprocServer32 -> the exports.
TEST(Exports, TheClientLoadsTheRegisteredLibraryFromItsAddinEntry) {
  testing::TempRegistry registry;
  win::RecordingMessageBoxes boxes;
  {
    // This handle lasts only for the registration, so the client has to load the library itself
    // from the registered path.
    win::unique_module lib(win::LoadLibraryA(LibraryPath().c_str()));
    ASSERT_TRUE(lib);
    auto register_server = Export<win::PFN_DllRegisterServer>(lib.get(), "DllRegisterServer");
    ASSERT_EQ(register_server(), win::S_OK);
  }
  const std::string entry = "Software\\Microsoft\\Office\\Outlook\\Addins\\Nelvik.Addin";
  testing::WriteText(win::HKEY_CURRENT_USER, entry, "FriendlyName", "Nelvik");
  {
    win::unique_hkey key;
    ASSERT_EQ(win::RegOpenKeyExA(win::HKEY_CURRENT_USER, entry.c_str(), 0, win::KEY_ALL_ACCESS,
                                 key.put()),
              win::ERROR_SUCCESS);
    // LoadBehavior is a bit set: 1 (connected) + 2 (load at startup) = 3.
    const win::DWORD load_at_startup = 3;
    ASSERT_EQ(win::RegSetValueExA(key.get(), "LoadBehavior", 0, win::REG_DWORD,
                                  reinterpret_cast<const win::BYTE*>(&load_at_startup),
                                  sizeof load_at_startup),
              win::ERROR_SUCCESS);
  }

  simhost::ClientOptions options;
  options.profile_dir = registry.dir() + "/profile";
  simhost::Client client(options);
  std::vector<simhost::AddinStatus> started = client.StartAddins();
  ASSERT_EQ(started.size(), 1u);
  EXPECT_EQ(started[0].prog_id, "Nelvik.Addin");
  ASSERT_TRUE(started[0].connected) << ToUtf8(started[0].error.description);

  simhost::MailSpec spec;
  // One file of each kind: .txt gets zipped, while .ics is among the extensions ignored by
  // default.
  spec.attachments = {{u"notes.txt", std::string(2000, 'n')}, {u"invite.ics", "BEGIN:VCALENDAR"}};
  simhost::Window w = client.OpenMail(spec);
  ASSERT_EQ(client.Click(w, u"Nelvik").error.number, 0);
  ASSERT_EQ(client.Send(w).status, simhost::SendStatus::kSent);
  auto sent = simhost::Client::AttachmentsOf(w.item().get());
  ASSERT_EQ(sent.size(), 2u);
  // Two files go in and two come out, but the order turns: notes.txt was first, and its archive
  // comes after the untouched invite.ics.
  EXPECT_EQ(sent[0].name, u"invite.ics");
  EXPECT_EQ(sent[1].name, u"notes.zip");
  // Shut down before the boxes are checked, so that one shown during disconnection would count
  // too.
  client.Shutdown();
  EXPECT_TRUE(boxes.boxes.empty());
}

}  // namespace
}  // namespace nelvik::addin
