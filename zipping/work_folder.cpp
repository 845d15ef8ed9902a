/*
 * Decides in which folder a pass may work, and turns file error codes into words for a reader.
 * WorkFolderIn reads the rights on the temporary folder and ends in one of three ways: that
 * folder, a private one of the user's inside it, or a refusal. Refusals go through Refuse, which
 * raises one error number with a text saying what is wrong and how to mend it. The checks run in
 * order, each relying on those before it having raised.
 */
#include "zipping/work_folder.h"

#include <optional>
#include <string>

#include "platform/error.h"
#include "platform/files.h"

namespace nelvik::zipping {

Text FileErrorReason(win::DWORD err) {
  switch (err) {
    case win::ERROR_DISK_FULL:
      return u"no space left on the disk";
    case win::ERROR_DISK_QUOTA_EXCEEDED:
      return u"no space left within the disk quota";
    case win::ERROR_ACCESS_DENIED:
      return u"access denied";
    case win::ERROR_FILE_NOT_FOUND:
    case win::ERROR_PATH_NOT_FOUND:
      return u"not found";
    case win::ERROR_FILE_EXISTS:
    case win::ERROR_ALREADY_EXISTS:
      return u"every name is taken";
    case win::ERROR_SHARING_VIOLATION:
      return u"in use by another process";
    case win::ERROR_INVALID_NAME:
    case win::ERROR_BUFFER_OVERFLOW:
      return u"the path is too long";
    // A code not listed keeps its number: 1234 reads "system error 1234".
    default:
      return u"system error " + FromAnsi(std::to_string(err));
  }
}

namespace {

#ifdef _WIN32
constexpr char16_t kElsewhere[] = u"set TMP to a folder of your own";
// How the access a refusal names is put right.
constexpr char16_t kNoSharedWrites[] = u"take from other users the right to delete in it";
constexpr char16_t kOwnAnew[] = u"remove it (a pass makes it anew, yours alone)";
constexpr char16_t kNoStickyBit[] = u"";
#else
constexpr char16_t kElsewhere[] = u"set TMPDIR to a folder of your own";
constexpr char16_t kNoSharedWrites[] = u"make it yours alone (chmod go-w)";
constexpr char16_t kOwnAnew[] = u"make it yours alone (chmod 700)";
// Follows the mode inside the brackets: "(mode 0775, without the sticky bit)".
constexpr char16_t kNoStickyBit[] = u", without the sticky bit";
#endif

// Never returns, so code after a call may take the refused condition as ruled out.
[[noreturn]] void Refuse(const Text& folder, const Text& why, const Text& mend) {
  Raise(kErrPathFileAccess, u"The temporary folder '" + folder + u"' " + why + u"; " + mend);
}

// Describes `folder`, raising the reason when it cannot be looked at.
FolderRights RightsOf(const Text& folder, bool as_itself) {
  FolderRights rights;
  if (!DescribeFolderRights(ToAnsi(folder), as_itself, &rights))
    Refuse(folder, u"cannot be used: " + FileErrorReason(win::GetLastError()), kElsewhere);
  return rights;
}

}  // namespace

void RequireTempFolderInCodePage(TextView temp) {
#ifdef _WIN32
  std::optional<Text> named = win::TempPathAsTheSystemHasIt();
  // Returns quietly too when the system gives no path, leaving nothing to compare.
  if (!named || ToAnsiExact(*named)) return;
  Refuse(*named,
         u"has letters that the ANSI code page " + FromUtf8(AnsiCodePage()) +
             u" cannot say (the system gives it as '" + Text(temp) +
             u"'), so no workspace can be made in it",
         u"set TMP to a folder whose name it can say");
#else
  (void)temp;
#endif
}

Text WorkFolderIn(TextView temp) {
  Text folder(temp);
  if (folder.empty() || folder.back() != u'\\') folder += u'\\';
  // Looked at through a link, since the user may have chosen one as the temporary folder.
  FolderRights t = RightsOf(folder, false);
  if (!t.folder) Refuse(folder, u"is not a folder", kElsewhere);
  if (!t.mine && !t.system)
    Refuse(folder,
           u"belongs to another user (" + FromUtf8(t.owner) +
               u"), who can make every name a pass needs in it",
           kElsewhere);
  // Mode 0755 ends here; 0777 is refused next; 01777 lets others add but not move, and goes on to
  // the private folder.
  if (!t.others_add && !t.others_move) return folder;
  if (t.others_move)
    Refuse(folder,
           u"can be written by other users (" + FromUtf8(t.mode) + kNoStickyBit +
               u"), who could move away a folder of yours in it",
           Text(kNoSharedWrites) + u", or " + kElsewhere);

  Text own = folder + u"nelvik-" + FromUtf8(UserIdText()) + u"\\";
  // Cleared so that an ERROR_ALREADY_EXISTS from an earlier call cannot excuse a failure of this
  // one.
  win::SetLastError(win::ERROR_SUCCESS);
  if (!CreatePrivateFolder(ToAnsi(own)) && win::GetLastError() != win::ERROR_ALREADY_EXISTS)
    Refuse(own, u"cannot be made: " + FileErrorReason(win::GetLastError()), kElsewhere);
  // Made now or before, by anyone: it must be the user's alone.
  FolderRights o = RightsOf(own, true);
  Text remove = u"remove it, or " + Text(kElsewhere);
  if (!o.folder) Refuse(own, u"is not a folder (a link, or a file)", remove);
  // Stricter than for the temporary folder: belonging to the system is not enough here.
  if (!o.mine)
    Refuse(own, u"belongs to another user (" + FromUtf8(o.owner) + u"), not to you", remove);
  // Removal counts here as well, because whoever can remove this folder could put another in its
  // place.
  if (o.others_add || o.others_move || o.others_remove)
    Refuse(own, u"can be written by other users (" + FromUtf8(o.mode) + u")",
           Text(kOwnAnew) + u", or " + kElsewhere);
  return own;
}

}  // namespace nelvik::zipping
