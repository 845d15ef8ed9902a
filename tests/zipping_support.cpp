/*
 * Lets the end-to-end tests break a send on purpose and then account for the content of every
 * attachment. Attachments or a sent message reach a Python script as files, its text output is
 * parsed into records, and their contents are compared with the originals whatever their order or
 * names. Faults come from a wrapper around the item's automation object, which in turn wraps the
 * collection and the attachments fetched from it, all counting calls in one shared Script. The
 * fixture redirects TMPDIR before it creates the client.
 */
#include "tests/zipping_support.h"

#include <stdlib.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include "platform/files.h"
#include "zipping/zip_attachments.h"

namespace nelvik::zipping::testing {
namespace {

namespace fs = std::filesystem;

// Two hex digits make one byte: "4a6f" gives 0x4a and 0x6f, the string "Jo". A lone last digit is
// dropped. "-" stands for empty, because the caller splits fields on whitespace and an empty field
// would shift those after it.
std::string Unhex(const std::string& h) {
  if (h == "-") return {};
  std::string out;
  for (size_t i = 0; i + 1 < h.size(); i += 2)
    out += static_cast<char>(std::stoi(h.substr(i, 2), nullptr, 16));
  return out;
}

// Paths go to the shell inside single quotes, so none may contain one. If the pipe cannot be
// opened, the test is marked failed and the result is empty.
std::vector<Seen> RunUnpack(const std::vector<std::string>& files) {
  const char* source = std::getenv("NELVIK_SOURCE");
  std::string cmd =
      "python3 '" + std::string(source ? source : NELVIK_SOURCE_DIR) + "/tests/zipping_unpack.py'";
  for (const auto& f : files) cmd += " '" + f + "'";
  std::vector<Seen> seen;
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) {
    ADD_FAILURE() << "cannot run " << cmd;
    return seen;
  }
  std::string out;
  char buf[65536];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  // The pipe has been drained to its end by now, so the script cannot block on a full pipe while
  // pclose waits for it. A non-zero exit fails the test, but what was printed is still parsed.
  EXPECT_EQ(pclose(p), 0) << cmd;
  std::istringstream lines(out);
  std::string kind, name, a, b;
  // Names and contents are in hex, so spaces or line breaks in them cannot upset this splitting.
  // An A line gives a file and its bytes, a Z line an archive and its state (a word other than
  // "ok" leaves zip_ok false), and an E line one entry of the record before it.
  while (lines >> kind >> name) {
    if (kind == "A") {
      lines >> a;
      seen.push_back({FromUtf8(Unhex(name)), false, false, Unhex(a), {}});
    } else if (kind == "Z") {
      lines >> a >> b;
      seen.push_back({FromUtf8(Unhex(name)), true, a == "ok", {}, {}});
    } else if (kind == "E" && !seen.empty()) {
      lines >> a;
      seen.back().entries.push_back({FromUtf8(Unhex(name)), Unhex(a)});
    }
  }
  return seen;
}

}  // namespace

std::vector<Seen> Unpack(const std::vector<AttachmentData>& attachments) {
  // Fixed under /tmp and not taken from TMPDIR, so these files never show up in the folder that
  // PassTest watches for leftovers.
  char tmpl[] = "/tmp/nelvik-unpack-XXXXXX";
  std::string dir = mkdtemp(tmpl);
  std::vector<std::string> files;
  for (size_t i = 0; i < attachments.size(); ++i) {
    // The name only tells the script whether to open it as an archive.
    std::string name = ToLowerAscii(attachments[i].name).ends_with(u".zip") ? "x.zip" : "x";
    // The index keeps equal names apart: a third attachment called DATA.ZIP becomes "1002-x.zip".
    files.push_back(dir + "/" + std::to_string(1000 + i) + "-" + name);
    // The unnamed stream is closed at the end of this statement, so the bytes are on disk before
    // the script opens the file.
    std::ofstream(files.back(), std::ios::binary) << attachments[i].bytes;
  }
  std::vector<Seen> seen = RunUnpack(files);
  fs::remove_all(dir);
  // Names come from the client, not from the files written above.
  EXPECT_EQ(seen.size(), attachments.size());
  // A count mismatch above does not stop the function, so the shorter list sets the bound. Records
  // are matched to attachments by position alone.
  for (size_t i = 0; i < seen.size() && i < attachments.size(); ++i)
    seen[i].name = attachments[i].name;
  return seen;
}

std::vector<Seen> UnpackMessage(const std::string& eml_path) {
  return RunUnpack({eml_path});
}

void ExpectEachContentOnce(const std::vector<AttachmentData>& originals,
                           const std::vector<Seen>& seen) {
  std::vector<std::string> found;
  for (const Seen& s : seen) {
    if (!s.zip) {
      found.push_back(s.bytes);
      continue;
    }
    EXPECT_TRUE(s.zip_ok) << ToUtf8(s.name);
    EXPECT_EQ(s.entries.size(), 1u) << ToUtf8(s.name);
    for (const auto& e : s.entries) found.push_back(e.bytes);
  }
  std::vector<std::string> expected;
  for (const auto& o : originals) expected.push_back(o.bytes);
  // Sorting makes this a comparison with multiplicity: originals {a, b} match {b, a}, but not {a,
  // a, b} or {a}. Only the counts are printed on a mismatch, not the contents.
  std::sort(found.begin(), found.end());
  std::sort(expected.begin(), expected.end());
  EXPECT_TRUE(found == expected) << "found " << found.size() << " contents for " << expected.size()
                                 << " attachments";
}

void PassTest::SetUp() {
  char tmpl[] = "/tmp/nelvik-pass-XXXXXX";
  root_ = mkdtemp(tmpl);
  fs::create_directories(temp_dir());
  const char* old = std::getenv("TMPDIR");
  // Copied before setenv, which may invalidate the pointer from getenv. Unset and empty both
  // become "", and TearDown unsets the variable for either.
  old_tmpdir_ = old ? old : "";
  setenv("TMPDIR", temp_dir().c_str(), 1);
  simhost::ClientOptions options;
  options.profile_dir = root_ + "/profile";
  options.outbox_dir = root_ + "/outbox";
  client_ = std::make_unique<simhost::Client>(options);
}

void PassTest::TearDown() {
  // The client goes first, since its profile and outbox lie under root_, which is deleted below.
  client_.reset();
  if (old_tmpdir_.empty())
    unsetenv("TMPDIR");
  else
    setenv("TMPDIR", old_tmpdir_.c_str(), 1);
  fs::remove_all(root_);
}

// Folders are listed as well as files. Directory iteration has no defined order, so the sort is
// what lets a test compare the result with a fixed list.
std::vector<std::string> PassTest::TempEntries() const {
  std::vector<std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(temp_dir()))
    out.push_back(fs::relative(e.path(), temp_dir()).string());
  std::sort(out.begin(), out.end());
  return out;
}

Text PassTest::TempWin() const {
  return FromAnsi(win::ToWindowsPath(temp_dir()) + "\\");
}

}  // namespace nelvik::zipping::testing

namespace nelvik::zipping::testing {
namespace {

using win::ComPtr;
using win::DISPID;
using win::HRESULT;
using win::IDispatch;

// Forwards calls to the real object and steps in by member name. `kind_` tells which names matter,
// so an "add" on anything but the collection passes straight through.
class Scripted : public win::ComObject<IDispatch> {
 public:
  enum Kind { kItem, kAttachments, kAttachment };
  Scripted(ComPtr<IDispatch> target, Kind kind, Script* script)
      : target_(std::move(target)), kind_(kind), script_(script) {}

  HRESULT STDMETHODCALLTYPE GetTypeInfoCount(win::UINT* n) override {
    return target_->GetTypeInfoCount(n);
  }
  HRESULT STDMETHODCALLTYPE GetTypeInfo(win::UINT i, win::LCID lcid,
                                        win::ITypeInfo** out) override {
    return target_->GetTypeInfo(i, lcid, out);
  }
  HRESULT STDMETHODCALLTYPE GetIDsOfNames(win::REFIID riid, win::LPOLESTR* names, win::UINT count,
                                          win::LCID lcid, DISPID* ids) override {
    HRESULT hr = target_->GetIDsOfNames(riid, names, count, lcid, ids);
    // Invoke receives only an id, so the name is remembered here, in lower case to match whatever
    // spelling the caller used. An id never looked up through this wrapper has an empty name in
    // Invoke and triggers no fault.
    if (win::SUCCEEDED(hr)) names_[ids[0]] = ToLowerAscii(win::AsChars(names[0]));
    return hr;
  }
  HRESULT STDMETHODCALLTYPE Invoke(DISPID id, win::REFIID riid, win::LCID lcid, win::WORD flags,
                                   win::DISPPARAMS* params, win::VARIANT* result,
                                   win::EXCEPINFO* excepinfo, win::UINT* arg_error) override {
    win::DispArgs args(params);
    auto found = names_.find(id);
    Text name = found == names_.end() ? Text() : found->second;
    if (kind_ == kAttachments && name == u"add") {
      // Counting starts at 1, so a `fail_add_at` of 0 never matches. With 2, the first Add is
      // forwarded, the second fails before the target sees it, and the third is forwarded again.
      if (++script_->adds == script_->fail_add_at)
        return win::InvokeBoundary(excepinfo, [] { Raise(kErrPathFileAccess, u"Add failed"); });
      std::string source = args.size() ? win::ToPosixPath(ToAnsi(args[0].ToText())) : "";
      // The copy has to be back before the call is forwarded, because the target is about to be
      // given that path. Clearing `hidden` makes this happen once per hidden copy.
      if (!script_->hidden.empty() && source == script_->hidden) {
        fs::rename(script_->hide_to, script_->hidden);
        script_->hidden.clear();
      }
    }
    if (kind_ == kAttachment && name == u"saveasfile" && args.size())
      saved_to_ = win::ToPosixPath(ToAnsi(args[0].ToText()));
    HRESULT hr = target_->Invoke(id, riid, lcid, flags, params, result, excepinfo, arg_error);
    if (win::FAILED(hr)) return hr;
    // Only deletions that succeeded are counted, across all attachments of the Script. The copy
    // moves after the deletion, when the attachment is already off the item. `saved_to_` belongs
    // to this wrapper, so the same object must have been used for saving and deleting.
    if (kind_ == kAttachment && name == u"delete" && ++script_->deletes == script_->hide_copy_at) {
      fs::rename(saved_to_, script_->hide_to);
      script_->hidden = saved_to_;
    }
    // kItem doubles as "do not wrap": only the item's Attachments and the collection's Item return
    // objects that need watching.
    Kind wrap = kind_ == kItem && name == u"attachments"   ? kAttachments
                : kind_ == kAttachments && name == u"item" ? kAttachment
                                                           : kItem;
    if (wrap != kItem && result && win::VariantView(*result).value_type() == win::VT_DISPATCH)
      win::SetResult(result, win::Variant(ComPtr<IDispatch>(win::MakeCom<Scripted>(
                                 win::VariantView(*result).ToDispatch(), wrap, script_))));
    return hr;
  }

 private:
  ComPtr<IDispatch> target_;
  Kind kind_;
  // Not owned: the Script must outlive this wrapper and those made from it, which share its
  // counters.
  Script* script_;
  std::map<DISPID, Text> names_;
  std::string saved_to_;
};

class PassOnSendOwning : public win::EventListener<host::ItemEvents> {
 public:
  PassOnSendOwning(ComPtr<IDispatch> item, Text ignore)
      : item_(std::move(item)), ignore_(std::move(ignore)) {}
  // The flag argument is left untouched, so a failed pass shows only in the returned HRESULT.
  HRESULT Send(win::VARIANT_BOOL*) override {
    return win::ComBoundary([&] { ZipAttachments(item_.get(), ignore_); });
  }

 private:
  ComPtr<IDispatch> item_;
  Text ignore_;
};

// The tag seeds the generator, so equal arguments give equal bytes on every run.
std::string Content(const char* tag, size_t size) {
  std::string s;
  uint32_t x = 2166136261u;
  for (const char* p = tag; *p; ++p) x = (x ^ static_cast<unsigned char>(*p)) * 16777619u;
  while (s.size() < size) {
    // The top five bits add 0 to 31 to 'a', and the top eight give an arbitrary byte. Blocks of
    // 512 alternate, starting with text, so a size of 300 is all text and 3000 ends in 440 bytes
    // of noise.
    x = x * 1103515245u + 12345u;
    // Half text, half noise: some of it compresses, some does not.
    s += (s.size() / 512) % 2 ? static_cast<char>(x >> 24) : static_cast<char>('a' + (x >> 27));
  }
  return s;
}

}  // namespace

ComPtr<IDispatch> ScriptedItem(ComPtr<IDispatch> item, Script* script) {
  return ComPtr<IDispatch>(win::MakeCom<Scripted>(std::move(item), Scripted::kItem, script));
}

// Two items are taken so that events can come from the real one while the pass works on a
// ScriptedItem. The cookie is dropped, so the hook cannot be removed through it.
void HookPass(IDispatch* events_item, ComPtr<IDispatch> pass_item, Text ignore) {
  auto sink = win::MakeCom<PassOnSendOwning>(std::move(pass_item), std::move(ignore));
  win::DWORD cookie = 0;
  ASSERT_EQ(
      win::Advise(events_item, host::ItemEvents::iid, static_cast<IDispatch*>(sink.get()), &cookie),
      win::S_OK);
}

int32_t ExpectFailureLosesNothing(simhost::Client& client, const simhost::Window& window,
                                  const std::vector<AttachmentData>& originals,
                                  const std::string& temp_dir,
                                  const std::function<void()>& clear_faults) {
  auto leftovers = [&] {
    std::vector<std::string> out;
    for (const auto& e : fs::recursive_directory_iterator(temp_dir))
      out.push_back(e.path().string());
    return out;
  };
  simhost::SendResult failed = client.Send(window);
  EXPECT_EQ(failed.status, simhost::SendStatus::kFailed);
  EXPECT_TRUE(window.is_open());
  // Checked before the retry, which would change the item again and hide what the failure left
  // behind.
  ExpectEachContentOnce(originals, Unpack(window.attachments()));
  EXPECT_EQ(leftovers(), std::vector<std::string>{});

  clear_faults();
  simhost::SendResult sent = client.Send(window);
  EXPECT_EQ(sent.status, simhost::SendStatus::kSent) << ToUtf8(sent.error.description);
  // Without a successful send there is no message to unpack, and the failure is already recorded.
  if (sent.status == simhost::SendStatus::kSent)
    ExpectEachContentOnce(originals, UnpackMessage(sent.eml_path));
  EXPECT_EQ(leftovers(), std::vector<std::string>{});
  return failed.error.number;
}

// The default ignore text skips b.zip in the second mix, leaving a.doc and c.txt, hence 2. The
// third mix is picked by index in zipping_unbound_test.cpp, so the order matters.
std::vector<Mix> Mixes() {
  return {
      {"one", {{u"report.doc", Content("r", 3000)}}, 1},
      {"ignored-between",
       {{u"a.doc", Content("a", 5000)},
        {u"b.zip", Content("b", 700)},
        {u"c.txt", Content("c", 20000)}},
       2},
      {"clashing-names",
       {{u"a.doc", Content("a1", 4000)},
        {u"a.doc", Content("a2", 4100)},
        {u"a.xls", Content("a3", 100)},
        {u"DATA.ZIP", Content("d", 6000)},
        {u"..\\..\\x.txt", Content("x", 50)},
        {u"team.ics", Content("t", 300)}},
       5},
  };
}

}  // namespace nelvik::zipping::testing
