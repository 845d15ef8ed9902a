// Faults at every step of the zipping pass after an attachment may have been
// removed: the send fails, the message keeps every content exactly once, the
// temporary folder is left clean, and the next send delivers everything.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>

#include "platform/error.h"
#include "platform/files.h"
#include "tests/zipping_support.h"
#include "zipping/leftovers.h"

namespace nelvik::zipping::testing {
namespace {

namespace fs = std::filesystem;

// Fails the n-th call of one file operation, once.
class FailOnce : public win::FileServiceWrapper {
 public:
  enum Op { kCreateFile, kMakeDirectory, kRemoveFile, kRemoveDirectory };
  // `err` 0: a refusal (EACCES, or EBUSY for a folder removal).
  FailOnce(Op op, int at, int err = 0)
      : FileServiceWrapper(win::DefaultFileService()), op_(op), at_(at), err_(err) {
    previous_ = win::SetFileService(this);
  }
  ~FailOnce() override { Uninstall(); }
  void Uninstall() {
    if (previous_)
      win::SetFileService(previous_ == &win::DefaultFileService() ? nullptr : previous_);
    previous_ = nullptr;
  }
  int CreateNewFile(const std::string& p) override {
    return Fails(kCreateFile) ? Err(EACCES) : FileServiceWrapper::CreateNewFile(p);
  }
  int MakeDirectory(const std::string& p) override {
    return Fails(kMakeDirectory) ? Err(EACCES) : FileServiceWrapper::MakeDirectory(p);
  }
  int RemoveFile(const std::string& p) override {
    return Fails(kRemoveFile) ? Err(EACCES) : FileServiceWrapper::RemoveFile(p);
  }
  int RemoveDirectory(const std::string& p) override {
    return Fails(kRemoveDirectory) ? Err(EBUSY) : FileServiceWrapper::RemoveDirectory(p);
  }

 private:
  bool Fails(Op op) { return op == op_ && ++calls_ == at_; }
  int Err(int refusal) const { return err_ ? err_ : refusal; }
  Op op_;
  int at_;
  int err_;
  int calls_ = 0;
  win::FileService* previous_ = nullptr;
};

// A failure point: how many times it can strike for a message that archives
// `a` attachments, and how to arm it for the n-th.
struct Point {
  const char* label;
  std::function<int(int a)> occurrences;
  std::function<void(int n, simhost::Client&, Script&, std::unique_ptr<FailOnce>&)> arm;
};

std::vector<Point> Points() {
  auto file_op = [](FailOnce::Op op) {
    return [op](int n, simhost::Client&, Script&, std::unique_ptr<FailOnce>& files) {
      files = std::make_unique<FailOnce>(op, n);
    };
  };
  return {
      {"no-marker-file", [](int) { return 1; }, file_op(FailOnce::kCreateFile)},
      {"folder-not-made", [](int a) { return a + 1; }, file_op(FailOnce::kMakeDirectory)},
      {"save-fails", [](int a) { return a; },
       [](int n, simhost::Client& c, Script&, std::unique_ptr<FailOnce>&) {
         c.faults().save_as_file_ok = n - 1;
       }},
      {"add-fails-once", [](int a) { return a; },
       [](int n, simhost::Client&, Script& s, std::unique_ptr<FailOnce>&) { s.fail_add_at = n; }},
      {"copy-unreadable", [](int a) { return a; },
       [](int n, simhost::Client&, Script& s, std::unique_ptr<FailOnce>&) { s.hide_copy_at = n; }},
      // Each archive, each saved copy, then the marker.
      {"delete-fails-once", [](int a) { return 2 * a + 1; }, file_op(FailOnce::kRemoveFile)},
      // Each copy's folder, then the workspace.
      {"remove-folder-fails-once", [](int a) { return a + 1; },
       file_op(FailOnce::kRemoveDirectory)},
  };
}

class FaultTest : public PassTest,
                  public ::testing::WithParamInterface<std::tuple<size_t, size_t>> {};

TEST_P(FaultTest, NothingIsLostAndNothingLeftBehind) {
  const Mix mix = Mixes()[std::get<0>(GetParam())];
  const Point point = Points()[std::get<1>(GetParam())];
  for (int n = 1; n <= point.occurrences(mix.archived); ++n) {
    SCOPED_TRACE(std::string(mix.label) + " / " + point.label + " #" + std::to_string(n));
    Script script;
    script.hide_to = root_ + "/hidden";
    std::unique_ptr<FailOnce> files;
    simhost::Window window =
        client().OpenMail({u"to@nelvik.invalid", u"s", u"b", mix.attachments, {}});
    HookPass(window.item().get(), ScriptedItem(window.item(), &script), kDefaultIgnore);
    point.arm(n, client(), script, files);
    ExpectFailureLosesNothing(client(), window, mix.attachments, temp_dir(), [&] {
      if (files) files->Uninstall();
      client().faults() = simhost::Faults{};
      script.fail_add_at = script.hide_copy_at = 0;
    });
  }
}

INSTANTIATE_TEST_SUITE_P(MixesAndPoints, FaultTest,
                         ::testing::Combine(::testing::Range<size_t>(0, Mixes().size()),
                                            ::testing::Range<size_t>(0, Points().size())),
                         [](const auto& info) {
                           std::string s = std::string(Mixes()[std::get<0>(info.param)].label) +
                                           "_" + Points()[std::get<1>(info.param)].label;
                           for (char& c : s)
                             if (!isalnum(static_cast<unsigned char>(c))) c = '_';
                           return s;
                         });

// A temporary folder without space or inodes: the send fails, leaving the
// folder clean, and the message says why and where.
TEST_F(PassTest, AFullDiskIsNamedInTheError) {
  const Mix mix = Mixes()[0];
  const Text temp = TempWin();
  struct Case {
    const char* why;
    FailOnce::Op op;
    int at;
    int err;
    Text reason, where;
  } cases[] = {
      {"no inode for the marker", FailOnce::kCreateFile, 1, ENOSPC, u"no space left on the disk",
       u"in '" + temp + u"'"},
      {"no inode for the workspace", FailOnce::kMakeDirectory, 1, ENOSPC,
       u"no space left on the disk", u"folder '" + temp + u"OLZ"},
      {"quota used up at a copy's folder", FailOnce::kMakeDirectory, 2, EDQUOT,
       u"no space left within the disk quota", u"folder '" + temp + u"OLZ"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    simhost::Window window =
        client().OpenMail({u"to@nelvik.invalid", u"s", u"b", mix.attachments, {}});
    HookPass(window.item().get(), window.item(), kDefaultIgnore);
    FailOnce files(c.op, c.at, c.err);
    simhost::SendResult r = client().Send(window);
    files.Uninstall();
    ASSERT_EQ(r.status, simhost::SendStatus::kFailed);
    EXPECT_EQ(r.error.number, kErrPathFileAccess);
    const Text& d = r.error.description;
    EXPECT_NE(d.find(c.reason), Text::npos) << ToUtf8(d);
    EXPECT_NE(d.find(c.where), Text::npos) << ToUtf8(d);
    EXPECT_EQ(d.find(u"No such file"), Text::npos) << ToUtf8(d);
    EXPECT_EQ(TempEntries(), std::vector<std::string>{});
    ExpectEachContentOnce(mix.attachments, Unpack(window.attachments()));
  }
}

// When the client refuses every Add, the removed attachments cannot go back
// onto the message: their copies stay in the workspace, and the error says
// where.
TEST_F(PassTest, CopiesThatCannotGoBackAreKeptAndNamed) {
  const Mix mix = Mixes()[2];
  simhost::Window window =
      client().OpenMail({u"to@nelvik.invalid", u"s", u"b", mix.attachments, {}});
  HookPass(window.item().get(), window.item(), kDefaultIgnore);
  client().faults().attachments_add_ok = 1;  // the first archive goes on, then nothing
  simhost::SendResult r = client().Send(window);
  ASSERT_EQ(r.status, simhost::SendStatus::kFailed);
  EXPECT_EQ(r.error.number, kErrPathFileAccess);
  Text d = r.error.description;
  size_t open = d.find(u"kept in '");
  ASSERT_NE(open, Text::npos) << ToUtf8(d);
  std::string workspace = win::ToPosixPath(ToAnsi(d.substr(open + 9, d.rfind(u'\'') - open - 9)));
  EXPECT_TRUE(fs::is_directory(workspace)) << workspace;
  // Its marker is gone: the folder is the user's now, no workspace a later
  // pass would remove as left behind.
  for (const std::string& e : TempEntries()) EXPECT_FALSE(e.ends_with(".TMP")) << e;

  // What is on the message and what is kept make up every content once.
  std::vector<AttachmentData> kept;
  for (const auto& e : fs::recursive_directory_iterator(workspace))
    if (e.is_regular_file()) {
      std::ifstream f(e.path(), std::ios::binary);
      kept.push_back({u"", std::string(std::istreambuf_iterator<char>(f), {})});
    }
  EXPECT_EQ(kept.size(), 4u);
  std::vector<Seen> seen = Unpack(window.attachments());
  for (auto& k : kept) seen.push_back({u"", false, false, k.bytes, {}});
  ExpectEachContentOnce(mix.attachments, seen);
}

// A saved copy another process keeps open (a scanner, say) cannot be deleted
// while it does. Every archive is on the message by then; the workspace
// keeps its marker, so once the file is let go a later pass removes it as
// left behind.
TEST_F(PassTest, AWorkspaceHeldOpenElsewhereIsRemovedLater) {
  class Held : public win::FileServiceWrapper {
   public:
    Held() : FileServiceWrapper(win::DefaultFileService()) {}
    int RemoveFile(const std::string& p) override {
      if (held && p.find("/1/") != std::string::npos) return errno = EBUSY, -1;
      return FileServiceWrapper::RemoveFile(p);
    }
    bool held = true;
  } files;
  win::FileService* previous = win::SetFileService(&files);
  const Mix mix = Mixes()[0];
  simhost::Window window =
      client().OpenMail({u"to@nelvik.invalid", u"s", u"b", mix.attachments, {}});
  HookPass(window.item().get(), window.item(), kDefaultIgnore);
  simhost::SendResult r = client().Send(window);
  EXPECT_EQ(r.status, simhost::SendStatus::kFailed);
  ExpectEachContentOnce(mix.attachments, Unpack(window.attachments()));
  std::vector<std::string> left = TempEntries();
  EXPECT_EQ(std::count_if(left.begin(), left.end(), [](auto& e) { return e.ends_with(".TMP"); }), 1)
      << "the marker stays with what could not be removed";
  files.held = false;
  RemoveLeftoverWorkspaces(TempWin(), std::chrono::seconds(0));
  win::SetFileService(previous == &win::DefaultFileService() ? nullptr : previous);
  EXPECT_EQ(TempEntries(), std::vector<std::string>{});
}

// A large file is held by the client, not copied, when it is attached. One
// changed in place after that, before the send's pass saves it, stops the
// send: the pass cannot save it, nothing is delivered, nothing of the pass
// stays, and the attachment is still the one file on the message.
TEST_F(PassTest, AFileChangedAfterItWasAttachedStopsTheSend) {
  const std::string path = root_ + "/big.doc";
  std::ofstream(path, std::ios::binary) << std::string(2u << 20, 'a');
  simhost::MailSpec spec{u"to@nelvik.invalid", u"s", u"b", {}, {path}};
  simhost::Window window = client().OpenMail(spec);
  HookPass(window.item().get(), window.item(), kDefaultIgnore);
  {
    std::fstream f(path, std::ios::binary | std::ios::in | std::ios::out);
    f.seekp(1 << 20);
    f << 'b';
  }
  simhost::SendResult r = client().Send(window);
  ASSERT_EQ(r.status, simhost::SendStatus::kFailed);
  EXPECT_EQ(r.error.number, kErrPathFileAccess);
  EXPECT_NE(ToUtf8(r.error.description).find("was changed after it was attached"),
            std::string::npos)
      << ToUtf8(r.error.description);
  EXPECT_TRUE(fs::is_empty(client().outbox_dir()));
  EXPECT_EQ(TempEntries(), std::vector<std::string>{});
  ASSERT_EQ(window.listing().size(), 1u);
  EXPECT_EQ(window.listing()[0], (simhost::AttachmentEntry{u"big.doc", 2u << 20}));
}

}  // namespace
}  // namespace nelvik::zipping::testing
