#include "zipping/zip_attachments.h"

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "archive/czip.h"
#include "host/host.h"
#include "platform/cleanup.h"
#include "platform/error.h"
#include "platform/files.h"
#include "platform/msgbox.h"
#include "zipping/archive_check.h"
#include "zipping/file_api.h"
#include "zipping/leftovers.h"
#include "zipping/names.h"
#include "zipping/work_folder.h"

namespace nelvik::zipping {
namespace {

using win::ComPtr;
using win::IDispatch;
using win::Variant;

// ---- The host operations the pass uses ----

ComPtr<IDispatch> AttachmentsOf(IDispatch* item) {
  return GetProperty(item, u"Attachments").ToDispatch();
}
int32_t AttachmentCount(IDispatch* item) {
  return GetProperty(AttachmentsOf(item).get(), u"Count").ToI4();
}
ComPtr<IDispatch> AttachmentNumber(IDispatch* item, int16_t n) {
  return CallMethod(AttachmentsOf(item).get(), u"Item", {Variant(n)}).ToDispatch();
}
void Attach(IDispatch* item, const Text& path) {
  CallMethod(AttachmentsOf(item).get(), u"Add", {Variant(path), Variant(host::olByValue)});
}

// ---- Files ----

[[noreturn]] void RaiseFileError(const Text& what, const Text& path) {
  win::DWORD err = win::GetLastError();
  bool missing = err == win::ERROR_FILE_NOT_FOUND || err == win::ERROR_PATH_NOT_FOUND;
  Raise(missing ? kErrFileNotFound : kErrPathFileAccess,
        what + u" '" + path + u"': " + FileErrorReason(err));
}
void Kill(const Text& path) {
  if (!win::DeleteFileA(ToAnsi(path).c_str())) RaiseFileError(u"Cannot delete the file", path);
}
void RmDir(const Text& path) {
  if (!win::RemoveDirectoryA(ToAnsi(path).c_str()))
    RaiseFileError(u"Cannot remove the folder", path);
}
int16_t Next(int16_t cursor) {
  if (cursor == INT16_MAX) Raise(kErrOverflow);
  return static_cast<int16_t>(cursor + 1);
}

Text LeafOf(const Text& path) {
  return path.substr(path.rfind(u'\\') + 1);
}

// Keeps the archiver's last error or warning of a job: when the archive then
// fails its check, it says why (a full disk, an unreadable copy). Progress
// lines ("adding: ...") say nothing about a failure and are passed over.
class ArchiverMessages final : public win::EventListener<archive::cZipEvents> {
 public:
  win::HRESULT Cancel(const Text&, win::VARIANT_BOOL*) override { return win::S_OK; }
  win::HRESULT PasswordRequest(Text*, win::VARIANT_BOOL*) override { return win::S_OK; }
  win::HRESULT Progress(win::LONG, const Text& sMsg) override {
    return win::ComBoundary([&] {
      Text line = TrimSpaces(sMsg);
      while (!line.empty() && (line.back() == u'\n' || line.back() == u'\r')) line.pop_back();
      if (line.starts_with(u"zip error") || line.starts_with(u"zip warning")) last = line;
    });
  }
  Text last;
};

// One removed attachment: where its copy is, and whether its archive has
// taken its place on the item.
struct SavedCopy {
  Text folder;  // W\k\ (with its backslash)
  Text path;    // W\k\<safe name>
  bool replaced = false;
};

class Pass {
 public:
  Pass(IDispatch* item, TextView ignore) : item_(item), ignore_(ignore) {}
  ~Pass() { LetGoOfMarker(); }
  Pass(const Pass&) = delete;
  Pass& operator=(const Pass&) = delete;

  void Run() {
    try {
      if (!SaveAndRemove()) return;
      if (saved_.empty()) return;
      ArchiveEach();
      CleanUp();
    } catch (...) {
      RuntimeError error = CurrentError();
      if (PutBackAndCleanUp()) throw;
      throw RuntimeError(error.number(),
                         error.description() +
                             u" (the attachments that could not be attached again are kept in '" +
                             folder_ + u"')");
    }
  }

 private:
  // Saves each attachment that is not ignored into the workspace (made at the
  // first one) and removes it from the item. Returns false when the pass ends
  // at an existing folder.
  bool SaveAndRemove() {
    int16_t cursor = 0;
    while (AttachmentCount(item_) > cursor) {
      ComPtr<IDispatch> attachment = AttachmentNumber(item_, Next(cursor));
      Text name = GetProperty(attachment.get(), u"FileName").ToText();
      Text extension = ExtensionOf(name);
      if (!extension.empty() && ignore_.find(extension) != Text::npos) {
        cursor = Next(cursor);
        continue;
      }
      if (folder_.empty() && !MakeWorkspace()) return false;

      SavedCopy copy;
      copy.folder = folder_ + FromAnsi(std::to_string(saved_.size() + 1));
      MakeFolder(copy.folder);
      folders_.push_back(copy.folder);
      Text leaf = SafeFileName(name, RoomForName(copy.folder));
      if (leaf.empty())
        Raise(kErrPathFileAccess, u"The temporary folder '" + folder_ +
                                      u"' has too long a path to hold the attachment '" + name +
                                      u"' under its name");
      copy.path = copy.folder + leaf;
      saving_ = copy.path;  // a failed save may leave part of it
      CallMethod(attachment.get(), u"SaveAsFile", {Variant(copy.path)});
      CallMethod(attachment.get(), u"Delete");
      saving_.clear();
      saved_.push_back(std::move(copy));
    }
    return true;
  }

  bool MakeWorkspace() {
    Text temp_path = FileAPI::TempFolderPath();
    RequireTempFolderInCodePage(temp_path);
    Text temp = WorkFolderIn(temp_path);
    RemoveLeftoverWorkspaces(temp, kLeftoverGrace);
    marker_ = FileAPI::NewTempFile(temp);
    if (marker_.empty()) {
      win::DWORD err = win::GetLastError();
      Raise(kErrPathFileAccess,
            u"Cannot make a temporary file in '" + temp + u"': " + FileErrorReason(err));
    }
    // Held for the pass's life, so that no other pass takes it for a leftover.
    marker_hold_ = win::CreateFileA(ToAnsi(marker_).c_str(), win::GENERIC_READ | win::GENERIC_WRITE,
                                    win::FILE_SHARE_READ | win::FILE_SHARE_WRITE, nullptr,
                                    win::OPEN_EXISTING, win::FILE_ATTRIBUTE_NORMAL, nullptr);
    if (marker_hold_ == win::INVALID_HANDLE_VALUE)
      RaiseFileError(u"Cannot hold the temporary file", marker_);
    size_t dot = marker_.rfind(u'.');
    size_t slash = marker_.rfind(u'\\');
    if (dot == Text::npos || (slash != Text::npos && dot < slash))
      Raise(kErrPathFileAccess, u"The temporary file '" + marker_ + u"' has no extension");
    Text folder = marker_.substr(0, dot);
    if (FileAPI::FolderExists(folder)) {
      Text text = u"Temp Folder '" + folder + u"' already exists.";
      win::MessageBoxA(nullptr, ToAnsi(text).c_str(), ToAnsi(kAppTitle).c_str(), win::MB_OK);
      LetGoOfMarker();
      marker_.clear();  // stays on disk, as the box's case promises
      return false;
    }
    MakeFolder(folder);
    folder_ = folder;
    // Ended by SIGINT or SIGTERM, the process takes the workspace with it.
    on_signal_.emplace([folder = folder_, marker = ToAnsi(marker_), hold = marker_hold_] {
      win::CloseHandle(hold);
      if (!RemoveFolderTree(folder)) RemoveFolderTree(folder);  // once more if a file came late
      win::DeleteFileA(marker.c_str());
    });
    // The folder is this pass's own from here: a later pass may remove it
    // once this one is gone (killed), and only then.
    std::string record = WorkspaceRecord(ToAnsi(LeafOf(marker_.substr(0, dot))));
    win::DWORD written = 0;
    if (!win::WriteFile(marker_hold_, record.data(), static_cast<win::DWORD>(record.size()),
                        &written, nullptr))
      RaiseFileError(u"Cannot write to the temporary file", marker_);
    return true;
  }

  // CreateFolder reports nothing: a folder that is not there afterwards is an
  // error here, with the reason the system gave. So is one that was there
  // already (made in the moment since the pass looked): it is not the pass's.
  static void MakeFolder(Text& folder) {
    win::SetLastError(win::ERROR_SUCCESS);
    FileAPI::CreateFolder(folder);
    win::DWORD err = win::GetLastError();
    if (err == win::ERROR_ALREADY_EXISTS)
      Raise(kErrPathFileAccess,
            u"Cannot make the folder '" + folder + u"': another program made it first");
    if (!FileAPI::FolderExists(folder))
      Raise(kErrPathFileAccess,
            u"Cannot make the folder '" + folder + u"': " + FileErrorReason(err));
  }

  // Ends the hold on the marker (the signal cleanup first, which would close
  // the same handle); the marker can then be deleted.
  void LetGoOfMarker() noexcept {
    if (on_signal_) on_signal_->Release();
    if (marker_hold_ != win::INVALID_HANDLE_VALUE) win::CloseHandle(marker_hold_);
    marker_hold_ = win::INVALID_HANDLE_VALUE;
  }

  // The most a saved name may take so that W\k\<name>, W\<base>.zip and the
  // name the archiver first writes that archive under (".xxxxxxxx", eight hex
  // digits, after it) all stay within a Windows path.
  size_t RoomForName(const Text& copy_folder) const {
    constexpr size_t kZip = 4, kArchiverTemp = 9;
    size_t limit = win::MAX_PATH - 1;
    size_t used =
        std::max(ToAnsi(copy_folder).size(), ToAnsi(folder_).size() + kZip + kArchiverTemp);
    if (used + 2 > limit)
      Raise(kErrPathFileAccess, u"The temporary folder '" + folder_ + u"' has too long a path");
    return limit - used;
  }

  // One job for the pass, one archive per saved copy: each archive is checked,
  // attached in place of its attachment and deleted before the next is made.
  void ArchiveEach() {
    ComPtr<archive::cZip> job = win::MakeCom<archive::cZip>();
    ComPtr<ArchiverMessages> messages = win::MakeCom<ArchiverMessages>();
    win::DWORD cookie = 0;
    win::ThrowIfFailed(win::Advise(static_cast<archive::_cZip*>(job.get()),
                                   archive::cZipEvents::iid,
                                   static_cast<win::IDispatch*>(messages.get()), &cookie));
    for (SavedCopy& copy : saved_) {
      Text leaf = LeafOf(copy.path);
      archive_ = folder_ + ArchiveNameOf(leaf);
      win::LONG unused = 0;
      win::ThrowIfFailed(job->put_ZipFile(archive_));
      win::ThrowIfFailed(job->put_StoreFolderNames(win::VARIANT_FALSE));
      win::ThrowIfFailed(job->put_RecurseSubDirs(win::VARIANT_FALSE));
      win::ThrowIfFailed(job->ClearFileSpecs());
      win::ThrowIfFailed(job->AddFileSpec(copy.path, &unused));
      messages->last.clear();
      win::ThrowIfFailed(job->Zip());
      // The job reports nothing: the archive has to show it worked.
      if (!ArchiveHoldsCopy(archive_, leaf, copy.path)) {
        Text why = messages->last.empty() ? Text() : u": " + messages->last;
        Raise(kErrPathFileAccess,
              u"The archive '" + archive_ + u"' was not made from '" + copy.path + u"'" + why);
      }
      Attach(item_, archive_);
      copy.replaced = true;
      Kill(archive_);
      archive_.clear();
    }
  }

  // After a pass that worked: deletes the saved copies, their folders, the
  // workspace and its marker.
  void CleanUp() {
    for (const SavedCopy& copy : saved_) Kill(copy.path);
    for (const Text& folder : folders_) RmDir(folder);
    RmDir(folder_);
    LetGoOfMarker();
    Kill(marker_);
  }

  // After an error: attaches again what was removed and not replaced, then
  // deletes what the pass made, except copies that could not be attached.
  // Returns false when such a copy was kept.
  bool PutBackAndCleanUp() noexcept {
    bool all_back = true;
    for (SavedCopy& copy : saved_) {
      if (!copy.replaced && !IgnoreErrors([&] { Attach(item_, copy.path); })) {
        all_back = false;
        continue;
      }
      IgnoreErrors([&] { Kill(copy.path); });
      IgnoreErrors([&] { RmDir(copy.folder); });
    }
    if (!saving_.empty()) IgnoreErrors([&] { Kill(saving_); });
    if (!archive_.empty()) IgnoreErrors([&] { Kill(archive_); });
    // Folders of attachments still on the item (a failed save) are empty.
    for (const Text& folder : folders_) IgnoreErrors([&] { RmDir(folder); });
    bool left = all_back && !folder_.empty() && !IgnoreErrors([&] { RmDir(folder_); }) &&
                FileAPI::FolderExists(folder_);
    // The marker goes when copies are kept: without it the folder is no
    // workspace any more, so no later pass removes it as a leftover. A
    // workspace that holds nothing to keep but could not be removed (a file
    // in it still open in another process) keeps its marker, so a later pass
    // removes it.
    LetGoOfMarker();
    if (!marker_.empty() && !left) IgnoreErrors([&] { Kill(marker_); });
    return all_back;
  }

  IDispatch* item_;
  const Text ignore_;  // a copy, taken when the pass starts
  Text marker_;
  Text folder_;  // W, ending with "\" once made
  std::vector<SavedCopy> saved_;
  std::vector<Text> folders_;  // every W\k\ made
  Text saving_;                // the copy being saved, until its attachment is removed
  Text archive_;               // the archive on disk, until deleted
  win::HANDLE marker_hold_ = win::INVALID_HANDLE_VALUE;  // open while the pass runs
  std::optional<TerminationCleanup> on_signal_;          // set once the workspace is made
};

}  // namespace

void ZipAttachments(IDispatch* item, TextView ignore_extensions) {
  Pass(item, ignore_extensions).Run();
}

}  // namespace nelvik::zipping
