// Shared by the zipping pass's end-to-end tests: a fresh temporary folder and
// simulated client per test, the pass hooked to a message's Send, and a look
// at attachments through Python's zipfile and email packages.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "host/host.h"
#include "platform/com.h"
#include "platform/msgbox.h"
#include "simhost/client.h"

namespace nelvik::zipping::testing {

using simhost::AttachmentData;

// An attachment as Python sees it: a file, or a ZIP archive with its entries.
struct Seen {
  Text name;
  bool zip = false;
  bool zip_ok = false;  // opened and every entry's CRC checked
  std::string bytes;    // when not a ZIP archive
  std::vector<AttachmentData> entries;
};

// Runs tests/zipping_unpack.py on the attachments (written to files first) or
// on a sent message (.eml).
std::vector<Seen> Unpack(const std::vector<AttachmentData>& attachments);
std::vector<Seen> UnpackMessage(const std::string& eml_path);

// Every original content is there exactly once: as an attachment of its own,
// or as the one entry of a sound archive of its own; nothing else is there.
void ExpectEachContentOnce(const std::vector<AttachmentData>& originals,
                           const std::vector<Seen>& seen);

inline constexpr char16_t kDefaultIgnore[] =
    u".zip .tar .rar .ace .exe .cab .vcf .vcs .ics .xnk .url";

// $TMPDIR points at a fresh folder of its own; the client's profile and
// outbox live elsewhere, so the temporary folder shows only the pass's files.
class PassTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // Entries of the temporary folder, recursively, as POSIX paths below it.
  std::vector<std::string> TempEntries() const;
  std::string temp_dir() const { return root_ + "/tmp"; }
  // The temporary folder as the system names it, ending with "\".
  Text TempWin() const;
  simhost::Client& client() { return *client_; }

  std::string root_;

 private:
  win::RecordingMessageBoxes boxes_;  // the client's error boxes stay off the terminal
  std::string old_tmpdir_;
  std::unique_ptr<simhost::Client> client_;
};

}  // namespace nelvik::zipping::testing

namespace nelvik::zipping::testing {

// Calls that fail once, or a saved copy that cannot be read for a while:
// faults the client's own switches do not offer, injected between the pass
// and the client's objects.
struct Script {
  int fail_add_at = 0;   // the n-th Attachments.Add fails (error 75), once
  int hide_copy_at = 0;  // the copy saved for the n-th removed attachment is
                         // moved away when it is removed, and back when the
                         // pass attaches that very path again
  std::string hide_to;   // POSIX path to move it to
  int adds = 0, deletes = 0;
  std::string hidden;  // POSIX path of the copy moved away
};

// Wraps an item so that the pass reaches its attachments through `script`.
win::ComPtr<win::IDispatch> ScriptedItem(win::ComPtr<win::IDispatch> item, Script* script);

// Hooks the pass on Send of `events_item`, running it on `pass_item`.
void HookPass(win::IDispatch* events_item, win::ComPtr<win::IDispatch> pass_item, Text ignore);

// Sends `window` with faults in place: the send must fail and lose nothing
// (every original content on the item exactly once, no file of the pass
// left in `temp_dir`); then, after clear_faults(), it must go out with every
// content exactly once. Returns the failed send's error number.
int32_t ExpectFailureLosesNothing(simhost::Client& client, const simhost::Window& window,
                                  const std::vector<AttachmentData>& originals,
                                  const std::string& temp_dir,
                                  const std::function<void()>& clear_faults);

// A small, varied set of messages: each attachment's content is distinct.
struct Mix {
  const char* label;
  std::vector<AttachmentData> attachments;
  int archived;  // how many the default ignore text leaves to archive
};
std::vector<Mix> Mixes();

}  // namespace nelvik::zipping::testing
