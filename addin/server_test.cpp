#include "addin/server.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "addin/module.h"
#include "addin/picture.h"
#include "addin/test_support.h"
#include "addin/typelib.h"
#include "host/extensibility.h"
#include "platform/library.h"
#include "platform/winbase.h"

namespace nelvik::addin {
namespace {

using win::ComPtr;

TEST(ClassFactory, HandsOutAddinObjectsForItsClassOnly) {
  ComPtr<win::IClassFactory> factory;
  constexpr win::CLSID other = win::MakeGuid("{00000000-1111-2222-3333-444444444444}");
  // A non-null start value makes the null check below meaningful: it passes only if the failing
  // call itself cleared the pointer.
  void* p = reinterpret_cast<void*>(1);
  EXPECT_EQ(GetClassObject(other, win::IidOf<win::IClassFactory>(), &p),
            win::CLASS_E_CLASSNOTAVAILABLE);
  EXPECT_EQ(p, nullptr);
  EXPECT_EQ(GetClassObject(CLSID_Addin, win::IidOf<win::IClassFactory>(), nullptr), win::E_POINTER);
  // The class is right but the interface belongs to the add-in object, not to its factory, so the
  // request must fail here and succeed through CreateInstance below.
  EXPECT_EQ(GetClassObject(CLSID_Addin, host::IDTExtensibility2::iid, &p), win::E_NOINTERFACE);
  ASSERT_EQ(GetClassObject(CLSID_Addin, win::IidOf<win::IClassFactory>(), factory.put_void()),
            win::S_OK);

  ComPtr<host::IDTExtensibility2> ext;
  ASSERT_EQ(factory->CreateInstance(nullptr, host::IDTExtensibility2::iid, ext.put_void()),
            win::S_OK);
  // One object behind every interface the coclass names; IDispatch is _Addin's.
  ComPtr<win::IDispatch> disp = ext.As<win::IDispatch>();
  ASSERT_TRUE(disp);
  win::DISPID id = 0;
  // The name is in lower case on purpose: the member is declared as CheckRegistryValues, and
  // lookup has to ignore letter case.
  win::LPOLESTR names[] = {const_cast<win::LPOLESTR>(win::AsOle(u"checkregistryvalues"))};
  EXPECT_EQ(disp->GetIDsOfNames(win::kNullIid, names, 1, win::LOCALE_USER_DEFAULT, &id), win::S_OK);
  EXPECT_EQ(id, DISPID_CheckRegistryValues);
  // COM identity is decided by IUnknown, so two different interface pointers can still be the same
  // object; comparing the raw pointers would not show that.
  EXPECT_TRUE(win::SameObject(ext.get(), disp.get()));

  // Set to non-null again, because the earlier failures left it null and would hide a
  // CreateInstance that forgets to clear it.
  p = reinterpret_cast<void*>(1);
  EXPECT_EQ(factory->CreateInstance(ext.get(), win::IidOf<win::IUnknown>(), &p),
            win::CLASS_E_NOAGGREGATION);
  EXPECT_EQ(p, nullptr);
  EXPECT_EQ(factory->CreateInstance(nullptr, win::IidOf<win::IClassFactory>(), &p),
            win::E_NOINTERFACE);
  EXPECT_EQ(p, nullptr);
}

TEST(CanUnloadNow, AnswersFromLiveObjectsAndLocks) {
  ASSERT_EQ(CanUnloadNow(), win::S_OK) << LiveObjects() << " objects alive before the test";
  ComPtr<win::IClassFactory> factory;
  ASSERT_EQ(GetClassObject(CLSID_Addin, win::IidOf<win::IClassFactory>(), factory.put_void()),
            win::S_OK);
  EXPECT_EQ(CanUnloadNow(), win::S_FALSE);
  ASSERT_EQ(factory->LockServer(win::TRUE), win::S_OK);
  ComPtr<win::IUnknown> addin;
  ASSERT_EQ(factory->CreateInstance(nullptr, win::IidOf<win::IUnknown>(), addin.put_void()),
            win::S_OK);
  factory.reset();
  EXPECT_EQ(CanUnloadNow(), win::S_FALSE);  // the object and the lock
  addin.reset();
  EXPECT_EQ(CanUnloadNow(), win::S_FALSE);  // the lock
  {
    // A picture a button still holds is the system's: it keeps nothing of
    // this library loaded.
    ComPtr<host::IPictureDisp> pic = LoadResPicture(101);
    ComPtr<win::IClassFactory> f;
    ASSERT_EQ(GetClassObject(CLSID_Addin, win::IidOf<win::IClassFactory>(), f.put_void()),
              win::S_OK);
    ASSERT_EQ(f->LockServer(win::FALSE), win::S_OK);
    ASSERT_EQ(f->LockServer(win::FALSE), win::S_OK);  // one unlock too many is ignored
    f.reset();
    EXPECT_EQ(CanUnloadNow(), win::S_OK);
  }
}

#ifdef _WIN32
// Registration against the system's registry of the test prefix: every
// value of the table, a failed renewal put back as it was, and unregistering
// leaving what is not ours.
TEST(SystemRegistration, WritesTheTableAndPutsBackAFailedRenewal) {
  using testing::KeyExists;
  using testing::ReadText;
  using testing::WriteText;
  using win::HKEY_CLASSES_ROOT;
  const std::string class_key = "CLSID\\{49D63657-1AA6-49BE-9B1D-4759284BFF24}";
  const std::string other_version = "TypeLib\\{6654EAE9-2E2A-4614-8CB1-0D723F063F04}\\2.0";
  ASSERT_EQ(UnregisterServer(), win::S_OK);
  ASSERT_EQ(RegisterServer("C:/nelvik/old/Nelvik.dll"), win::S_OK);
  for (const RegistryEntry& e :
       RegistrationEntries("C:\\nelvik\\old\\Nelvik.dll", "C:\\nelvik\\old"))
    EXPECT_EQ(ReadText(HKEY_CLASSES_ROOT, e.key, e.name), e.text) << e.key << " " << e.name;

  // Fails the write after the first `ok` ones.
  class FailingWrite : public win::RegistryServiceWrapper {
   public:
    FailingWrite(win::RegistryService& target, int ok) : RegistryServiceWrapper(target), ok_(ok) {}
    win::LONG SetValue(win::RegKeyId key, std::string_view name, win::DWORD type,
                       std::string_view data) override {
      if (ok_-- == 0) return win::ERROR_REGISTRY_IO_FAILED;
      return target_.SetValue(key, name, type, data);
    }
    // Paths and names are written in UTF-16 there.
    win::LONG SetValueW(win::RegKeyId key, std::u16string_view name, win::DWORD type,
                        std::string_view data) override {
      if (ok_-- == 0) return win::ERROR_REGISTRY_IO_FAILED;
      return target_.SetValueW(key, name, type, data);
    }

   private:
    int ok_;
  };
  for (int ok : {0, 4, 16}) {
    FailingWrite failing(win::CurrentRegistryService(), ok);
    win::RegistryService* previous = win::SetRegistryService(&failing);
    EXPECT_EQ(RegisterServer("C:/nelvik/new/Nelvik.dll"), win::SELFREG_E_CLASS) << ok;
    win::SetRegistryService(previous);
    EXPECT_EQ(ReadText(HKEY_CLASSES_ROOT, class_key + "\\InprocServer32"),
              "C:\\nelvik\\old\\Nelvik.dll")
        << "after " << ok << " writes";
  }

  WriteText(HKEY_CLASSES_ROOT, other_version, "", "Nelvik, a later version");
  ASSERT_EQ(UnregisterServer(), win::S_OK);
  for (const std::string& key : RegisteredKeys())
    EXPECT_FALSE(KeyExists(HKEY_CLASSES_ROOT, key)) << key;
  EXPECT_TRUE(KeyExists(HKEY_CLASSES_ROOT, other_version));
  EXPECT_TRUE(KeyExists(HKEY_CLASSES_ROOT, "CLSID"));
  ASSERT_EQ(
      win::RegDeleteTreeA(HKEY_CLASSES_ROOT, "TypeLib\\{6654EAE9-2E2A-4614-8CB1-0D723F063F04}"),
      win::ERROR_SUCCESS);
}

// The archiver comes from beside the add-in library or from nowhere: a
// Dorrin.dll planted in the current folder or on PATH is never loaded, nor
// any other library planted there.
TEST(ArchiverBinding, LoadsOnlyTheCopyBesideTheLibrary) {
  namespace fs = std::filesystem;
  const fs::path bin = NELVIK_TEST_BIN;
  const fs::path root = fs::temp_directory_path() / "nelvik-pinned-archiver";
  fs::remove_all(root);
  const fs::path install = root / "install", empty = root / "empty", planted = root / "planted";
  for (const fs::path& d : {install, empty, planted}) fs::create_directories(d);
  fs::copy_file(bin / "Dorrin.dll", install / "Dorrin.dll");
  // Any loadable library will do as the plant: it must not be the one loaded.
  fs::copy_file(bin / "recording_archiver.dll", planted / "Dorrin.dll");
  const fs::path cwd = fs::current_path();
  fs::current_path(planted);
  std::string path = std::getenv("PATH") ? std::getenv("PATH") : "";
  _putenv_s("PATH", (planted.string() + ";" + path).c_str());

  // Nothing beside the library: nothing is loaded.
  PinArchiverBeside((empty / "Nelvik.dll").generic_string());
  EXPECT_EQ(win::LoadLibraryA("Dorrin.dll"), nullptr);

  PinArchiverBeside((install / "Nelvik.dll").generic_string());
  win::unique_module dorrin(win::LoadLibraryA("Dorrin.dll"));
  ASSERT_TRUE(dorrin);
  EXPECT_TRUE(fs::equivalent(win::ModuleFileName(dorrin.get()), install / "Dorrin.dll"))
      << win::ModuleFileName(dorrin.get());
  EXPECT_TRUE(win::GetProcAddress(dorrin.get(), "ZpArchive"));

  // Nor does any other library come from there: a name beside neither the
  // program nor the platform's module is the system's own or nothing.
  fs::copy_file(bin / "recording_archiver.dll", planted / "Planted.dll");
  EXPECT_EQ(win::LoadLibraryA("Planted.dll"), nullptr);
  EXPECT_TRUE(win::unique_module(win::LoadLibraryA("ole32.dll")));

  dorrin.reset();
  win::SetLibraryOverride("Dorrin.dll", "");
  _putenv_s("PATH", path.c_str());
  fs::current_path(cwd);
  fs::remove_all(root);
}

constexpr char kClsid[] = "{49D63657-1AA6-49BE-9B1D-4759284BFF24}";
constexpr char kIid[] = "{A20DA2A9-E2E7-43E0-94DF-308C202BA96E}";
const std::string kClassKey = std::string("CLSID\\") + kClsid;
const std::string kLibKey = "TypeLib\\{6654EAE9-2E2A-4614-8CB1-0D723F063F04}";
const std::string kItfKey = std::string("Interface\\") + kIid;
using testing::KeyExists;
using testing::ReadText;
using win::HKEY_CLASSES_ROOT;

// The other bitness's type library platform.
constexpr std::string_view kOtherPlatform = kTypeLibPlatform == "win64" ? "win32" : "win64";

std::optional<std::string> ReadInOtherView(const std::string& path) {
  win::unique_hkey k;
  if (win::RegOpenKeyExA(HKEY_CLASSES_ROOT, path.c_str(), 0, win::KEY_READ | win::kOtherBitnessView,
                         k.put()) != win::ERROR_SUCCESS)
    return std::nullopt;
  char data[512] = {};
  win::DWORD type = 0, size = sizeof data - 1;
  if (win::RegQueryValueExA(k.get(), "", nullptr, &type, reinterpret_cast<win::BYTE*>(data),
                            &size) != win::ERROR_SUCCESS)
    return std::nullopt;
  return std::string(data);
}

// The other bitness's library registered as its own registration writes it,
// in its view (the keys no view redirects land where they would anyway), and
// taken away again the same way.
void RegisterTheOtherBitness(const std::string& dll, const std::string& folder) {
  for (const RegistryEntry& e : RegistrationEntries(dll, folder, kOtherPlatform)) {
    win::unique_hkey k;
    ASSERT_EQ(win::RegCreateKeyExA(HKEY_CLASSES_ROOT, e.key.c_str(), 0, nullptr, 0,
                                   win::KEY_ALL_ACCESS | win::kOtherBitnessView, nullptr, k.put(),
                                   nullptr),
              win::ERROR_SUCCESS);
    ASSERT_EQ(win::RegSetValueExA(k.get(), e.name.c_str(), 0, win::REG_SZ,
                                  reinterpret_cast<const win::BYTE*>(e.text.c_str()),
                                  static_cast<win::DWORD>(e.text.size() + 1)),
              win::ERROR_SUCCESS);
  }
}
void UnregisterTheOtherBitness() {
  for (const char* parent : {"CLSID", "Interface"}) {
    win::unique_hkey k;
    ASSERT_EQ(win::RegOpenKeyExA(HKEY_CLASSES_ROOT, parent, 0,
                                 win::KEY_ALL_ACCESS | win::kOtherBitnessView, k.put()),
              win::ERROR_SUCCESS);
    win::RegDeleteTreeA(k.get(), std::string(parent) == "CLSID" ? kClsid : kIid);
  }
  win::RegDeleteTreeA(HKEY_CLASSES_ROOT,
                      (kLibKey + "\\1.0\\0\\" + std::string(kOtherPlatform)).c_str());
}

// Both bitnesses registered side by side: unregistering this one takes its own
// keys and leaves those the other still needs (the ProgID, the type library's
// version key with the other's file), which go with the last one out.
TEST(SystemRegistration, UnregisteringOneBitnessLeavesTheOthersRegistration) {
  const std::string own_file = kLibKey + "\\1.0\\0\\" + std::string(kTypeLibPlatform);
  const std::string other_file = kLibKey + "\\1.0\\0\\" + std::string(kOtherPlatform);
  ASSERT_EQ(UnregisterServer(), win::S_OK);
  RegisterTheOtherBitness("C:\\other\\Nelvik.dll", "C:\\other");
  ASSERT_EQ(RegisterServer("C:/nelvik/Nelvik.dll"), win::S_OK);
  if (ReadInOtherView(kClassKey + "\\InprocServer32") != "C:\\other\\Nelvik.dll") {
    UnregisterServer();
    GTEST_SKIP() << "this Windows has one view of the registry";
  }

  ASSERT_EQ(UnregisterServer(), win::S_OK);
  EXPECT_FALSE(KeyExists(HKEY_CLASSES_ROOT, kClassKey));
  EXPECT_FALSE(KeyExists(HKEY_CLASSES_ROOT, kItfKey));
  EXPECT_FALSE(KeyExists(HKEY_CLASSES_ROOT, own_file));
  // A client of the other bitness still finds the class by its ProgID.
  EXPECT_EQ(ReadText(HKEY_CLASSES_ROOT, "Nelvik.Addin\\CLSID"), std::string(kClsid));
  EXPECT_EQ(ReadInOtherView(kClassKey + "\\InprocServer32"), "C:\\other\\Nelvik.dll");
  EXPECT_TRUE(ReadInOtherView(kItfKey + "\\TypeLib").has_value());
  EXPECT_EQ(ReadText(HKEY_CLASSES_ROOT, kLibKey + "\\1.0"), "Nelvik");
  EXPECT_EQ(ReadText(HKEY_CLASSES_ROOT, other_file), "C:\\other\\Nelvik.dll");
  EXPECT_EQ(ReadText(HKEY_CLASSES_ROOT, kLibKey + "\\1.0\\HELPDIR"), "C:\\other");

  // Registered again and the other gone: this one is the last, and takes all.
  ASSERT_EQ(RegisterServer("C:/nelvik/Nelvik.dll"), win::S_OK);
  UnregisterTheOtherBitness();
  ASSERT_EQ(UnregisterServer(), win::S_OK);
  EXPECT_FALSE(KeyExists(HKEY_CLASSES_ROOT, "Nelvik.Addin"));
  EXPECT_FALSE(KeyExists(HKEY_CLASSES_ROOT, kLibKey));
  EXPECT_FALSE(ReadInOtherView(kClassKey).has_value());
}
#endif

#ifndef _WIN32
// Registration is checked against a private registry store; on Windows it
// would write the system's.
using testing::KeyExists;
using testing::ReadText;
using testing::TempRegistry;
using testing::WriteText;
using win::HKEY_CLASSES_ROOT;

// The identifiers are spelled out here instead of taken from typelib.h, so an accidental change
// there makes these tests fail.
constexpr char kClsid[] = "{49D63657-1AA6-49BE-9B1D-4759284BFF24}";
constexpr char kLibid[] = "{6654EAE9-2E2A-4614-8CB1-0D723F063F04}";
constexpr char kIid[] = "{A20DA2A9-E2E7-43E0-94DF-308C202BA96E}";
const std::string kClassKey = std::string("CLSID\\") + kClsid;
const std::string kLibKey = std::string("TypeLib\\") + kLibid;
const std::string kItfKey = std::string("Interface\\") + kIid;

// Each test gets its own fixture object and with it an empty registry; destroying the fixture puts
// the previous registry service back.
class Registration : public ::testing::Test {
 protected:
  TempRegistry registry_;
};

TEST_F(Registration, RecordsTheClassItsProgIdAndTheTypeLibrary) {
  ASSERT_EQ(RegisterServer("/opt/nelvik/lib/libnelvik.so"), win::S_OK);
  const std::string path = "Z:\\opt\\nelvik\\lib\\libnelvik.so";
  struct Expect {
    std::string key, name, text;
  };
  const Expect expected[] = {
      {"Nelvik.Addin", "", "Nelvik.Addin"},
      {"Nelvik.Addin\\CLSID", "", kClsid},
      {kClassKey, "", "Nelvik.Addin"},
      {kClassKey + "\\ProgID", "", "Nelvik.Addin"},
      {kClassKey + "\\InprocServer32", "", path},
      {kClassKey + "\\InprocServer32", "ThreadingModel", "Apartment"},
      {kClassKey + "\\TypeLib", "", kLibid},
      {kClassKey + "\\Version", "", "1.0"},
      {kLibKey + "\\1.0", "", "Nelvik"},
      {kLibKey + "\\1.0\\0\\" + std::string(kTypeLibPlatform), "", path},
      {kLibKey + "\\1.0\\FLAGS", "", "0"},
      {kLibKey + "\\1.0\\HELPDIR", "", "Z:\\opt\\nelvik\\lib"},
      {kItfKey, "", "_Addin"},
      {kItfKey + "\\ProxyStubClsid32", "", "{00020424-0000-0000-C000-000000000046}"},
      {kItfKey + "\\TypeLib", "", kLibid},
      {kItfKey + "\\TypeLib", "Version", "1.0"},
  };
  for (const Expect& e : expected)
    EXPECT_EQ(ReadText(HKEY_CLASSES_ROOT, e.key, e.name), e.text) << e.key << " " << e.name;
  // Installing into the mail client is not the library's business.
  EXPECT_FALSE(KeyExists(win::HKEY_CURRENT_USER,
                         "Software\\Microsoft\\Office\\Outlook\\Addins\\Nelvik.Addin"));

  // A relative path is recorded as the absolute one, and a second run rewrites.
  ASSERT_EQ(RegisterServer("libnelvik.so"), win::S_OK);
  std::string recorded = *ReadText(HKEY_CLASSES_ROOT, kClassKey + "\\InprocServer32");
  EXPECT_EQ(recorded.rfind("Z:\\", 0), 0u) << recorded;
  EXPECT_TRUE(recorded.ends_with("\\libnelvik.so")) << recorded;
}

TEST_F(Registration, RecordsThePathInTheCodePageOrNothing) {
  SetAnsiCodePage("CP932");
  // The library's name holds byte 0x5C, the byte of "\\", in code page 932.
  ASSERT_EQ(RegisterServer("/opt/lib/\u8868.so"), win::S_OK);
  EXPECT_EQ(ReadText(HKEY_CLASSES_ROOT, kClassKey + "\\InprocServer32"),
            "Z:\\opt\\lib\\\x95\x5c.so");
  // The folder must be cut at a real separator. Cutting at the last 0x5C byte would split the
  // two-byte character and leave a stray 0x95 at the end.
  EXPECT_EQ(ReadText(HKEY_CLASSES_ROOT, kLibKey + "\\1.0\\HELPDIR"), "Z:\\opt\\lib");
  SetAnsiCodePage("UTF-8");
  // Removes the successful registration, so that the final check speaks for the four refused paths
  // alone.
  ASSERT_EQ(UnregisterServer(), win::S_OK);
  // None of these characters can stand in a Windows file name. A backslash is the subtle one: the
  // single folder a\b would turn into folder a holding b, which is a different path.
  for (const char* path : {"/opt/a\\b/libnelvik.so", "/opt/a?b/libnelvik.so",
                           "/opt/a*/libnelvik.so", "/opt/\"a\"/libnelvik.so"})
    EXPECT_EQ(RegisterServer(path), win::SELFREG_E_CLASS) << path;
  EXPECT_FALSE(KeyExists(HKEY_CLASSES_ROOT, kClassKey));
}

TEST_F(Registration, UnregisteringRemovesExactlyWhatWasRecorded) {
  const std::string neighbour_class = "CLSID\\{11111111-2222-3333-4444-555555555555}";
  const std::string addin_entry = "Software\\Microsoft\\Office\\Outlook\\Addins\\Nelvik.Addin";
  // Three neighbours that unregistering must leave alone: another class, another version of this
  // library and the client's own add-in entry.
  WriteText(HKEY_CLASSES_ROOT, neighbour_class, "", "someone else");
  WriteText(HKEY_CLASSES_ROOT, kLibKey + "\\2.0", "", "Nelvik, a later version");
  WriteText(win::HKEY_CURRENT_USER, addin_entry, "FriendlyName", "Nelvik");
  ASSERT_EQ(RegisterServer("/opt/nelvik/libnelvik.so"), win::S_OK);

  ASSERT_EQ(UnregisterServer(), win::S_OK);
  // This can hold beside the surviving 2.0 key only because the list does not name the bare
  // library key, which is removed conditionally.
  for (const std::string& key : RegisteredKeys())
    EXPECT_FALSE(KeyExists(HKEY_CLASSES_ROOT, key)) << key;
  EXPECT_EQ(ReadText(HKEY_CLASSES_ROOT, neighbour_class), "someone else");
  EXPECT_TRUE(KeyExists(HKEY_CLASSES_ROOT, kLibKey + "\\2.0"));
  EXPECT_TRUE(KeyExists(win::HKEY_CURRENT_USER, addin_entry));

  // With no other version left, the library's key goes too; unregistering
  // again finds nothing to do and says so by succeeding.
  ASSERT_EQ(win::RegDeleteTreeA(HKEY_CLASSES_ROOT, (kLibKey + "\\2.0").c_str()),
            win::ERROR_SUCCESS);
  ASSERT_EQ(RegisterServer("/opt/nelvik/libnelvik.so"), win::S_OK);
  ASSERT_EQ(UnregisterServer(), win::S_OK);
  EXPECT_FALSE(KeyExists(HKEY_CLASSES_ROOT, kLibKey));
  EXPECT_TRUE(KeyExists(HKEY_CLASSES_ROOT, "CLSID"));
  EXPECT_EQ(UnregisterServer(), win::S_OK);
}

// Fails every value write after the first `ok` ones, or with just_one only
// the one after them.
class FailingWrites : public win::RegistryServiceWrapper {
 public:
  FailingWrites(win::RegistryService& target, int ok, bool just_one = false)
      : RegistryServiceWrapper(target), ok_(ok), just_one_(just_one) {}
  win::LONG SetValue(win::RegKeyId key, std::string_view name, win::DWORD type,
                     std::string_view data) override {
    // With ok = 3 the calls see 3, 2, 1, 0, -1: three pass, the fourth fails, and from the fifth
    // on just_one decides.
    int n = ok_--;
    if (n == 0 || (n < 0 && !just_one_)) return win::ERROR_REGISTRY_IO_FAILED;
    return target_.SetValue(key, name, type, data);
  }

 private:
  int ok_;
  bool just_one_;
};

TEST_F(Registration, AFailedWriteLeavesNoHalfRegistration) {
  // The store starts empty, so undoing needs only deletions and works even though writes keep
  // failing. Each pass must therefore end with none of the keys, which also gives the next one a
  // clean start.
  for (int ok : {0, 3, 10}) {
    FailingWrites failing(registry_.store(), ok);
    win::RegistryService* previous = win::SetRegistryService(&failing);
    EXPECT_EQ(RegisterServer("/opt/nelvik/libnelvik.so"), win::SELFREG_E_CLASS) << ok;
    win::SetRegistryService(previous);
    for (const std::string& key : RegisteredKeys())
      EXPECT_FALSE(KeyExists(HKEY_CLASSES_ROOT, key)) << key << " after " << ok << " writes";
  }
  // A key the user may not write to stops it the same way.
  win::unique_hkey interfaces;
  // The key has to exist before it can be marked read-only.
  ASSERT_EQ(win::RegCreateKeyExA(HKEY_CLASSES_ROOT, "Interface", 0, nullptr, 0, win::KEY_ALL_ACCESS,
                                 nullptr, interfaces.put(), nullptr),
            win::ERROR_SUCCESS);
  ASSERT_EQ(win::SetRegKeyReadOnly(HKEY_CLASSES_ROOT, "Interface", true), win::ERROR_SUCCESS);
  EXPECT_EQ(RegisterServer("/opt/nelvik/libnelvik.so"), win::SELFREG_E_CLASS);
  // The header lists these keys ahead of those under Interface, so they show that earlier work is
  // undone when a later key refuses.
  EXPECT_FALSE(KeyExists(HKEY_CLASSES_ROOT, "Nelvik.Addin"));
  EXPECT_FALSE(KeyExists(HKEY_CLASSES_ROOT, kClassKey));
}

// Every key below HKEY_CLASSES_ROOT with its values, one line each.
std::vector<std::string> DumpClassesRoot() {
  // Keys still to visit are kept on a stack, starting with the empty path for the root itself.
  std::vector<std::string> lines, pending = {""};
  while (!pending.empty()) {
    std::string path = pending.back();
    pending.pop_back();
    win::unique_hkey k;
    // Any nonzero result is an error. The key is listed as unreadable instead of skipped, so
    // losing access to it would show up as a difference.
    if (win::RegOpenKeyExA(HKEY_CLASSES_ROOT, path.c_str(), 0, win::KEY_READ, k.put())) {
      lines.push_back(path + " <cannot open>");
      continue;
    }
    lines.push_back(path);
    char name[256];
    win::BYTE data[1024];
    for (win::DWORD i = 0;; ++i) {
      // Both sizes are overwritten with the actual lengths by the call, so they are set to the
      // full buffer again for each value.
      win::DWORD name_size = sizeof name, size = sizeof data, type = 0;
      if (win::RegEnumValueA(k.get(), i, name, &name_size, nullptr, &type, data, &size)) break;
      lines.push_back(path + " | " + name + " | " + std::to_string(type) + " | " +
                      std::string(reinterpret_cast<char*>(data), size));
    }
    for (win::DWORD i = 0;; ++i) {
      win::DWORD name_size = sizeof name;
      if (win::RegEnumKeyExA(k.get(), i, name, &name_size, nullptr, nullptr, nullptr, nullptr))
        break;
      // The root's children get no leading backslash: the empty path and CLSID give CLSID, whose
      // children then become CLSID\name.
      pending.push_back(path.empty() ? name : path + "\\" + name);
    }
  }
  return lines;
}

// A failed renewal leaves the registration that worked exactly as it was,
// whether it fails at the first write, in the middle, at the last, or on a
// key the user may not write; the values it replaced come back.
TEST_F(Registration, AFailedRenewalPutsBackTheWorkingRegistration) {
  ASSERT_EQ(RegisterServer("/opt/old/libnelvik.so"), win::S_OK);
  // A foreign value inside the add-in's own key shows that rollback restores single values;
  // deleting and rebuilding the key would lose it.
  WriteText(HKEY_CLASSES_ROOT, kClassKey, "Extra", "someone's own");
  const std::vector<std::string> before = DumpClassesRoot();
  const int entries = 17;  // the values registration writes
  for (int ok : {0, 5, entries - 1}) {
    // Only one write may fail here, because putting the old values back takes writes of its own.
    // With ok = 5 the sixth write fails and the restoring ones go through.
    FailingWrites failing(registry_.store(), ok, true);
    win::RegistryService* previous = win::SetRegistryService(&failing);
    EXPECT_EQ(RegisterServer("/opt/new/libnelvik.so"), win::SELFREG_E_CLASS) << ok;
    win::SetRegistryService(previous);
    EXPECT_EQ(DumpClassesRoot(), before) << "after " << ok << " writes";
  }
  // Now the refusal comes from the key itself, not the wrapper, and it lasts through the rollback
  // as well.
  ASSERT_EQ(win::SetRegKeyReadOnly(HKEY_CLASSES_ROOT, kItfKey.c_str(), true), win::ERROR_SUCCESS);
  EXPECT_EQ(RegisterServer("/opt/new/libnelvik.so"), win::SELFREG_E_CLASS);
  EXPECT_EQ(DumpClassesRoot(), before);
  EXPECT_EQ(ReadText(HKEY_CLASSES_ROOT, kClassKey + "\\InprocServer32"),
            "Z:\\opt\\old\\libnelvik.so");
}
#endif

}  // namespace
}  // namespace nelvik::addin
