// The bridge against the recording archiver: what the three entries receive,
// and the callbacks as a library calls them.
#include "archive/mzip.h"

#include <gtest/gtest.h>
#ifndef _WIN32
#include <unistd.h>
#endif

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <thread>

#include "archive/testing/listener.h"
#include "archive/testing/recording_archiver.h"
#include "platform/files.h"
#include "platform/library.h"

namespace nelvik::archive {
namespace {

using recording::OptText;
using testing::Listener;
using win::ComPtr;
using win::MakeCom;
using win::VARIANT_FALSE;
using win::VARIANT_TRUE;

// The count is in copies of `part`, not in bytes: "\xc3\xa9" repeated 127 times gives 254 bytes,
// exactly the longest password that is accepted.
std::string Repeat(const std::string& part, size_t times) {
  std::string out;
  for (size_t i = 0; i < times; ++i) out += part;
  return out;
}

// Every test starts with a cleared recording, a new job and a listener that hears nothing until it
// is attached, so the counters a test checks come from its own runs. The helpers run the archiver
// synchronously, which lets scripts capture a test's locals by reference.
class MZipTest : public ::testing::Test {
 protected:
  // This has to come before the first run in the process: the bridge keeps the loaded library and
  // its entries once found, so an override set later would not reach a bound entry.
  static void SetUpTestSuite() { win::SetLibraryOverride("Dorrin.dll", recording::Path()); }
  void SetUp() override {
    recording::Reset();
    job_ = MakeCom<cZip>();
    listener_ = MakeCom<Listener>();
  }
  // One test switches the code page to CP1252. Others count a password's bytes in UTF-8, so the
  // setting must not leak from test to test.
  void TearDown() override { SetAnsiCodePage("UTF-8"); }

  // Numbering restarts at f1 on each call. A second call therefore adds names already present, and
  // these still count as further specs.
  void AddSpecs(int n) {
    LONG r;
    for (int i = 1; i <= n; ++i) job_->AddFileSpec(Text(u"f") + FromAnsi(std::to_string(i)), &r);
  }
  // Runs Zip with `script` as the library's work during ZpArchive.
  HRESULT ZipWith(std::function<void(const UserCallbacks&)> script) {
    // The handler owns a copy of `script`, so it does not refer to this function's parameter. It
    // answers ZE_OK whatever the script does; what the script finds out must travel through its
    // captures.
    recording::OnArchive([script](const UserCallbacks& cb) {
      script(cb);
      return ZE_OK;
    });
    return job_->Zip();
  }
  std::vector<Text> progress_;
  // Attaches the listener as well, so a test that calls this needs no Attach of its own. The
  // callback passes the constant 1 as the event's number.
  void RecordProgress() {
    listener_->on_progress = [this](LONG n, const Text& m) {
      EXPECT_EQ(1, n);
      progress_.push_back(m);
      return win::S_OK;
    };
    testing::Attach(*job_, *listener_);
  }

  // Maps a failed HRESULT back to the run-time error number by throwing and catching it; success
  // gives 0, so a run that wrongly succeeds fails the comparison too.
  static int32_t Number(HRESULT hr) {
    try {
      win::ThrowIfFailed(hr);
    } catch (const RuntimeError& e) {
      return e.number();
    }
    return 0;
  }

  recording::Recording& rec() { return recording::Get(); }
  ComPtr<cZip> job_;
  ComPtr<Listener> listener_;
};

// Release returns the count after its own decrement, so the pair leaves the object as it was and
// the result leaves out the temporary reference.
win::ULONG Refs(win::IUnknown* p) {
  p->AddRef();
  return p->Release();
}

// Pads with nullopt to the full length of the list. Comparing against it also checks that the
// slots behind the final empty string are still null.
std::vector<OptText> ExpectedNames(std::vector<OptText> head) {
  head.resize(ZIP_NAME_LIST_ENTRIES);
  return head;
}

TEST_F(MZipTest, RunHandsOverRecordsAndReturnsTheLibraryResult) {
  job_->put_ZipFile(Text(u"Z:\\tmp\\out.zip"));
  job_->put_Encrypt(VARIANT_TRUE);
  job_->put_RecurseSubDirs(VARIANT_TRUE);
  job_->put_MessageLevel(zipQuiet);
  job_->SetCompressionLevel('6');
  AddSpecs(1);
  // A result other than ZE_OK shows that Run passes on what the library answered, not a fixed
  // success.
  recording::OnArchive([](const UserCallbacks&) { return ZE_MISSING; });
  EXPECT_EQ(ZE_MISSING, job_->Run(false));

  EXPECT_EQ(1, rec().init_calls);
  EXPECT_EQ(1, rec().set_options_calls);
  EXPECT_EQ(1, rec().archive_calls);
  EXPECT_EQ(&mZip::PrintCallback, rec().callbacks.print);
  EXPECT_EQ(&mZip::PasswordCallback, rec().callbacks.password);
  EXPECT_EQ(&mZip::CommentCallback, rec().callbacks.comment);
  EXPECT_EQ(&mZip::ServiceCallback, rec().callbacks.service);

  ZPOPT expected{};
  expected.fEncrypt = 1;
  expected.fNoDirEntries = 1;
  expected.fJunkDir = 1;
  expected.fRecurse = 2;
  expected.fQuiet = 1;
  expected.fLevel = '6';
  // Comparing raw bytes works only because the three text pointers are null here: a text that was
  // never set converts to a null pointer. With a date or folder set, the recorded record would
  // hold an address.
  EXPECT_EQ(0, std::memcmp(&expected, &rec().options, sizeof expected));
  EXPECT_EQ(std::nullopt, rec().date);
  EXPECT_EQ(std::nullopt, rec().root_dir);  // BasePath never set
  EXPECT_EQ(std::nullopt, rec().temp_dir);

  EXPECT_EQ(1, rec().count);
  EXPECT_EQ(OptText("Z:\\tmp\\out.zip"), rec().zip_name);
  // The list ends in two steps: a null at index count and an empty string at count + 1. With one
  // spec these are slots 1 and 2.
  EXPECT_EQ(ExpectedNames({"f1", std::nullopt, ""}), rec().names);
  // Zip drops the result.
  EXPECT_EQ(win::S_OK, job_->Zip());
}

TEST_F(MZipTest, EmptyAndFullNameLists) {
  EXPECT_EQ(win::S_OK, job_->Zip());
  EXPECT_EQ(0, rec().count);
  EXPECT_EQ(std::nullopt, rec().zip_name);  // ZipFile never set
  EXPECT_EQ(ExpectedNames({std::nullopt, ""}), rec().names);

  // 1022 is the largest count that fits: the null falls on index 1022 and the empty string on
  // 1023, the last slot.
  AddSpecs(1022);
  EXPECT_EQ(win::S_OK, job_->Zip());
  EXPECT_EQ(1022, rec().count);
  EXPECT_EQ(OptText("f1"), rec().names[0]);
  EXPECT_EQ(OptText("f1022"), rec().names[1021]);
  EXPECT_EQ(std::nullopt, rec().names[1022]);
  EXPECT_EQ(OptText(""), rec().names[1023]);
}

// With 1023 specs the closing empty string would land on index 1024, past the end of the list. The
// count is checked only when the list is built, so the first two entries have already been called.
TEST_F(MZipTest, TooManySpecsFailAfterOptionsAndBeforeArchive) {
  AddSpecs(1023);
  EXPECT_EQ(kErrSubscript, Number(job_->Zip()));
  EXPECT_EQ(1, rec().init_calls);
  EXPECT_EQ(1, rec().set_options_calls);
  EXPECT_EQ(0, rec().archive_calls);
}

TEST_F(MZipTest, DeleteSetsDeleteEntriesForTheRunOnly) {
  AddSpecs(1);
  ASSERT_EQ(win::S_OK, job_->Delete());
  EXPECT_EQ(1, rec().options.fDeleteEntries);
  EXPECT_EQ(0, job_->options().record.fDeleteEntries);

  ASSERT_EQ(win::S_OK, job_->Zip());
  EXPECT_EQ(0, rec().options.fDeleteEntries);

  AddSpecs(1022);  // 1023 in all: the run fails at the name list
  // The options are handed over before the list is checked, so the recorder still sees the delete
  // flag of a run that fails. The job's own flag must be cleared on this error path as well.
  EXPECT_EQ(kErrSubscript, Number(job_->Delete()));
  EXPECT_EQ(1, rec().options.fDeleteEntries);
  EXPECT_EQ(0, job_->options().record.fDeleteEntries);
}

TEST_F(MZipTest, OptionsAsTheLibraryLeftThemAreTakenBack) {
  // Spaces alone are still a value: the library receives them as the root folder, but the run does
  // not try to change directory to them.
  job_->put_BasePath(Text(u"   "));
  // Static because the bridge reads these pointers after ZpSetOptions has returned; a local of the
  // handler would be gone by then.
  static char library_text[] = "Z:\\lib\\root";
  recording::OnSetOptions([](ZPOPT* o) {
    o->fVerbose = 1;
    o->fLevel = '9';
    o->szRootDir = library_text;
    o->szTempDir = library_text;
  });
  ASSERT_EQ(win::S_OK, job_->Zip());
  EXPECT_EQ(OptText("   "), rec().root_dir);
  LONG level = -1;
  job_->get_MessageLevel(&level);
  EXPECT_EQ(zipVerbose, level);
  EXPECT_EQ('9', job_->options().record.fLevel);
  Text base;
  job_->get_BasePath(&base);
  EXPECT_EQ(u"Z:\\lib\\root", base);
  EXPECT_EQ(u"Z:\\lib\\root", job_->options().szTempDir.value());
  EXPECT_EQ(nullptr, job_->options().record.szRootDir);  // no pointer into the freed copy
}

TEST_F(MZipTest, BasePathBecomesTheCurrentDirectoryUnlessOnlySpaces) {
  std::string before = std::filesystem::current_path().string();
  job_->put_BasePath(Text(u"  "));
  ASSERT_EQ(win::S_OK, job_->Zip());
  EXPECT_EQ(before, rec().cwd);

  std::string folder = std::filesystem::temp_directory_path().string();
  // The temporary folder may be reached through a symbolic link, while the current directory is
  // reported resolved. Without this the comparisons below could fail for the same folder.
  folder = std::filesystem::canonical(folder).string();
  job_->put_BasePath(FromAnsi(win::ToWindowsPath(folder)));
  ASSERT_EQ(win::S_OK, job_->Zip());
  EXPECT_EQ(folder, rec().cwd);
  EXPECT_EQ(folder, std::filesystem::current_path().string());  // not restored
  // The current directory belongs to the whole process, so it is put back by hand for the tests
  // that follow.
  std::filesystem::current_path(before);
}

TEST_F(MZipTest, TextsCrossInTheAnsiCodePage) {
  SetAnsiCodePage("CP1252");
  job_->put_ZipFile(Text(u"Z:\\tmp\\caf\u00e9.zip"));
  LONG r;
  job_->AddFileSpec(Text(u"\u00e9t\u00e9.txt"), &r);
  RecordProgress();
  // In CP1252 each accented letter is a single byte, so the size is 8 for "adding: " plus 3, that
  // is 11. In UTF-8 the same text would take 13.
  ASSERT_EQ(win::S_OK, ZipWith([](const UserCallbacks& cb) { cb.print("adding: \xe9t\xe9", 11); }));
  EXPECT_EQ(OptText("Z:\\tmp\\caf\xe9.zip"), rec().zip_name);
  EXPECT_EQ(OptText("\xe9t\xe9.txt"), rec().names[0]);
  EXPECT_EQ(std::vector<Text>{u"adding: \u00e9t\u00e9"}, progress_);
}

// ---- callbacks -------------------------------------------------------------

TEST_F(MZipTest, PrintCallbackBoundsSlashesAndNul) {
  RecordProgress();
  // The size must be above 1 and below 32000. The same buffer is used on both sides of the upper
  // limit: 31999 gives an event, 32000 gives none.
  std::string big(32000, 'x');
  std::string io_error = std::string("zip error: could not read a/t.txt: ") + std::strerror(EIO);
  struct Case {
    std::string bytes;
    int32_t size;
    std::optional<Text> event;
  };
  const Case cases[] = {
      {"a/b/c", 5, u"a\\b\\c"},
      {"/lead", 5, u"\\lead"},
      {std::string("ab\0cd", 5), 5, u"ab"},
      {"x", 1, std::nullopt},
      {"xy", 2, u"xy"},
      {"", 0, std::nullopt},
      {"", -7, std::nullopt},
      {big, 31999, Text(31999, u'x')},
      {big, 32000, std::nullopt},
      {"abcdef", 3, u"abc"},  // exactly size bytes, no further
      // The system's words stay as they are; only the path turns.
      {io_error, static_cast<int32_t>(io_error.size()),
       u"zip error: could not read a\\t.txt: " + FromAnsi(std::strerror(EIO))},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.size);
    progress_.clear();
    // Starts at a value the callback does not return, so a script that never ran cannot pass for
    // an answer of 0.
    int32_t answer = -1;
    ASSERT_EQ(win::S_OK,
              ZipWith([&](const UserCallbacks& cb) { answer = cb.print(c.bytes.data(), c.size); }));
    EXPECT_EQ(0, answer);
    if (c.event) {
      ASSERT_EQ(1u, progress_.size());
      EXPECT_EQ(*c.event, progress_[0]);
    } else {
      EXPECT_TRUE(progress_.empty());
    }
  }
}

TEST_F(MZipTest, ServiceCallbackAsksTheListener) {
  std::vector<int32_t> answers;
  auto service_run = [&](const char* text, int32_t size) {
    ASSERT_EQ(win::S_OK,
              ZipWith([&](const UserCallbacks& cb) { answers.push_back(cb.service(text, size)); }));
  };
  service_run("a/b", 3);  // no listener: never cancels
  testing::Attach(*job_, *listener_);
  Text seen;
  VARIANT_BOOL answer = VARIANT_TRUE;
  HRESULT hr = win::S_OK;
  listener_->on_cancel = [&](const Text& m, VARIANT_BOOL* c) {
    seen = m;
    // The callback hands the listener a fresh False each time; the answer to an earlier message
    // does not carry over.
    EXPECT_EQ(VARIANT_FALSE, *c);
    *c = answer;
    return hr;
  };
  service_run("a/b", 3);
  EXPECT_EQ(u"a/b", seen);  // slashes stay
  answer = 1;               // any non-zero cancels
  service_run("x/y", 3);
  answer = VARIANT_FALSE;
  service_run("x/y", 3);
  answer = VARIANT_TRUE;
  // The listener still writes True before it fails. The callback copies the answer out only after
  // the event has succeeded, so that True is lost and the result is 0.
  hr = win::HResultFromErrorNumber(kErrOverflow);  // a failing listener cancels nothing
  service_run("x/y", 3);
  hr = win::S_OK;
  service_run("x", 1);  // too short: no event, go on
  EXPECT_EQ((std::vector<int32_t>{0, 1, 1, 0, 0, 0}), answers);
  // Six calls but four events: the first had no listener, and the last was turned away by its size
  // before the job was asked.
  EXPECT_EQ(4, listener_->cancels);
}

TEST_F(MZipTest, PasswordWithoutListenerIsDeclinedOncePerRun) {
  std::vector<int32_t> answers;
  // The first request gets an empty password, which counts as declined and sets the flag. The
  // second returns 1 on seeing the flag, before any event. Only the start of the next run clears
  // it.
  auto two_requests = [&](const UserCallbacks& cb) {
    char buffer[256] = {};
    answers.push_back(cb.password(buffer, sizeof buffer, "Enter password: ", "a.txt"));
    EXPECT_EQ(VARIANT_TRUE, mZip::PasswordCancelled());
    answers.push_back(cb.password(buffer, sizeof buffer, "Enter password: ", "a.txt"));
    EXPECT_EQ(0, buffer[0]);
  };
  ASSERT_EQ(win::S_OK, ZipWith(two_requests));
  EXPECT_EQ((std::vector<int32_t>{1, 1}), answers);
  EXPECT_EQ(VARIANT_TRUE, mZip::PasswordCancelled());

  // With a listener that declines: one event per run, the next run asks again.
  testing::Attach(*job_, *listener_);
  answers.clear();
  ASSERT_EQ(win::S_OK, ZipWith(two_requests));
  ASSERT_EQ(win::S_OK, ZipWith(two_requests));
  EXPECT_EQ((std::vector<int32_t>{1, 1, 1, 1}), answers);
  // Four requests in two runs, but one event per run.
  EXPECT_EQ(2, listener_->passwords);
}

TEST_F(MZipTest, PasswordAnswersReachTheBuffer) {
  testing::Attach(*job_, *listener_);
  struct Case {
    Text given;
    VARIANT_BOOL cancel;
    HRESULT hr;
    int32_t answer;
    std::string written;  // the buffer's first 256 bytes up to the first NUL
  };
  const Text long_pw(300, u'p');
  const Case cases[] = {
      {u"  se cret  ", 0, win::S_OK, 0, "se cret"},
      {u"\tpw\t", 0, win::S_OK, 0, "\tpw\t"},  // only spaces are trimmed
      {u"    ", 0, win::S_OK, 1, ""},
      {u"", 0, win::S_OK, 1, ""},
      {u"pw", VARIANT_TRUE, win::S_OK, 1, ""},
      {u"pw", 2, win::S_OK, 1, ""},
      {u"pw", 0, win::HResultFromErrorNumber(kErrOverflow), 1, ""},
      {Text(254, u'p'), 0, win::S_OK, 0, std::string(254, 'p')},
      {u"  " + Text(254, u'p') + u"  ", 0, win::S_OK, 0, std::string(254, 'p')},
      // Longer passwords are declined whole, never cut (an archive that would
      // not open with the password given); counted in ANSI bytes.
      {Text(255, u'p'), 0, win::S_OK, 1, ""},
      {long_pw, 0, win::S_OK, 1, ""},
      {Text(127, u'\u00e9'), 0, win::S_OK, 0, Repeat("\xc3\xa9", 127)},
      {Text(128, u'\u00e9'), 0, win::S_OK, 1, ""},
      {u"\u00e9\u00e9", 0, win::S_OK, 0, "\xc3\xa9\xc3\xa9"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(ToUtf8(c.given));
    listener_->on_password = [&](Text* p, VARIANT_BOOL* cancel) {
      EXPECT_EQ(u"", *p);
      EXPECT_EQ(VARIANT_FALSE, *cancel);
      *p = c.given;
      *cancel = c.cancel;
      return c.hr;
    };
    char buffer[257];
    // The callback copies the password without a terminator. The zeros filled in here are what end
    // the string when it is read back below, even for 254 bytes.
    std::memset(buffer, 0, 256);
    buffer[256] = 'G';  // guard beyond the library's 256 bytes
    int32_t answer = -1;
    ASSERT_EQ(win::S_OK, ZipWith([&](const UserCallbacks& cb) {
                answer = cb.password(buffer, 256, "prompt", "name");
              }));
    EXPECT_EQ(c.answer, answer);
    EXPECT_EQ(c.written, std::string(buffer));
    EXPECT_EQ('G', buffer[256]);
    // Every refusal sets the flag, including a password that is too long, so later requests in the
    // same run are refused without asking again.
    EXPECT_EQ(c.answer == 1 ? VARIANT_TRUE : VARIANT_FALSE, mZip::PasswordCancelled());
  }
}

TEST_F(MZipTest, PasswordLeavesTheRestOfTheBufferAlone) {
  testing::Attach(*job_, *listener_);
  listener_->on_password = [](Text* p, VARIANT_BOOL*) {
    *p = u"abc";
    return win::S_OK;
  };
  char buffer[256];
  // Filled with a visible byte instead of zeros, so that any byte written beyond the three of the
  // password would show, a terminator included.
  std::memset(buffer, '#', sizeof buffer);
  ASSERT_EQ(win::S_OK, ZipWith([&](const UserCallbacks& cb) {
              EXPECT_EQ(0, cb.password(buffer, sizeof buffer, "", ""));
            }));
  EXPECT_EQ("abc###", std::string(buffer, 6));
  EXPECT_EQ('#', buffer[255]);

  // A library that hands over less than it promised keeps its last byte: a
  // password that does not fit is declined, not cut.
  char small[4] = {'#', '#', '#', '#'};
  // One byte of the stated size is held back: size 4 leaves room for 3, so "abc" fits. Size 3
  // leaves room for 2, so the password is refused and nothing is written.
  ASSERT_EQ(win::S_OK,
            ZipWith([&](const UserCallbacks& cb) { EXPECT_EQ(0, cb.password(small, 4, "", "")); }));
  EXPECT_EQ("abc#", std::string(small, 4));
  std::memset(small, '#', sizeof small);
  ASSERT_EQ(win::S_OK,
            ZipWith([&](const UserCallbacks& cb) { EXPECT_EQ(1, cb.password(small, 3, "", "")); }));
  EXPECT_EQ("####", std::string(small, 4));
}

TEST_F(MZipTest, CommentCallbackEmptiesTheComment) {
  std::string buffer(4097, 'c');
  ZPCOMMENT comment;
  // Filled with a byte the buffer does not contain, so the final comparison can only succeed if
  // the returned record replaced all of the text.
  std::memset(&comment, 'x', sizeof comment);
  ASSERT_EQ(win::S_OK,
            ZipWith([&](const UserCallbacks& cb) { comment = cb.comment(buffer.data()); }));
  EXPECT_EQ('\0', buffer[0]);
  // Only the first byte is cleared. The returned text is a copy of the buffer after that, so it is
  // an empty string with the old bytes still behind its terminator.
  EXPECT_EQ('c', buffer[1]);
  EXPECT_EQ(0, std::memcmp(comment.text, buffer.data(), sizeof comment.text));
}

TEST_F(MZipTest, ListenerErrorsNeverStopTheCallbacks) {
  testing::Attach(*job_, *listener_);
  listener_->on_progress = [](LONG, const Text& m) {
    return m == u"bad" ? win::HResultFromErrorNumber(kErrOverflow) : win::S_OK;
  };
  std::vector<int32_t> answers;
  ASSERT_EQ(win::S_OK, ZipWith([&](const UserCallbacks& cb) {
              answers.push_back(cb.print("bad", 3));
              answers.push_back(cb.print("good", 4));
            }));
  EXPECT_EQ((std::vector<int32_t>{0, 0}), answers);
  // The error from the first event is swallowed inside the callback, so the second message still
  // reaches the listener.
  EXPECT_EQ(2, listener_->progresses);
}

TEST_F(MZipTest, CurrentJobIsPerThreadAndKeptUntilTheNextRun) {
  testing::Attach(*job_, *listener_);
  ASSERT_EQ(win::S_OK, job_->Zip());
  cZip* first = job_.get();
  job_.reset();  // the module's reference keeps the job and its listener
  EXPECT_EQ(first, mZip::CurrentJob());
  // One reference is the fixture's, the other belongs to the job, which only the thread's module
  // state now keeps alive.
  EXPECT_EQ(2u, Refs(listener_.get()));

  // Another thread has no current job: its callbacks reach nothing.
  std::thread([&] {
    EXPECT_EQ(nullptr, mZip::CurrentJob());
    // The size is within bounds, so the callback does go looking for a job. The error for a
    // missing one is swallowed, which leaves the default answers: 0 for go on, and 1 for a
    // password refused as empty.
    EXPECT_EQ(0, mZip::ServiceCallback("stop", 4));
    char buffer[256] = {};
    EXPECT_EQ(1, mZip::PasswordCallback(buffer, 256, "", ""));
  }).join();
  EXPECT_EQ(0, listener_->cancels + listener_->passwords);

  auto second = MakeCom<cZip>();
  ASSERT_EQ(win::S_OK, second->Zip());  // replaces, and so frees, the first job
  EXPECT_EQ(second.get(), mZip::CurrentJob());
  // Back to the fixture's reference alone, which shows that the first job was destroyed and let go
  // of its listener.
  EXPECT_EQ(1u, Refs(listener_.get()));
}

}  // namespace
}  // namespace nelvik::archive
