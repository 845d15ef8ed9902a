// The zipping pass on messages of the simulated client, with the real archive
// job and archiver library; archives are opened with Python's zipfile.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "platform/files.h"
#include "platform/msgbox.h"
#include "tests/zipping_support.h"
#include "zipping/zip_attachments.h"

namespace nelvik::zipping::testing {
namespace {

namespace fs = std::filesystem;

std::string ContentFor(size_t i) {
  std::string s = "content of attachment " + std::to_string(i) + "\n";
  while (s.size() < 1500 + 700 * i) s += s.substr(0, 40 + i);
  return s;
}

// An expected attachment after the pass: `from` is the index of the original
// it came from; `entry` the name inside its archive, empty when not archived.
struct Out {
  Text name;
  size_t from;
  Text entry;
};

struct Case {
  const char* why;
  Text ignore;
  std::vector<Text> names;
  std::vector<Out> result;
};

// Records the pass's file operations (the archiver writes on its own).
class RecordingFiles : public win::FileServiceWrapper {
 public:
  RecordingFiles() : FileServiceWrapper(win::DefaultFileService()) { win::SetFileService(this); }
  ~RecordingFiles() override { win::SetFileService(nullptr); }
  int CreateNewFile(const std::string& p) override {
    return Log("create", p, target_.CreateNewFile(p));
  }
  int MakeDirectory(const std::string& p) override {
    return Log("mkdir", p, target_.MakeDirectory(p));
  }
  int RemoveFile(const std::string& p) override { return Log("delete", p, target_.RemoveFile(p)); }
  int RemoveDirectory(const std::string& p) override {
    return Log("rmdir", p, target_.RemoveDirectory(p));
  }
  std::vector<std::string> log;
  // Makes the folder a new marker file would name, as another program might.
  bool clash = false;

 private:
  int Log(const char* op, const std::string& p, int r) {
    log.push_back(std::string(op) + " " + p + (r ? " failed" : ""));
    if (clash && r == 0 && std::string(op) == "create")
      target_.MakeDirectory(p.substr(0, p.rfind('.')));
    return r;
  }
};

class ZipAttachmentsTest : public PassTest {
 protected:
  void Check(const Case& c) {
    SCOPED_TRACE(c.why);
    std::vector<AttachmentData> in;
    for (size_t i = 0; i < c.names.size(); ++i) in.push_back({c.names[i], ContentFor(i)});
    auto item = client().NewMailItem({u"to@nelvik.invalid", u"s", u"b", in, {}});
    {
      RecordingFiles files;
      ZipAttachments(item.get(), c.ignore);
      // Nothing to archive: no marker file, no folder, not even for a while.
      bool archives = std::any_of(c.result.begin(), c.result.end(),
                                  [](const Out& o) { return !o.entry.empty(); });
      if (!archives) {
        EXPECT_EQ(files.log, std::vector<std::string>{});
      }
    }

    std::vector<AttachmentData> out = simhost::Client::AttachmentsOf(item.get());
    std::vector<Text> names, expected_names;
    for (const auto& a : out) names.push_back(a.name);
    for (const auto& o : c.result) expected_names.push_back(o.name);
    EXPECT_EQ(names, expected_names);
    std::vector<Seen> seen = Unpack(out);
    for (size_t i = 0; i < seen.size() && i < c.result.size(); ++i) {
      const Out& o = c.result[i];
      if (o.entry.empty()) {
        EXPECT_FALSE(seen[i].zip && seen[i].entries.size() == 1 &&
                     seen[i].entries[0].bytes == in[o.from].bytes)
            << ToUtf8(o.name) << " archived";
        EXPECT_EQ(out[i].bytes, in[o.from].bytes) << ToUtf8(o.name);
        continue;
      }
      ASSERT_TRUE(seen[i].zip) << ToUtf8(o.name);
      EXPECT_TRUE(seen[i].zip_ok) << ToUtf8(o.name);
      ASSERT_EQ(seen[i].entries.size(), 1u) << ToUtf8(o.name);
      EXPECT_EQ(seen[i].entries[0].name, o.entry) << ToUtf8(o.name);
      EXPECT_EQ(seen[i].entries[0].bytes, in[o.from].bytes) << ToUtf8(o.name);
    }
    EXPECT_EQ(TempEntries(), std::vector<std::string>{});
  }
};

TEST_F(ZipAttachmentsTest, AttachmentsAndTheirArchives) {
  const Text d = kDefaultIgnore;
  const Case cases[] = {
      {"no attachments", d, {}, {}},
      {"every attachment ignored",
       d,
       {u"b.zip", u"setup.exe", u"card.vcf", u"team.ics"},
       {{u"b.zip", 0, u""}, {u"setup.exe", 1, u""}, {u"card.vcf", 2, u""}, {u"team.ics", 3, u""}}},
      {"ignored ones first, then the archives in order",
       d,
       {u"a.doc", u"b.zip", u"c.txt"},
       {{u"b.zip", 1, u""}, {u"a.zip", 0, u"a.doc"}, {u"c.zip", 2, u"c.txt"}}},
      {"archive named after the base name",
       d,
       {u"report.doc", u".profile", u"a.b.txt"},
       {{u"report.zip", 0, u"report.doc"},
        {u".profile.zip", 1, u".profile"},
        {u"a.b.zip", 2, u"a.b.txt"}}},
      {"two archives of one name, each with its own file",
       d,
       {u"a.doc", u"a.xls"},
       {{u"a.zip", 0, u"a.doc"}, {u"a.zip", 1, u"a.xls"}}},
      {"two attachments of one name keep their own contents",
       d,
       {u"a.doc", u"a.doc"},
       {{u"a.zip", 0, u"a.doc"}, {u"a.zip", 1, u"a.doc"}}},
      {"the test is a case-sensitive substring test of the whole text",
       d,
       {u"DATA.ZIP", u"x.z", u"y.ex", u"w.ur", u"name.", u"p.Zip"},
       {{u"x.z", 1, u""},
        {u"y.ex", 2, u""},
        {u"w.ur", 3, u""},
        {u"name.", 4, u""},
        {u"DATA.zip", 0, u"DATA.ZIP"},
        {u"p.zip", 5, u"p.Zip"}}},
      {"an empty ignore text archives everything, .zip files too",
       u"",
       {u"a.zip", u"A.ZIP", u"name.", u"x.z"},
       {{u"a.zip", 0, u"a.zip"},
        {u"A.zip", 1, u"A.ZIP"},
        // saved without the dot, as Windows would save it
        {u"name.zip", 2, u"name"},
        {u"x.zip", 3, u"x.z"}}},
      {"a name without a dot is archived under its whole name",
       d,
       {u"README", u"Makefile", u"notes.txt"},
       {{u"README.zip", 0, u"README"},
        {u"Makefile.zip", 1, u"Makefile"},
        {u"notes.zip", 2, u"notes.txt"}}},
      {"ignore text with one entry",
       u".doc",
       {u"a.doc", u"b.do", u"c.docx"},
       {{u"a.doc", 0, u""}, {u"b.do", 1, u""}, {u"c.zip", 2, u"c.docx"}}},
  };
  for (const Case& c : cases) Check(c);
}

// Names from outside never place a file outside the workspace: each is saved
// under a safe name, which its entry and archive names then follow.
TEST_F(ZipAttachmentsTest, NamesThatAreNoFileNames) {
  const Case unsafe = {
      "unsafe names",
      kDefaultIgnore,
      {u"..\\..\\evil.txt", u"../../evil2.txt", u"C:\\Windows\\win.ini", u"D:x.doc", u"CON.txt",
       u"nul", u"a\tb\n.txt", u"..", u"what?.doc", u"*.*"},
      {{u"..", 7, u""},  // its extension "." is in the ignore text
       {u".._.._evil.zip", 0, u".._.._evil.txt"},
       {u".._.._evil2.zip", 1, u".._.._evil2.txt"},
       {u"C__Windows_win.zip", 2, u"C__Windows_win.ini"},
       {u"D_x.zip", 3, u"D_x.doc"},
       {u"_CON.zip", 4, u"_CON.txt"},
       {u"_nul.zip", 5, u"_nul"},
       {u"a_b_.zip", 6, u"a_b_.txt"},
       {u"what_.zip", 8, u"what_.doc"},
       {u"_.zip", 9, u"_._"}},
  };
  Check(unsafe);
  // Nothing was written beside the temporary folder either.
  std::vector<std::string> top;
  for (const auto& e : fs::directory_iterator(root_)) top.push_back(e.path().filename().string());
  std::sort(top.begin(), top.end());
  EXPECT_EQ(top, (std::vector<std::string>{"outbox", "profile", "tmp"}));
}

TEST_F(ZipAttachmentsTest, ANameTooLongForAPathIsShortened) {
  Text long_name = Text(300, u'n') + u".doc";
  std::vector<AttachmentData> in = {{long_name, ContentFor(1)}};
  auto item = client().NewMailItem({u"to@nelvik.invalid", u"s", u"b", in, {}});
  ZipAttachments(item.get(), kDefaultIgnore);
  std::vector<Seen> seen = Unpack(simhost::Client::AttachmentsOf(item.get()));
  ASSERT_EQ(seen.size(), 1u);
  ASSERT_EQ(seen[0].entries.size(), 1u);
  const Text& entry = seen[0].entries[0].name;
  EXPECT_TRUE(entry.ends_with(u".doc") && entry.starts_with(u"nnnn")) << ToUtf8(entry);
  EXPECT_EQ(seen[0].name, entry.substr(0, entry.size() - 4) + u".zip");
  // The copy's path, folder and all, fitted a Windows path.
  EXPECT_LE(ToAnsi(TempWin()).size() + 10 + ToAnsi(entry).size(), 259u);
  // So did the archive's, and the archiver's temporary name for it ("." and
  // eight hex digits after it); the marker's name takes at most 8.
  EXPECT_LE(ToAnsi(TempWin()).size() + 8 + ToAnsi(seen[0].name).size() + 9, 259u);
  EXPECT_EQ(seen[0].entries[0].bytes, in[0].bytes);
  EXPECT_EQ(TempEntries(), std::vector<std::string>{});
}

// In a temporary folder with a long path, a name is cut from its base, never
// from its extension; without room for the extension the send fails, losing
// nothing. The room left makes space for the archive's name and the
// temporary name the archiver writes it under, nine bytes longer. (The
// marker's number has 1 to 4 digits, so the room varies by 3.)
TEST_F(ZipAttachmentsTest, ALongTemporaryPathCutsNamesFromTheirBase) {
  const std::vector<AttachmentData> in = {{u"report.txt", ContentFor(2)}};
  for (size_t temp_length : {232, 237}) {
    SCOPED_TRACE(temp_length);
    // "Z:" + the POSIX folder + "" makes the temporary folder's Windows path.
    std::string deep = root_ + "/deep";
    while (deep.size() + 3 < temp_length)
      deep += "/" + std::string(std::min<size_t>(temp_length - deep.size() - 4, 60), 'd');
    fs::create_directories(deep);
    ASSERT_EQ(ToAnsi(FromAnsi(win::ToWindowsPath(deep + "/"))).size(), temp_length);
    setenv("TMPDIR", deep.c_str(), 1);
    auto item = client().NewMailItem({u"to@nelvik.invalid", u"s", u"b", in, {}});
    int32_t error = 0;
    try {
      ZipAttachments(item.get(), kDefaultIgnore);
    } catch (const RuntimeError& e) {
      error = e.number();
    }
    std::vector<AttachmentData> now = simhost::Client::AttachmentsOf(item.get());
    EXPECT_TRUE(fs::is_empty(deep));
    fs::remove_all(root_ + "/deep");
    if (temp_length == 237) {
      EXPECT_EQ(error, kErrPathFileAccess);
      EXPECT_EQ(now, in);
      continue;
    }
    ASSERT_EQ(error, 0);
    std::vector<Seen> seen = Unpack(now);
    ASSERT_EQ(seen.size(), 1u);
    ASSERT_EQ(seen[0].entries.size(), 1u);
    const Text& entry = seen[0].entries[0].name;
    ASSERT_TRUE(entry.ends_with(u".txt")) << ToUtf8(entry);
    Text base = entry.substr(0, entry.size() - 4);
    EXPECT_TRUE(!base.empty() && Text(u"report").starts_with(base)) << ToUtf8(entry);
    EXPECT_EQ(seen[0].name, base + u".zip");
    EXPECT_EQ(seen[0].entries[0].bytes, in[0].bytes);
  }
}

TEST_F(ZipAttachmentsTest, TheWorkspaceBesideItsMarkerFileComesAndGoes) {
  std::vector<AttachmentData> in = {
      {u"a.doc", ContentFor(0)}, {u"x.exe", ContentFor(1)}, {u"a.xls", ContentFor(2)}};
  auto item = client().NewMailItem({u"to@nelvik.invalid", u"s", u"b", in, {}});
  RecordingFiles files;
  ZipAttachments(item.get(), kDefaultIgnore);

  ASSERT_FALSE(files.log.empty());
  const std::string& first = files.log[0];
  std::string t = temp_dir() + "/";
  ASSERT_EQ(first.rfind("create " + t + "OLZ", 0), 0u) << first;
  ASSERT_EQ(first.substr(first.size() - 4), ".TMP");
  std::string marker = first.substr(7);
  std::string w = marker.substr(0, marker.size() - 4);
  // Both archives are named a.zip: the first is attached and deleted before
  // the second is made, and the copies go only after both.
  EXPECT_EQ(files.log, (std::vector<std::string>{
                           "create " + marker,
                           "mkdir " + w,
                           "mkdir " + w + "/1",
                           "mkdir " + w + "/2",
                           "delete " + w + "/a.zip",
                           "delete " + w + "/a.zip",
                           "delete " + w + "/1/a.doc",
                           "delete " + w + "/2/a.xls",
                           "rmdir " + w + "/1",
                           "rmdir " + w + "/2",
                           "rmdir " + w,
                           "delete " + marker,
                       }));
  EXPECT_EQ(TempEntries(), std::vector<std::string>{});
}

TEST_F(ZipAttachmentsTest, AnExistingWorkspaceFolderEndsThePassUntouched) {
  std::vector<AttachmentData> in = {{u"a.doc", ContentFor(0)}, {u"b.txt", ContentFor(1)}};
  auto item = client().NewMailItem({u"to@nelvik.invalid", u"s", u"b", in, {}});
  win::RecordingMessageBoxes boxes;
  RecordingFiles files;
  files.clash = true;
  ZipAttachments(item.get(), kDefaultIgnore);  // no error

  EXPECT_EQ(simhost::Client::AttachmentsOf(item.get()), in);
  std::string marker = files.log.at(0).substr(7);
  std::string w = marker.substr(0, marker.size() - 4);
  ASSERT_EQ(boxes.boxes.size(), 1u);
  EXPECT_EQ(boxes.boxes[0].text,
            u"Temp Folder '" + FromAnsi(win::ToWindowsPath(w)) + u"' already exists.");
  EXPECT_EQ(boxes.boxes[0].caption, u"Nelvik");
  EXPECT_EQ(boxes.boxes[0].type, win::MB_OK);
  // The marker stays; the folder was not the pass's to remove.
  std::string leaf = marker.substr(temp_dir().size() + 1);
  EXPECT_EQ(TempEntries(), (std::vector<std::string>{leaf.substr(0, leaf.size() - 4), leaf}));
  EXPECT_EQ(files.log.size(), 1u);

  // Whoever made the folder puts a file in it. Long after, the next pass
  // removes what dead passes left, and that folder is none of it.
  std::ofstream(w + "/theirs.txt") << "not the pass's";
  for (const std::string& p : {marker, w})
    fs::last_write_time(p, fs::last_write_time(p) - std::chrono::minutes(10));
  files.clash = false;
  auto next = client().NewMailItem({u"to@nelvik.invalid", u"s", u"b", in, {}});
  ZipAttachments(next.get(), kDefaultIgnore);
  EXPECT_EQ(Unpack(simhost::Client::AttachmentsOf(next.get())).size(), 2u);
  std::vector<std::string> left = TempEntries();
  std::sort(left.begin(), left.end());
  std::string folder = leaf.substr(0, leaf.size() - 4);
  EXPECT_EQ(left, (std::vector<std::string>{folder, leaf, folder + "/theirs.txt"}));
}

// In a temporary folder every user may write, as /tmp: another user who
// made every folder a marker could name does not keep the messages from
// being zipped. The pass works in a folder of the user's own inside it.
TEST_F(ZipAttachmentsTest, ASharedTemporaryFolderIsWorkedInThroughAFolderOfTheUsersOwn) {
  std::string shared = root_ + "/shared";
  fs::create_directory(shared);
  ASSERT_EQ(0, ::chmod(shared.c_str(), 01777));
  for (unsigned n = 1; n <= 0xFFFF; ++n) {
    char name[16];
    std::snprintf(name, sizeof name, "/OLZ%X", n);
    ASSERT_EQ(0, ::mkdir((shared + name).c_str(), 0755)) << name;
  }
  setenv("TMPDIR", shared.c_str(), 1);
  const std::vector<AttachmentData> in = {{u"a.doc", ContentFor(0)}, {u"b.txt", ContentFor(1)}};
  auto item = client().NewMailItem({u"to@nelvik.invalid", u"s", u"b", in, {}});
  win::RecordingMessageBoxes boxes;
  ZipAttachments(item.get(), kDefaultIgnore);
  EXPECT_EQ(boxes.boxes.size(), 0u);
  std::vector<Seen> seen = Unpack(simhost::Client::AttachmentsOf(item.get()));
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_TRUE(seen[0].zip && seen[1].zip);
  std::string own = shared + "/nelvik-" + std::to_string(::geteuid());
  EXPECT_TRUE(fs::is_directory(own));
  EXPECT_EQ(fs::status(own).permissions(), fs::perms::owner_all);
  EXPECT_TRUE(fs::is_empty(own));
  EXPECT_EQ(std::distance(fs::directory_iterator(shared), fs::directory_iterator()), 0xFFFF + 1);
}

}  // namespace
}  // namespace nelvik::zipping::testing
