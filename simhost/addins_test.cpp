/*
 * These tests run the client's add-in loading against a real test library. Each one writes
 * registry entries, starts a Client and compares the calls that the library logged with the
 * expected sequence. The fixture loads the same library itself and reads its log and object count
 * through exported functions; a process maps a library once, so it sees what the client's add-ins
 * did. That state outlives a single client, so it has to be reset before each run.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "platform/files.h"
#include "platform/library.h"
#include "platform/msgbox.h"
#include "platform/registry.h"
#include "simhost/client.h"

namespace nelvik::simhost {
namespace {

namespace fs = std::filesystem;

constexpr char kClsid[] = "{3F0A5C2E-8B71-4E3A-9D25-6C1B7E4F2A90}";

// The assertions end only this helper, not the test that called it; the test is still marked as
// failed. The size passed counts the terminating NUL, so "abc" is stored as 4 bytes.
void SetText(win::HKEY root, const std::string& key, const char* name, const std::string& value) {
  win::unique_hkey k;
  ASSERT_EQ(win::RegCreateKeyExA(root, key.c_str(), 0, nullptr, 0, win::KEY_WRITE, nullptr, k.put(),
                                 nullptr),
            0);
  ASSERT_EQ(win::RegSetValueExA(k.get(), name, 0, win::REG_SZ,
                                reinterpret_cast<const win::BYTE*>(value.c_str()),
                                static_cast<win::DWORD>(value.size() + 1)),
            0);
}

void SetDword(win::HKEY root, const std::string& key, const char* name, win::DWORD value) {
  win::unique_hkey k;
  ASSERT_EQ(win::RegCreateKeyExA(root, key.c_str(), 0, nullptr, 0, win::KEY_WRITE, nullptr, k.put(),
                                 nullptr),
            0);
  ASSERT_EQ(win::RegSetValueExA(k.get(), name, 0, win::REG_DWORD,
                                reinterpret_cast<const win::BYTE*>(&value), sizeof value),
            0);
}

// Classes are written to HKEY_CLASSES_ROOT, where regsvr32 puts them. On
// Windows that is the system's registry of the test prefix: the keys a test
// writes are its own, removed before and after; Wine's COM run time (8.0)
// reads HKEY_CLASSES_ROOT only, not the per-user
// HKEY_CURRENT_USER\Software\Classes that Windows merges into it.
#ifdef _WIN32
constexpr char kTestAddinLibrary[] = "simhost_test_addin.dll";
constexpr char kNotAnAddinLibrary[] = "Dorrin.dll";
constexpr char kMissingLibrary[] = "no_such_addin.dll";
// The COM run time reports every way a class cannot be had alike.
constexpr int32_t kNoLibrary = 429, kNoClassObject = 429;
std::string Bin(const char* file) {
  return std::string(NELVIK_TEST_BIN) + "/" + file;
}
#else
constexpr char kTestAddinLibrary[] = "libsimhost_test_addin.so";
// This library loads but has no DllGetClassObject, so the failure comes one step after loading.
constexpr char kNotAnAddinLibrary[] = "libnelvik_platform.so";
constexpr char kMissingLibrary[] = "libno_such_addin.so";
// Here Create does each step itself, so the numbers tell the steps apart: 48 for a library that
// does not load, 453 for a missing entry point.
constexpr int32_t kNoLibrary = 48, kNoClassObject = 453;
std::string Bin(const char* file) {
  // The directory is taken from the environment at run time, with the current directory as the
  // fallback.
  const char* bin = std::getenv("NELVIK_BIN");
  return std::string(bin ? bin : ".") + "/" + file;
}
#endif

#ifdef _WIN32
// Removes what the tests register.
void RemoveRegistrations() {
  // The whole Addins tree goes, but classes are removed by name, so a test that registers another
  // ProgID or CLSID has to add it to the lists below.
  win::RegDeleteTreeA(win::HKEY_CURRENT_USER, "Software\\Microsoft\\Office\\Outlook\\Addins");
  for (const char* prog_id : {"Nelvik.TestAddin", "Nelvik.Dormant", "Bad"})
    win::RegDeleteTreeA(win::HKEY_CLASSES_ROOT, prog_id);
  for (const char* clsid : {kClsid, "{00000000-1111-2222-3333-444444444444}"})
    win::RegDeleteTreeA(win::HKEY_CLASSES_ROOT, (std::string("CLSID\\") + clsid).c_str());
}
#endif

// The members are public because the case lambdas further down reach them through an
// AddinLoadingTest pointer, which protected access would not allow from a test's derived class.
class AddinLoadingTest : public ::testing::Test {
 public:
  void SetUp() override {
    // The process id and test name keep tests that run at the same time out of each other's
    // directory. Leftovers from an earlier process with the same id are removed next.
    dir_ = fs::temp_directory_path() /
           ("simhost-addins-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
#ifdef _WIN32
    RemoveRegistrations();
#else
    registry_ = win::OpenSqliteRegistry((dir_ / "registry.db").string());
    previous_ = win::SetRegistryService(registry_.get());
#endif
    // Held open here too, so its record survives the client's unloading.
    addin_lib_.reset(win::LoadLibraryA(Bin(kTestAddinLibrary).c_str()));
    ASSERT_TRUE(addin_lib_);
    // These pointers lead into the library and are good only while addin_lib_ holds it.
    log_ = reinterpret_cast<const char* (*)()>(
        win::GetProcAddress(addin_lib_.get(), "SimhostTestAddin_Log"));
    objects_ = reinterpret_cast<int (*)()>(
        win::GetProcAddress(addin_lib_.get(), "SimhostTestAddin_Objects"));
    reset_ = reinterpret_cast<void (*)(const char*)>(
        win::GetProcAddress(addin_lib_.get(), "SimhostTestAddin_Reset"));
    ASSERT_TRUE(log_ && objects_ && reset_);
    // An empty text plants no failure; the failure cases pass the name of the call that is to
    // fail.
    reset_("");
  }
  void TearDown() override {
#ifdef _WIN32
    RemoveRegistrations();
#else
    // The previous service is put back before the store is destroyed, or the process's current
    // service would point at a dead object.
    win::SetRegistryService(previous_);
    registry_.reset();
#endif
    // With an error code, a directory that cannot be removed does not throw out of the teardown.
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  // The add-in entry and the class registration, as an installer writes them.
  void Register(const std::string& prog_id, win::DWORD load_behavior, const std::string& clsid,
                const std::string& library) {
    std::string entry = "Software\\Microsoft\\Office\\Outlook\\Addins\\" + prog_id;
    SetDword(win::HKEY_CURRENT_USER, entry, "LoadBehavior", load_behavior);
    SetText(win::HKEY_CURRENT_USER, entry, "FriendlyName", prog_id + " friendly");
    SetText(win::HKEY_CURRENT_USER, entry, "Description", "for tests");
    // Create follows the same chain: from the ProgID to the class text, and from there to the
    // library under InprocServer32.
    SetText(win::HKEY_CLASSES_ROOT, prog_id + "\\CLSID", "", clsid);
    if (!library.empty()) {
      SetText(win::HKEY_CLASSES_ROOT, "CLSID\\" + clsid + "\\InprocServer32", "",
              win::ToWindowsPath(library));
      SetText(win::HKEY_CLASSES_ROOT, "CLSID\\" + clsid + "\\InprocServer32", "ThreadingModel",
              "Apartment");
    }
  }
  // The profile lies inside dir_, so TearDown removes it along with the rest.
  ClientOptions Options() const {
    ClientOptions o;
    o.profile_dir = (dir_ / "profile").string();
    return o;
  }

  fs::path dir_;
  std::unique_ptr<win::RegistryService> registry_;
  win::RegistryService* previous_ = nullptr;
  win::unique_module addin_lib_;
  const char* (*log_)() = nullptr;
  int (*objects_)() = nullptr;
  void (*reset_)(const char*) = nullptr;
  win::RecordingMessageBoxes boxes_;
};

// Both entries lead to the same class, so the single CreateInstance in the log, like the single
// status, shows that the one with LoadBehavior 2 was skipped. The log grows through the test, and
// each check repeats the calls before it. The inner block ends the client's life, and its
// destruction has to bring the two shutdown calls.
TEST_F(AddinLoadingTest, ConnectsAtStartupAndDisconnectsAtExit) {
  Register("Nelvik.TestAddin", 3, kClsid, Bin(kTestAddinLibrary));
  Register("Nelvik.Dormant", 2, kClsid, Bin(kTestAddinLibrary));  // not loaded at startup
  {
    Client client(Options());
    auto started = client.StartAddins();
    ASSERT_EQ(started.size(), 1u);
    EXPECT_EQ(started[0].prog_id, "Nelvik.TestAddin");
    EXPECT_EQ(started[0].friendly_name, u"Nelvik.TestAddin friendly");
    EXPECT_TRUE(started[0].connected) << ToUtf8(started[0].error.description);
    EXPECT_STREQ(log_(), "CreateInstance;OnConnection:1;OnStartupComplete;");
    client.OpenMail();  // the add-in watches Inspectors through the application it was given
    EXPECT_STREQ(log_(), "CreateInstance;OnConnection:1;OnStartupComplete;NewInspector;");
  }
  EXPECT_STREQ(log_(),
               "CreateInstance;OnConnection:1;OnStartupComplete;NewInspector;OnBeginShutdown;"
               "OnDisconnection:0;");
  // The log could still be read after the client had gone because the fixture holds the library.
  // The count shows that the client let go of every object it had from it.
  EXPECT_EQ(objects_(), 0);
  EXPECT_TRUE(boxes_.boxes.empty());
}

// StartAddins passes over LoadBehavior 0, while ConnectAddin does not look at that value at all.
TEST_F(AddinLoadingTest, ConnectsOneByNameWhateverItsLoadBehavior) {
  Register("Nelvik.TestAddin", 0, kClsid, Bin(kTestAddinLibrary));
  Client client(Options());
  EXPECT_TRUE(client.StartAddins().empty());
  EXPECT_TRUE(client.ConnectAddin("Nelvik.TestAddin").connected);
  EXPECT_TRUE(client.ConnectAddin("nelvik.testaddin").connected);  // already connected: left alone
  // One CreateInstance for two calls shows that the second, spelled in lower case, found the
  // first. The mode is 0 here and not the 1 of startup, and OnStartupComplete is absent because
  // only StartAddins sends it.
  EXPECT_STREQ(log_(), "CreateInstance;OnConnection:0;");
  EXPECT_EQ(client.addins().size(), 1u);
}

TEST_F(AddinLoadingTest, AFailingAddinIsReportedAndLeftOut) {
  // The rows go through loading in order, each failing one step later than the row before: class
  // lookup, library, entry point, class object, object, connection. `setup` is a function because
  // its entries must be written inside the loop, after the clean-up.
  struct Case {
    const char* what;
    std::function<void(AddinLoadingTest*)> setup;
    int32_t error;
  } cases[] = {
      {"class not registered",
       [](AddinLoadingTest* t) {
         SetDword(win::HKEY_CURRENT_USER, "Software\\Microsoft\\Office\\Outlook\\Addins\\Bad",
                  "LoadBehavior", 3);
       },
       429},
      {"no library",
       [](AddinLoadingTest* t) { t->Register("Bad", 3, kClsid, Bin(kMissingLibrary)); },
       kNoLibrary},
      {"no class object export",
       [](AddinLoadingTest* t) { t->Register("Bad", 3, kClsid, Bin(kNotAnAddinLibrary)); },
       kNoClassObject},
      {"class not served",
       [](AddinLoadingTest* t) {
         // The library is the working one, but it is asked for a class that it does not serve.
         t->Register("Bad", 3, "{00000000-1111-2222-3333-444444444444}", Bin(kTestAddinLibrary));
       },
       429},
      {"object not created",
       [](AddinLoadingTest* t) {
         t->Register("Bad", 3, kClsid, Bin(kTestAddinLibrary));
         t->reset_("CreateInstance");
       },
       429},
      {"connection fails",
       [](AddinLoadingTest* t) {
         // The object does get created in this row, so the number expected is that of the failed
         // OnConnection, not the 429 of a failed creation.
         t->Register("Bad", 3, kClsid, Bin(kTestAddinLibrary));
         t->reset_("OnConnection:1");
       },
       5},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
#ifdef _WIN32
    RemoveRegistrations();
#else
    win::HKEY roots[] = {win::HKEY_CURRENT_USER, win::HKEY_CLASSES_ROOT};
    // With a null subkey the call empties the root itself. This is needed because the rows all
    // register the same name, "Bad".
    for (win::HKEY root : roots) win::RegDeleteTreeA(root, nullptr);
#endif
    // The reset clears the log and any failure planted by the previous row, so it has to come
    // before setup, which may plant a new one.
    reset_("");
    boxes_.boxes.clear();
    c.setup(this);
    // Each row needs its own client, since the one before was shut down and would refuse to
    // connect anything.
    Client client(Options());
    auto started = client.StartAddins();
    ASSERT_EQ(started.size(), 1u);
    EXPECT_FALSE(started[0].connected);
    EXPECT_EQ(started[0].error.number, c.error) << ToUtf8(started[0].error.description);
    // The failure is shown to the user exactly once, besides being returned in the status.
    ASSERT_EQ(boxes_.boxes.size(), 1u);
    EXPECT_TRUE(client.addins().empty());
    // This matters most for the last row, where an object existed and ConnectAddin had to release
    // it.
    EXPECT_EQ(objects_(), 0);                  // nothing of it is kept alive
    EXPECT_TRUE(client.OpenMail().is_open());  // the client carries on
    // Shutdown is called here so that the log can be checked afterwards. A failed add-in never
    // entered the client's list, so it must not be disconnected.
    client.Shutdown();
    EXPECT_EQ(std::string(log_()).find("OnDisconnection"), std::string::npos);
  }
}

}  // namespace
}  // namespace nelvik::simhost
