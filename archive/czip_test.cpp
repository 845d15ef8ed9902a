// The job object on its own: properties and the record they write, the spec
// list, the members by name, events, and the runs that fail before or at the
// library binding. This executable never binds a library successfully.
#include "archive/czip.h"

#include <gtest/gtest.h>

#include <cstring>

#include "archive/mzip.h"
#include "archive/testing/listener.h"
#include "platform/library.h"

namespace nelvik::archive {
namespace {

using win::ComPtr;
using win::MakeCom;
using win::Variant;
using win::VARIANT_FALSE;
using win::VARIANT_TRUE;

// Compares every byte of two records, so a field written by mistake shows.
void ExpectRecord(const ZPOPT& expected, const ZPOPT& actual) {
  // The byte comparison covers the text pointers too, so both records need null pointers there to
  // match. It reports only that something differs; the three field checks below it name a field
  // when one of them is the cause.
  EXPECT_EQ(0, std::memcmp(&expected, &actual, sizeof(ZPOPT)));
  EXPECT_EQ(expected.fNoDirEntries, actual.fNoDirEntries);
  EXPECT_EQ(expected.fJunkDir, actual.fJunkDir);
  EXPECT_EQ(expected.fRecurse, actual.fRecurse);
}

// The two flags set here are stored inverted: a new job reads StoreDirectories and
// StoreFolderNames as False, which the record holds as 1. All other fields start at zero.
ZPOPT NewRecord() {
  ZPOPT r{};
  r.fNoDirEntries = 1;
  r.fJunkDir = 1;
  return r;
}

// The object's IUnknown, for the late-bound helpers.
win::IUnknown* U(const ComPtr<cZip>& job) {
  // The pointer is borrowed: no reference is added for the caller, so it is good only while `job`
  // holds the object.
  return static_cast<_cZip*>(job.get());
}

// Turns a failed HRESULT back into its error number by way of the exception that ThrowIfFailed
// raises; 0 means the call succeeded. Direct interface calls can then be checked against the same
// numbers as calls by name, which throw by themselves.
int32_t RunErrorNumber(HRESULT hr) {
  try {
    win::ThrowIfFailed(hr);
  } catch (const RuntimeError& e) {
    return e.number();
  }
  return 0;
}

TEST(cZipTest, NewObjectReadsBackDefaults) {
  auto job = MakeCom<cZip>();
  // Filled beforehand so that a getter which returns S_OK without writing its result is caught.
  // The -1 values further down serve the same purpose.
  Text text = u"x";
  ASSERT_EQ(win::S_OK, job->get_ZipFile(&text));
  EXPECT_EQ(u"", text);
  text = u"x";
  job->get_BasePath(&text);
  EXPECT_EQ(u"", text);
  LONG level = -1, count = -1;
  job->get_MessageLevel(&level);
  job->get_FileSpecCount(&count);
  EXPECT_EQ(zipNormal, level);
  EXPECT_EQ(0, count);
  for (const char16_t* name :
       {u"Encrypt", u"IncludeSystemAndHiddenFiles", u"StoreVolumeLabel", u"StoreDirectories",
        u"StoreFolderNames", u"RecurseSubDirs", u"UpdateOnlyIfNewer", u"FreshenFiles",
        u"ConvertCRLFToLF", u"ConvertLFToCRLF", u"AllowAppend"})
    EXPECT_FALSE(GetProperty(U(job), name).ToBool()) << ToUtf8(name);
  ExpectRecord(NewRecord(), job->options().record);
  // An unset BasePath reads as empty text but is held as no value at all. The difference matters
  // in a run, where no value reaches the library as a null pointer and empty text as a pointer to
  // an empty string.
  EXPECT_FALSE(job->options().szRootDir);
  EXPECT_FALSE(job->zip_file());
}

// Each boolean property, set by name to True and to False: the one field it
// writes, the value stored, and the value read back.
TEST(cZipTest, BooleanPropertiesWriteTheirFieldOnly) {
  // One row per property: the record field it owns and the numbers stored for True and False. Most
  // rows store 1 and 0, but RecurseSubDirs stores 2 for True, and StoreDirectories and
  // StoreFolderNames store 0 for True and 1 for False.
  struct Case {
    const char16_t* name;
    int32_t ZPOPT::*field;
    int32_t stored_true, stored_false;
  };
  const Case cases[] = {
      {u"Encrypt", &ZPOPT::fEncrypt, 1, 0},
      {u"IncludeSystemAndHiddenFiles", &ZPOPT::fSystem, 1, 0},
      {u"StoreVolumeLabel", &ZPOPT::fVolume, 1, 0},
      {u"StoreDirectories", &ZPOPT::fNoDirEntries, 0, 1},
      {u"StoreFolderNames", &ZPOPT::fJunkDir, 0, 1},
      {u"RecurseSubDirs", &ZPOPT::fRecurse, 2, 0},
      {u"UpdateOnlyIfNewer", &ZPOPT::fUpdate, 1, 0},
      {u"FreshenFiles", &ZPOPT::fFreshen, 1, 0},
      {u"ConvertCRLFToLF", &ZPOPT::fCRLF_LF, 1, 0},
      {u"ConvertLFToCRLF", &ZPOPT::fLF_CRLF, 1, 0},
      {u"AllowAppend", &ZPOPT::fGrow, 1, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(ToUtf8(c.name));
    // A fresh job for each row keeps the expected record simple: the defaults with one field
    // changed. A stray write by one property cannot be hidden by an earlier row.
    auto job = MakeCom<cZip>();
    ZPOPT expected = NewRecord();
    PutProperty(U(job), c.name, Variant::Bool(true));
    expected.*c.field = c.stored_true;
    ExpectRecord(expected, job->options().record);
    EXPECT_EQ(win::VT_BOOL, GetProperty(U(job), c.name).vt());
    EXPECT_TRUE(GetProperty(U(job), c.name).ToBool());
    PutProperty(U(job), c.name, Variant::Bool(false));
    // Only the tested field is changed again, so the second comparison also shows that going from
    // True to False leaves no trace elsewhere.
    expected.*c.field = c.stored_false;
    ExpectRecord(expected, job->options().record);
    EXPECT_FALSE(GetProperty(U(job), c.name).ToBool());
  }
}

TEST(cZipTest, SettersTakeAnyNonZeroAsTrue) {
  auto job = MakeCom<cZip>();
  job->put_Encrypt(1);
  // 0x100 has a zero low byte, so a setter that narrowed the value to one byte would take it for
  // False. It must be stored as 2 and read back as VARIANT_TRUE, not as the number passed in.
  job->put_RecurseSubDirs(0x100);
  EXPECT_EQ(1, job->options().record.fEncrypt);
  EXPECT_EQ(2, job->options().record.fRecurse);
  VARIANT_BOOL b = 0;
  job->get_RecurseSubDirs(&b);
  EXPECT_EQ(VARIANT_TRUE, b);
}

TEST(cZipTest, MessageLevelSetsBothFieldsAndIgnoresOtherValues) {
  auto job = MakeCom<cZip>();
  // `set` is the value passed in, `read` the level expected back, and the last two the record
  // fields that together encode it: verbose 1 and quiet 0 read as 0, verbose 0 and quiet 1 as 1,
  // both 0 as 2.
  struct Step {
    LONG set;
    LONG read;
    int32_t verbose, quiet;
  };
  // 7 and -1 come after a valid value and must leave it as it was.
  const Step steps[] = {{zipVerbose, 0, 1, 0}, {zipQuiet, 1, 0, 1}, {7, 1, 0, 1},
                        {zipNormal, 2, 0, 0},  {-1, 2, 0, 0},       {zipVerbose, 0, 1, 0}};
  for (const Step& s : steps) {
    SCOPED_TRACE(s.set);
    // Values outside the three levels are also answered with S_OK; they are ignored, not refused.
    // After zipQuiet, setting 7 still reads 1 with quiet at 1.
    ASSERT_EQ(win::S_OK, job->put_MessageLevel(s.set));
    LONG level = -9;
    job->get_MessageLevel(&level);
    EXPECT_EQ(s.read, level);
    EXPECT_EQ(s.verbose, job->options().record.fVerbose);
    EXPECT_EQ(s.quiet, job->options().record.fQuiet);
  }
  PutProperty(U(job), u"MessageLevel", Variant(int32_t{1}));
  EXPECT_EQ(1, GetProperty(U(job), u"MessageLevel").ToI4());
}

TEST(cZipTest, TextPropertiesAreStoredAsGiven) {
  auto job = MakeCom<cZip>();
  PutProperty(U(job), u"ZipFile", Variant(Text(u"Z:\\tmp\\a b.zip")));
  job->put_BasePath(u"  ");
  // The lower-case name finds the same property as u"ZipFile" above, so lookup by name does not
  // depend on case.
  EXPECT_EQ(u"Z:\\tmp\\a b.zip", GetProperty(U(job), u"zipfile").ToText());
  EXPECT_EQ(u"  ", GetProperty(U(job), u"BasePath").ToText());
  // Blanks are kept here and not trimmed. Whether a base path is blank is decided only when a run
  // starts.
  EXPECT_EQ(u"  ", job->options().szRootDir.value());
  // The texts live beside the record, not in it: its pointers stay null until a run makes an ANSI
  // copy.
  ExpectRecord(NewRecord(), job->options().record);
}

TEST(cZipTest, FileSpecListIsNumberedFromOne) {
  auto job = MakeCom<cZip>();
  LONG result = -1;
  ASSERT_EQ(win::S_OK, job->AddFileSpec(u"first", &result));
  // The result is 0 for an added spec, not its position in the list.
  EXPECT_EQ(0, result);
  // Calls by name and direct calls are mixed on purpose: both must feed the same list, in order.
  EXPECT_EQ(0, CallMethod(U(job), u"AddFileSpec", {Variant(Text(u"second"))}).ToI4());
  job->AddFileSpec(u"third", &result);
  EXPECT_EQ(3, GetProperty(U(job), u"FileSpecCount").ToI4());
  Text spec;
  ASSERT_EQ(win::S_OK, job->FileSpec(1, &spec));
  EXPECT_EQ(u"first", spec);
  EXPECT_EQ(u"third", CallMethod(U(job), u"FileSpec", {Variant(int32_t{3})}).ToText());

  // With three specs held, 0 and 4 are the nearest numbers outside the valid range of 1 to 3.
  for (LONG bad : {0, 4, -1}) {
    SCOPED_TRACE(bad);
    EXPECT_EQ(kErrSubscript, RunErrorNumber(job->FileSpec(bad, &spec)));
  }
  try {
    CallMethod(U(job), u"FileSpec", {Variant(int32_t{4})});
    // Reached only if nothing was thrown; without it a call that wrongly succeeds would pass
    // unnoticed.
    ADD_FAILURE() << "FileSpec(4) by name did not fail";
  } catch (const RuntimeError& e) {
    EXPECT_EQ(kErrSubscript, e.number());
  }

  CallMethod(U(job), u"ClearFileSpecs");
  LONG count = -1;
  job->get_FileSpecCount(&count);
  EXPECT_EQ(0, count);
  // Number 1 was valid before the list was cleared, so this shows the entries are gone and not
  // just the count.
  EXPECT_EQ(kErrSubscript, RunErrorNumber(job->FileSpec(1, &spec)));
}

TEST(cZipTest, UnknownOrMisusedMembersFailByName) {
  auto job = MakeCom<cZip>();
  try {
    GetProperty(U(job), u"Level");
    ADD_FAILURE();
  } catch (const RuntimeError& e) {
    EXPECT_EQ(kErrMemberNotSupported, e.number());
  }
  // FileSpecCount can be read but not set, and AddFileSpec needs its argument. Only the throw is
  // checked here, not the error number.
  EXPECT_THROW(PutProperty(U(job), u"FileSpecCount", Variant(int32_t{3})), RuntimeError);
  EXPECT_THROW(CallMethod(U(job), u"AddFileSpec"), RuntimeError);
}

TEST(cZipTest, CompressionLevelIsADigitOrZero) {
  auto job = MakeCom<cZip>();
  // The level is the character code of a digit, stored unchanged. That is why '9' is accepted
  // while the number 9 is refused below; 0 is the one value outside the digits that is allowed.
  job->SetCompressionLevel('9');
  EXPECT_EQ('9', job->options().record.fLevel);
  job->SetCompressionLevel(0);
  EXPECT_EQ(0, job->options().record.fLevel);
  EXPECT_THROW(job->SetCompressionLevel(9), RuntimeError);
  EXPECT_THROW(job->SetCompressionLevel('a'), RuntimeError);
}

TEST(cZipTest, EventsReachAttachedListenersOnly) {
  auto job = MakeCom<cZip>();
  // With no listener nothing changes.
  VARIANT_BOOL cancel = VARIANT_FALSE;
  Text password;
  job->RaiseCancel(u"stop?", &cancel);
  job->RaisePasswordRequest(&password, &cancel);
  job->RaiseProgress(1, u"msg");
  EXPECT_EQ(VARIANT_FALSE, cancel);
  EXPECT_EQ(u"", password);

  auto listener = MakeCom<testing::Listener>();
  Text got;
  LONG got_count = 0;
  listener->on_cancel = [&](const Text& m, VARIANT_BOOL* c) {
    got = m;
    *c = VARIANT_TRUE;
    return win::S_OK;
  };
  listener->on_password = [&](Text* p, VARIANT_BOOL*) {
    *p = u"secret";
    return win::S_OK;
  };
  listener->on_progress = [&](LONG n, const Text& m) {
    got_count = n;
    got = m;
    return win::S_OK;
  };
  // The cookie identifies this connection and is needed to end it with Unadvise further down.
  win::DWORD cookie = testing::Attach(*job, *listener);
  job->RaiseCancel(u"stop?", &cancel);
  EXPECT_EQ(u"stop?", got);
  EXPECT_EQ(VARIANT_TRUE, cancel);
  job->RaisePasswordRequest(&password, &cancel);
  EXPECT_EQ(u"secret", password);
  job->RaiseProgress(1, u"adding: a");
  EXPECT_EQ(1, got_count);
  EXPECT_EQ(u"adding: a", got);

  // A listener's failure reaches whoever raised the event.
  listener->on_progress = [](LONG, const Text&) {
    return win::HResultFromErrorNumber(kErrOverflow);
  };
  // Raising an event directly lets the error through. The library callbacks in mZip wrap the same
  // calls so that it stops there.
  EXPECT_THROW(job->RaiseProgress(1, u"x"), RuntimeError);

  ASSERT_EQ(win::S_OK, job->Unadvise(cZipEvents::iid, cookie));
  job->RaiseProgress(1, u"after");
  // Two events were counted while attached, the second being the one whose handler failed; the one
  // raised after Unadvise adds nothing.
  EXPECT_EQ(2, listener->progresses);
  // The listener is the same object, but only the event interface is accepted as a connection
  // point.
  EXPECT_EQ(win::E_NOINTERFACE,
            job->Advise(win::IDispatch::iid, static_cast<cZipEvents*>(listener.get()), &cookie));
}

// The library is bound at the first run: setting up needs none, and a run
// fails with 48 naming it, or 453 naming a missing entry. Failed bindings are
// not kept, so the cases can run in one process.
TEST(cZipTest, RunWithoutTheLibraryFailsAtBinding) {
  auto job = MakeCom<cZip>();
  job->put_ZipFile(u"Z:\\tmp\\never.zip");
  LONG r;
  job->AddFileSpec(u"a.txt", &r);

  // The missing library has to be tried before the real one below: once a load succeeds, the
  // handle is kept for the process and the path is not looked up again.
  win::SetLibraryOverride("Dorrin.dll", "/nonexistent/libDorrin.so");
  try {
    CallMethod(U(job), u"Zip");
    ADD_FAILURE() << "Zip without a library did not fail";
  } catch (const RuntimeError& e) {
    EXPECT_EQ(kErrLibraryNotLoaded, e.number());
    EXPECT_NE(Text::npos, e.description().find(u"Dorrin.dll"));
  }
  EXPECT_EQ(job.get(), mZip::CurrentJob());  // the module state was set first

  // A real library without the entries.
  win::SetLibraryOverride("Dorrin.dll",
                          win::ModulePathOf(reinterpret_cast<const void*>(&win::LoadLibraryA)));
  try {
    // A direct call reports failure through its HRESULT, so it is turned into an exception to let
    // the description be checked as well.
    win::ThrowIfFailed(job->Zip());
    ADD_FAILURE() << "Zip with a library lacking ZpInit did not fail";
  } catch (const RuntimeError& e) {
    EXPECT_EQ(kErrEntryPointMissing, e.number());
    EXPECT_NE(Text::npos, e.description().find(u"ZpInit"));
  }

  // Delete resets fDeleteEntries although the run failed.
  EXPECT_EQ(kErrEntryPointMissing, RunErrorNumber(job->Delete()));
  EXPECT_EQ(0, job->options().record.fDeleteEntries);
  win::SetLibraryOverride("Dorrin.dll", "");
}

TEST(cZipTest, BasePathThatCannotBeMadeCurrentFailsBeforeTheLibrary) {
  win::SetLibraryOverride("Dorrin.dll", "/nonexistent/libDorrin.so");
  auto job = MakeCom<cZip>();
  job->put_BasePath(u"Z:\\nonexistent-folder-of-nelvik\\");
  try {
    // The current directory is changed before ZpInit is bound, so the missing folder is reported
    // first.
    win::ThrowIfFailed(job->Zip());
    ADD_FAILURE();
  } catch (const RuntimeError& e) {
    EXPECT_EQ(76, e.number());  // not 48: the base path is made current before any library call
    EXPECT_NE(Text::npos, e.description().find(u"nonexistent-folder-of-nelvik"));
  }
  // The job becomes current as the first step of a run, so it is set even when the base path
  // fails.
  EXPECT_EQ(job.get(), mZip::CurrentJob());
  win::SetLibraryOverride("Dorrin.dll", "");
}

}  // namespace
}  // namespace nelvik::archive
