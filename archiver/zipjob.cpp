/*
 * Runs one archiving job: it turns the caller's specs into a list of inputs, packs them one by one
 * into an archive, or deletes the matching entries of an existing one. RunJob makes a Job for the
 * call, Run checks the arguments and branches to Add or Delete, and a recognised failure is thrown
 * as a Failure that RunJob prints and turns into its ZE_ code. A new archive is written through
 * ZipWriter, while one with entries to keep is opened through libzip, which calls back into
 * PackedSource for new data and ArchiveSource for the archive itself. libzip does its copying
 * inside zip_close, so packed entries and the spill file must live until Close has returned.
 * LookAtArchive has to come first in both branches, because gathering, opening and the final check
 * use the path, status and identity it records.
 */
#include "archiver/zipjob.h"

#include <dirent.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <set>
#include <string_view>
#include <utility>

#include "archiver/libzip_api.h"
#include "archiver/packer.h"
#include "archiver/sysio.h"
#include "archiver/zipwriter.h"
#include "platform/files.h"
#include "platform/text.h"

namespace nelvik::archiver {
namespace {

// Compressed entries wait in memory until the container is written; past this
// total they go to the spill file, so many inputs cannot add up.
constexpr uint64_t kMemoryBudget = 16u << 20;
// A long file calls the service callback again after each such stretch, so
// that a stop asked for meanwhile is heard within the file.
constexpr uint64_t kServiceEvery = 32u << 20;
// Two bytes more than the longest password accepted, so a text that runs past kMaxPassword still
// shows up as a length of 255 or 256.
constexpr size_t kPasswordBuffer = 256;
constexpr size_t kMaxPassword = 254;
// 1024 - 2 = 1022: the list needs one entry for the null after the last spec and one for the empty
// text after that.
constexpr int32_t kMaxSpecs = ZIP_NAME_LIST_ENTRIES - 2;

// Thrown to end a run from any depth. The code becomes the result of RunJob and the message is
// printed after "zip error: ".
struct Failure {
  int32_t code;
  std::string message;
};

// The container library; a run that needs it and cannot load it fails.
const LibzipApi& Z() {
  // May throw, so it is for Job's own calls. The source callbacks and the destructor call Libzip()
  // directly, since an exception must not unwind through libzip's C frames or out of a destructor.
  const LibzipApi* api = Libzip();
#ifndef NELVIK_LIBZIP_LINKED
  if (!api)
    throw Failure{ZE_LOGIC, "the container library (" NELVIK_LIBZIP_SONAME ") cannot be loaded"};
#endif
  return *api;
}

// These two are the wildcards WildcardMatch knows; brackets are ordinary characters in a name.
bool HasWildcard(std::string_view s) {
  return s.find_first_of("*?") != std::string_view::npos;
}

// "C:\a\.\b\..\c\" -> "a/c": drive, empty and "." components dropped, ".."
// taken back lexically (and dropped at the start), so an entry name never
// points outside the folder it is extracted into.
std::string EntryPath(std::string_view spec) {
  std::string s(spec);
  std::replace(s.begin(), s.end(), '\\', '/');
  // Drops the drive of a relative form too: "C:x" becomes "x".
  if (s.size() >= 2 && s[1] == ':' && std::isalpha(static_cast<unsigned char>(s[0]))) s.erase(0, 2);
  std::string out;
  size_t i = 0;
  // Runs once more when i equals the size, which handles an empty spec and a trailing slash: the
  // last part is then empty and adds nothing.
  while (i <= s.size()) {
    size_t j = s.find('/', i);
    if (j == std::string::npos) j = s.size();
    std::string_view part(s.data() + i, j - i);
    if (part == "..") {
      // With "a/b" the cut is at 1 and leaves "a"; with "a" there is no slash and everything goes;
      // an empty result stays empty.
      size_t cut = out.rfind('/');
      out.erase(cut == std::string::npos ? 0 : cut);
    } else if (!part.empty() && part != ".") {
      // The slash goes in only between two parts, so the result neither starts nor ends with one.
      if (!out.empty()) out += '/';
      out += part;
    }
    i = j + 1;
  }
  return out;
}

// An empty side adds no slash: Join("", "a.txt") stays "a.txt" instead of turning into a path from
// the root. Entry names of files at the top rely on this.
std::string Join(const std::string& a, const std::string& b) {
  if (a.empty()) return b;
  if (b.empty()) return a;
  return a.back() == '/' ? a + b : a + "/" + b;
}

// Gives an empty text for a path that ends in a slash, so callers strip the slash first or pass
// file names.
std::string Leaf(const std::string& path) {
  size_t p = path.rfind('/');
  return p == std::string::npos ? path : path.substr(p + 1);
}

// A bare name gives "." so that the result can be opened or checked as a folder. For entry names
// that would be a wrong prefix, and Gather handles the case itself.
std::string Folder(const std::string& posix) {
  size_t p = posix.rfind('/');
  if (p == std::string::npos) return ".";
  if (p == 0) return "/";
  return posix.substr(0, p);
}

// Packed data that is no smaller counts as 0, which also keeps the unsigned subtraction from
// wrapping. Adding size / 2 rounds to the nearest: 3 bytes packed to 1 give (200 + 1) / 3 = 67.
int Percent(uint64_t size, uint64_t packed) {
  if (size == 0 || packed >= size) return 0;
  return static_cast<int>(((size - packed) * 100 + size / 2) / size);
}

// One file or folder to add. Gathering records only names; the file is opened when its turn comes
// in Add.
struct Input {
  std::string path;     // POSIX, for opening
  std::string display;  // entry name in the ANSI code page, for messages
  std::string entry;    // entry name in UTF-8, as stored ("dir/" for folders)
  bool folder = false;
};

// Carries libzip's read requests to a packed entry. Called by libzip, so
// the library is loaded; nothing here may throw.
struct SourceState {
  PackedEntry entry;
  // Borrowed from Add, which keeps it alive until Close has read it.
  SpillFile* spill;
  time_t mtime;
  // Counted from the start of this entry's packed data, not from the start of the spill file.
  uint64_t pos = 0;
  zip_error_t error;
};

// libzip sends one command per call. A result of -1 means failure, and the details wait in
// s->error until libzip fetches them with ZIP_SOURCE_ERROR.
zip_int64_t PackedSource(void* user, void* data, zip_uint64_t len, zip_source_cmd_t cmd) {
  auto* s = static_cast<SourceState*>(user);
  switch (cmd) {
    case ZIP_SOURCE_OPEN:
      // A source that is opened again must deliver its data from the beginning.
      s->pos = 0;
      return 0;
    case ZIP_SOURCE_READ: {
      // Capped at what is left, so pos cannot pass packed_size. At the end n is 0, which tells
      // libzip that the data is complete.
      uint64_t n = std::min<uint64_t>(len, s->entry.packed_size - s->pos);
      // Data not in memory is in the spill file here: LibzipFile gives input files a source of
      // their own, and direct output is used only with a ZipWriter.
      if (s->entry.from == PackedEntry::From::kMemory) {
        std::memcpy(data, s->entry.memory.data() + s->pos, n);
      } else if (s->spill->ReadAt(s->entry.spill_offset + s->pos, static_cast<uint8_t*>(data), n) !=
                 static_cast<int64_t>(n)) {
        Libzip()->zip_error_set(&s->error, ZIP_ER_READ, EIO);
        return -1;
      }
      s->pos += n;
      return static_cast<zip_int64_t>(n);
    }
    case ZIP_SOURCE_CLOSE:
      return 0;
    case ZIP_SOURCE_STAT: {
      auto* st = static_cast<zip_stat_t*>(data);
      Libzip()->zip_stat_init(st);
      // libzip trusts just the fields named here. Reporting the deflate method with both sizes is
      // what lets it copy the data without compressing it again.
      st->valid = ZIP_STAT_SIZE | ZIP_STAT_COMP_SIZE | ZIP_STAT_COMP_METHOD | ZIP_STAT_MTIME;
      st->size = s->entry.size;
      st->comp_size = s->entry.packed_size;
      st->mtime = s->mtime;
      st->comp_method = s->entry.deflated ? ZIP_CM_DEFLATE : ZIP_CM_STORE;
      // The CRC belongs to the unpacked data, which libzip does not see when it copies deflated
      // bytes. For stored data it works the value out while reading.
      if (s->entry.deflated) {
        st->valid |= ZIP_STAT_CRC;
        st->crc = s->entry.crc;
      }
      return sizeof(*st);
    }
    case ZIP_SOURCE_ERROR:
      return Libzip()->zip_error_to_data(&s->error, data, len);
    // The last command for this source, and the point where the state ends. It must not touch the
    // spill file: when Add fails, that file is destroyed before ~Job discards the archive and
    // frees its sources.
    case ZIP_SOURCE_FREE:
      Libzip()->zip_error_fini(&s->error);
      delete s;
      return 0;
    case ZIP_SOURCE_SUPPORTS:
      // The list of commands ends at -1. Seeking is not offered, so libzip reads the entry from
      // front to back.
      return Libzip()->zip_source_make_command_bitmap(ZIP_SOURCE_OPEN, ZIP_SOURCE_READ,
                                                      ZIP_SOURCE_CLOSE, ZIP_SOURCE_STAT,
                                                      ZIP_SOURCE_ERROR, ZIP_SOURCE_FREE, -1);
    default:
      Libzip()->zip_error_set(&s->error, ZIP_ER_OPNOTSUPP, 0);
      return -1;
  }
}

// The archive itself as libzip reads and rewrites it: read from its file,
// written to a TempFile (held, removed on SIGINT/SIGTERM, found by the next
// run when the process was killed) and placed over the archive only if a
// regular file is still there. Called by libzip, so the library is loaded;
// nothing here may throw.
struct ArchiveState {
  std::string path;
  bool* not_a_file = nullptr;  // set when the archive's name no longer holds a regular file
  int fd = -1;
  // The size is the one LookAtArchive saw. pos serves reading only; writing uses the file offset
  // of the temporary file's descriptor.
  uint64_t size = 0, pos = 0;
  time_t mtime = 0;
  // Set from BEGIN_WRITE until a successful commit or a rollback.
  std::unique_ptr<TempFile> out;
  zip_error_t error;
};

// Reads go to the old archive through fd and writes to a separate file through out, so libzip can
// copy kept entries from the one while it builds the other.
zip_int64_t ArchiveSource(void* user, void* data, zip_uint64_t len, zip_source_cmd_t cmd) {
  auto* s = static_cast<ArchiveState*>(user);
  const LibzipApi& z = *Libzip();
  // Records the error for a later ZIP_SOURCE_ERROR and gives the -1 that libzip expects, so that
  // each case can fail in one statement.
  auto fail = [&](int code, int err) -> zip_int64_t {
    z.zip_error_set(&s->error, code, err);
    return -1;
  };
  switch (cmd) {
    case ZIP_SOURCE_OPEN:
      s->fd = ::open(s->path.c_str(), O_RDONLY | O_CLOEXEC | O_BINARY);
      if (s->fd < 0) return fail(ZIP_ER_OPEN, errno);
      s->pos = 0;
      return 0;
    case ZIP_SOURCE_READ: {
      int64_t n;
      // A signal that interrupts the read is no failure, so the read is repeated from the same
      // place. A short read is passed on as it is, and pos moves by what really arrived.
      do n = sys::ReadAt(s->fd, data, len, s->pos);
      while (n < 0 && errno == EINTR);
      if (n < 0) return fail(ZIP_ER_READ, errno);
      s->pos += static_cast<uint64_t>(n);
      return n;
    }
    case ZIP_SOURCE_CLOSE:
      if (s->fd >= 0) ::close(s->fd);
      // Marks the descriptor as closed, or ZIP_SOURCE_FREE would close the same number again,
      // which may belong to another file by then.
      s->fd = -1;
      return 0;
    case ZIP_SOURCE_STAT: {
      auto* st = static_cast<zip_stat_t*>(data);
      z.zip_stat_init(st);
      st->valid = ZIP_STAT_SIZE | ZIP_STAT_MTIME;
      st->size = s->size;
      st->mtime = s->mtime;
      return sizeof(*st);
    }
    case ZIP_SOURCE_SEEK: {
      // data holds libzip's offset and origin. A target outside 0..size comes back negative with
      // s->error already filled, hence the plain -1 rather than fail.
      zip_int64_t at = z.zip_source_seek_compute_offset(s->pos, s->size, data, len, &s->error);
      if (at < 0) return -1;
      s->pos = static_cast<uint64_t>(at);
      return 0;
    }
    case ZIP_SOURCE_TELL:
      return static_cast<zip_int64_t>(s->pos);
    case ZIP_SOURCE_BEGIN_WRITE:
      // Exceptions are turned into libzip errors here, because the caller is C code.
      try {
        s->out = std::make_unique<TempFile>(s->path);
      } catch (const WriteError& e) {
        return fail(ZIP_ER_TMPOPEN, e.err);
      } catch (...) {
        return fail(ZIP_ER_MEMORY, 0);
      }
      return 0;
    case ZIP_SOURCE_WRITE:
      // WriteAll gives an errno value, or 0 when all bytes are written, so success can report the
      // full length.
      if (int err = WriteAll(s->out->fd(), data, len)) return fail(ZIP_ER_WRITE, err);
      return static_cast<zip_int64_t>(len);
    case ZIP_SOURCE_SEEK_WRITE:
    case ZIP_SOURCE_TELL_WRITE: {
      // The current offset must be read first, because asking for the end moves it. With the
      // offset at 10 of 100 bytes, a tell gets now = 10 and end = 100, and the last lseek puts the
      // offset back to 10; a seek puts it at the new place instead.
      off_t now = ::lseek(s->out->fd(), 0, SEEK_CUR);
      off_t end = ::lseek(s->out->fd(), 0, SEEK_END);
      if (now < 0 || end < 0) return fail(ZIP_ER_SEEK, errno);
      zip_int64_t at = now;
      if (cmd == ZIP_SOURCE_SEEK_WRITE)
        at = z.zip_source_seek_compute_offset(static_cast<zip_uint64_t>(now),
                                              static_cast<zip_uint64_t>(end), data, len, &s->error);
      if (at < 0) return -1;
      if (::lseek(s->out->fd(), at, SEEK_SET) < 0) return fail(ZIP_ER_SEEK, errno);
      return cmd == ZIP_SOURCE_SEEK_WRITE ? 0 : at;
    }
    case ZIP_SOURCE_COMMIT_WRITE:
      try {
        // Until this step the old archive stands untouched under its name. When something other
        // than a regular file is there now, the flag reaches Job through the pointer and lets
        // Close report that case by its own message.
        s->out->Place();
      } catch (const NotAFileError&) {
        *s->not_a_file = true;
        return fail(ZIP_ER_RENAME, EEXIST);
      } catch (const WriteError& e) {
        return fail(ZIP_ER_RENAME, e.err);
      }
      s->out.reset();
      return 0;
    case ZIP_SOURCE_ROLLBACK_WRITE:
      // Dropping the temporary file is enough, as nothing was written to the archive itself.
      s->out.reset();
      return 0;
    case ZIP_SOURCE_REMOVE:  // every entry deleted: the archive goes
      // An archive that is already gone counts as removed, since that is the state asked for.
      if (RemoveRegularFile(s->path) || errno == ENOENT) return 0;
      if (errno == EPERM) *s->not_a_file = true;
      return fail(ZIP_ER_REMOVE, errno);
    case ZIP_SOURCE_ERROR:
      return z.zip_error_to_data(&s->error, data, len);
    case ZIP_SOURCE_FREE:
      // libzip may free a source that is still open, so the descriptor is closed here when needed.
      // Deleting the state also drops an output that was never committed.
      if (s->fd >= 0) ::close(s->fd);
      z.zip_error_fini(&s->error);
      delete s;
      return 0;
    case ZIP_SOURCE_SUPPORTS:
      return z.zip_source_make_command_bitmap(
          ZIP_SOURCE_OPEN, ZIP_SOURCE_READ, ZIP_SOURCE_CLOSE, ZIP_SOURCE_STAT, ZIP_SOURCE_ERROR,
          ZIP_SOURCE_FREE, ZIP_SOURCE_SEEK, ZIP_SOURCE_TELL, ZIP_SOURCE_BEGIN_WRITE,
          ZIP_SOURCE_WRITE, ZIP_SOURCE_SEEK_WRITE, ZIP_SOURCE_TELL_WRITE, ZIP_SOURCE_COMMIT_WRITE,
          ZIP_SOURCE_ROLLBACK_WRITE, ZIP_SOURCE_REMOVE, -1);
    default:
      return fail(ZIP_ER_OPNOTSUPP, 0);
  }
}

// Holds the state of a single run; its members are not reset, so each run needs a new Job. The
// callbacks and options are kept by reference and must outlive it.
class Job {
 public:
  Job(const Callbacks& cb, const Options& o) : cb_(cb), o_(o) {}
  ~Job() {
    // za_ is still set when the run ended without a successful Close. Discarding drops the pending
    // changes and frees the sources without writing the archive.
    if (za_) Libzip()->zip_discard(za_);
  }

  int32_t Run(const char* zip_name, const std::vector<std::string>& specs) {
    // These checks come before the disk is touched, so bad arguments leave no trace there.
    if (!o_.accepted) throw Failure{ZE_PARMS, "bad options"};
    if (!zip_name || !*zip_name) throw Failure{ZE_PARMS, "no archive name"};
    if (specs.size() > static_cast<size_t>(kMaxSpecs)) throw Failure{ZE_PARMS, "too many names"};
    if (specs.empty()) throw Failure{ZE_NONE, "nothing to do!"};
    zip_display_ = zip_name;
    zip_path_ = Resolve(zip_name);
    // Deleting takes precedence: with that option set, grow, update and freshen no longer decide
    // what the run does.
    return o_.delete_entries ? Delete(specs) : Add(specs);
  }

  void Say(const std::string& message) {
    // Quiet also silences the error message of a failed run, which then speaks through its result
    // alone.
    if (o_.quiet || !cb_.print) return;
    std::string line = message + "\n";
    // The size leaves out the final NUL, and the text lives only for the call.
    cb_.print(line.c_str(), static_cast<int32_t>(line.size()));
  }

 private:
  std::string Resolve(std::string_view windows_path) const {
    std::string p = PosixPath(windows_path);
    // The root folder is put in front of relative names instead of changing the process's current
    // folder, which all threads share. With root "/data", "a.txt" becomes "/data/a.txt" and
    // "/x/a.txt" stays as it is.
    if (o_.has_root && !IsFullPath(p)) p = Join(PosixPath(o_.root_dir), p);
    return p;
  }

  // On Windows a path with a drive is one too ("C:/x"; "C:x" is no more
  // relative to the root folder than to any other).
  static bool IsFullPath(const std::string& p) {
#ifdef _WIN32
    if (p.size() >= 2 && p[1] == ':') return true;
#endif
    return !p.empty() && p[0] == '/';
  }

  static std::string PosixPath(std::string_view windows_path) {
    std::optional<std::string> p = win::PosixPathOf(windows_path);
    // The original text goes into the message, as there is no converted form to show.
    if (!p) throw Failure{ZE_PARMS, "not a name in the code page: " + std::string(windows_path)};
    return *p;
  }

  std::string Utf8(const std::string& ansi) const {
    return ToUtf8(FromAnsi(ansi));
  }
  std::string Ansi(const std::string& utf8) const {
    return ToAnsi(FromUtf8(utf8));
  }

  // ---- gathering the inputs ------------------------------------------------

  void Gather(const std::string& spec) {
    // Each spec leads to two names: the path to open, with the root folder, and the entry name,
    // without it. For "sub\*.txt" the folder of the path is searched, and a match "a.txt" is
    // stored as "sub/a.txt".
    std::string path = Resolve(spec);
    while (path.size() > 1 && path.back() == '/') path.pop_back();
    std::string entry = EntryPath(Utf8(spec));  // names are UTF-8 here, as on disk
    // Trailing slashes had to go first, or the leaf would be empty and a wildcard before them
    // would be overlooked.
    std::string leaf = Leaf(path);
    // Comparing the count afterwards finds a pattern that added nothing, including one whose
    // matches were all skipped.
    size_t before = inputs_.size();
    // Only the last component is matched as a pattern. Wildcards in the folder part are taken
    // literally.
    if (HasWildcard(leaf)) {
      std::string folder = Folder(path);
      // Folder would give "." for a bare name and entries would be stored as "./a.txt".
      std::string entry_folder = entry.rfind('/') == std::string::npos ? "" : Folder(entry);
      for (const std::string& name : List(folder)) {
        if (!WildcardMatch(leaf, name, true)) continue;
        // Names with a leading dot count as hidden. "*" passes over ".git" unless system files are
        // wanted, while ".g*" asks for it explicitly.
        if (name[0] == '.' && !o_.system && leaf[0] != '.') continue;
        struct stat st;
        // A match that cannot be examined, such as a link to nothing, is left out quietly; a file
        // named in full fails the run instead.
        if (::stat(Join(folder, name).c_str(), &st) == 0)
          Take(Join(folder, name), Join(entry_folder, name), st);
      }
      if (inputs_.size() == before) throw Failure{ZE_MISSING, "name not matched: " + spec};
      return;
    }
    struct stat st;
    if (::stat(path.c_str(), &st) != 0) {
      // Only a name that isn't there is reported as missing. Other errors, such as a refused
      // permission, mean that it cannot be read.
      if (errno == ENOENT || errno == ENOTDIR)
        throw Failure{ZE_MISSING, "name not matched: " + spec};
      throw Failure{ZE_OPEN, "could not open " + spec + ": " + std::strerror(errno)};
    }
    Take(path, entry, st);
  }

  std::vector<std::string> List(const std::string& folder) {
    std::vector<std::string> names;
    DIR* d = ::opendir(folder.c_str());
    if (!d) {
      // No folder means no names. Gather then reports the pattern as not matched.
      if (errno == ENOENT || errno == ENOTDIR) return names;
      throw Failure{ZE_OPEN, "could not read folder " + folder + ": " + std::strerror(errno)};
    }
    while (dirent* e = ::readdir(d)) {
      std::string n = e->d_name;
      if (n == "." || n == "..") continue;
      // What no Windows path can say is not in the folder for a Windows
      // archiver: "a\b.txt" would be extracted as a/b.txt.
      if (!win::WindowsPathOf(n)) {
        Say("zip warning: name not valid in a Windows path, skipped: " + Ansi(Join(folder, n)));
        continue;
      }
      names.push_back(n);
    }
    ::closedir(d);
    // readdir promises no order; sorting makes the order of the entries repeatable.
    std::sort(names.begin(), names.end());
    return names;
  }

  void Take(const std::string& path, const std::string& entry, const struct stat& st) {
    // Compares the file's identity rather than its name, so the archive is recognised through
    // another path or a link as well.
    if (archive_exists_ && sys::IdOf(path, st) == archive_id_)
      return;  // never the archive into itself
    if (S_ISDIR(st.st_mode)) {
      // A spec such as "." has an empty entry name: the folder itself gets no entry, but its
      // contents are still walked and stored from the top level.
      if (!o_.no_dir_entries && !o_.junk_dir && !entry.empty()) Push(path, entry + "/", true);
      if (!o_.recurse) return;
      // stat follows links, so a link to a parent folder would otherwise recurse without end. The
      // set lasts for the whole run, so the contents of a folder are walked once even when two
      // specs lead to it.
      if (!walked_.insert(sys::IdOf(path, st)).second) return;  // a link loop
      for (const std::string& name : List(path)) {
        if (name[0] == '.' && !o_.system) continue;
        struct stat child;
        if (::stat(Join(path, name).c_str(), &child) == 0)
          Take(Join(path, name), Join(entry, name), child);
      }
    } else if (S_ISREG(st.st_mode)) {
      Push(path, entry, false);
    } else {
      Say("zip warning: not a regular file, skipped: " + entry);
    }
  }

  void Push(const std::string& path, std::string entry, bool folder) {
    // "a/b.txt" becomes "b.txt". Files from different folders may now share a name, which Add
    // refuses before packing starts.
    if (o_.junk_dir) entry = Leaf(entry);
    if (entry.empty()) return;
    Input in;
    in.path = path;
    in.display = Ansi(entry);
    in.entry = entry;
    in.folder = folder;
    inputs_.push_back(std::move(in));
  }

  // ---- adding ----------------------------------------------------------------

  Failure NotARegularFile() const {
    // One wording for the three places that can meet this case: the first look, the commit of a
    // new archive and the close of a changed one.
    return Failure{ZE_CREAT, "archive name is not a regular file, left as it is: " + zip_display_};
  }

  // Looks at what is at the archive's name. Only a regular file is ever
  // replaced. A run that changes an existing archive takes a symbolic link
  // for its target, which is then the file changed (the link stays); a run
  // that writes anew never follows one, so a link put at its name cannot
  // make it replace the file the link points to.
  void LookAtArchive() {
    bool changes_existing = o_.grow || o_.update || o_.freshen || o_.delete_entries;
    // lstat, so that a link is seen as a link and not as the file behind it.
    archive_exists_ = ::lstat(zip_path_.c_str(), &archive_stat_) == 0;
    if (archive_exists_ && S_ISLNK(archive_stat_.st_mode) && changes_existing) {
      // With a null second argument realpath allocates the result, which is freed below. A link
      // that leads nowhere gives null, remains a link and is refused by the regular file check at
      // the end.
      char* target = ::realpath(zip_path_.c_str(), nullptr);
      if (target) {
        // From here on the temporary and spill files, the folder check and the final replacement
        // work beside the target. Messages keep the name the caller gave.
        zip_path_ = target;
        std::free(target);
        archive_exists_ = ::lstat(zip_path_.c_str(), &archive_stat_) == 0;
      }
    }
    // Nothing at the name is no failure yet: Add creates the archive, Delete reports it as
    // missing.
    if (!archive_exists_) return;
    archive_id_ = sys::IdOf(zip_path_, archive_stat_);
    if (S_ISDIR(archive_stat_.st_mode))
      throw Failure{ZE_CREAT, "archive name is a folder: " + zip_display_};
    if (!S_ISREG(archive_stat_.st_mode)) throw NotARegularFile();
  }

  // Changing an archive rewrites it whole: one put at its name meanwhile is
  // left as it is rather than replaced by the changed copy of the old one.
  void CheckArchiveUnchanged() {
    struct stat now;
    bool exists = ::lstat(zip_path_.c_str(), &now) == 0;
    // Catches an archive that vanished, appeared or became another file since LookAtArchive. It
    // has to run directly before Close, which does the replacing.
    if (exists != archive_exists_ ||
        (exists && (!S_ISREG(now.st_mode) || sys::IdOf(zip_path_, now) != archive_id_)))
      throw Failure{ZE_CREAT,
                    "archive replaced by something else while it was being changed, "
                    "left as it is: " +
                        zip_display_};
  }

  int32_t Add(const std::vector<std::string>& specs) {
    LookAtArchive();
    // The folder matters rather than the old file, because the finished archive is placed there
    // under its name.
    if (::access(Folder(zip_path_).c_str(), W_OK) != 0)
      throw Failure{ZE_CREAT, "cannot write in the archive's folder: " + zip_display_};
    RemoveAbandonedTemps(zip_path_);
    // All specs are gathered before the writer exists, so a missing name ends the run before any
    // output is begun.
    for (const auto& spec : specs) Gather(spec);
    std::set<std::string> seen;
    for (const auto& in : inputs_)
      if (!seen.insert(in.entry).second)
        throw Failure{ZE_PARMS, "first full name repeated in the archive: " + in.display};
    if (inputs_.empty()) throw Failure{ZE_NONE, "nothing to do!"};

    // A new archive is written directly; changing an existing one goes
    // through the container library, which copies the kept entries. An empty
    // file holds no entries to keep: it is written anew.
    bool keep_existing =
        (o_.grow || o_.update || o_.freshen) && archive_exists_ && archive_stat_.st_size > 0;
    // Lives until Add returns and so past Close, where the sources made by LibzipFile still read
    // from it.
    SpillFile spill(Folder(zip_path_));
    std::unique_ptr<ZipWriter> writer;
    if (keep_existing) {
      Open(ZIP_CREATE);
    } else {
      try {
        writer = std::make_unique<ZipWriter>(zip_path_);
      } catch (const WriteError& e) {
        throw Failure{ZE_CREAT, "cannot create " + zip_display_ + ": " + std::strerror(e.err)};
      }
    }
    Packer packer(o_.level, o_.adaptive);
    // Set at the top of each pass, so that a progress call from inside the packer or the writer
    // names the file at work.
    const Input* current = nullptr;
    auto service_within_file = [&] {
      if (cb_.service &&
          cb_.service(current->display.c_str(), static_cast<int32_t>(current->display.size())))
        throw Failure{ZE_ABORT, "stopped"};
    };
    packer.OnProgress(service_within_file, kServiceEvery);
    if (writer) writer->OnProgress(service_within_file, kServiceEvery);
    // held counts packed bytes that stay in memory until Close. It grows only when libzip writes
    // the archive.
    uint64_t held = 0, total_in = 0, total_out = 0;
    int written = 0;
    for (const auto& in : inputs_) {
      current = &in;
      // -1 stands for a new entry, which is the case throughout when there is no archive to keep.
      zip_int64_t existing = za_ ? Z().zip_name_locate(za_, in.entry.c_str(), 0) : -1;
      if (o_.freshen && existing < 0) continue;
      struct stat st;
      int fd = -1;
      if (!in.folder) {
        fd = ::open(in.path.c_str(), O_RDONLY | O_CLOEXEC | O_BINARY);
        if (fd < 0) {
          if (errno == ENOENT) throw Failure{ZE_MISSING, "name not matched: " + in.display};
          throw Failure{ZE_OPEN, "could not open " + in.display + ": " + std::strerror(errno)};
        }
      }
      // Closes the input on every way out of this pass, be it a continue, an exception or the
      // normal end.
      struct Closer {
        int fd;
        ~Closer() {
          if (fd >= 0) ::close(fd);
        }
      } closer{fd};
      // Taking size and time from the open descriptor ties them to the file that is read, even if
      // its name is given to another file meanwhile. Folders have no descriptor and are looked up
      // by path.
      if ((fd >= 0 ? ::fstat(fd, &st) : ::stat(in.path.c_str(), &st)) != 0)
        throw Failure{ZE_OPEN, "could not read " + in.display + ": " + std::strerror(errno)};
      // With grow alone an existing entry is replaced whatever its age; update and freshen replace
      // it only by a newer file.
      if (existing >= 0 && (o_.update || o_.freshen) && !Newer(existing, st.st_mtime)) continue;
      // The folder entry is already there, and zip_dir_add would fail on a repeated name.
      if (existing >= 0 && in.folder) continue;
      // Comes after the skips, so the callback hears only of entries that are really about to be
      // packed.
      if (cb_.service && cb_.service(in.display.c_str(), static_cast<int32_t>(in.display.size())))
        throw Failure{ZE_ABORT, "stopped"};
      // Asked for here rather than at the start, so a run that finds everything up to date does
      // not bother the user.
      AskPassword();
      const std::string* password = o_.encrypt ? &password_ : nullptr;
      EntryMeta meta{in.entry, st.st_mtime, static_cast<uint32_t>(st.st_mode)};

      uint64_t size = 0, packed = 0;
      bool deflated = false;
      try {
        if (in.folder) {
          if (writer)
            writer->AddFolder(meta);
          else
            LibzipFolder(in, st);
        } else {
          bool converted = false;
          // A new archive takes deflated data as it is made, unless the
          // encryption header needs the CRC first.
          DirectOutput direct{
              [&] { writer->BeginDeflated(meta, static_cast<uint64_t>(st.st_size)); },
              [&](const uint8_t* p, size_t n) { writer->AppendData(p, n); },
              [&] { writer->TakeBackEntry(); }};
          // With a ZipWriter each entry is written out before the next one, so memory is always
          // allowed. With libzip they pile up, and the input size serves as the estimate: with 10
          // MiB held, a 6 MiB file just fits the 16 MiB budget and an 8 MiB file goes to the spill
          // file.
          PackedEntry e =
              packer.Pack(fd, static_cast<uint64_t>(st.st_size), LineEndMode(),
                          !za_ || held + static_cast<uint64_t>(st.st_size) <= kMemoryBudget, spill,
                          &converted, writer && !password ? &direct : nullptr);
          if (o_.verbose && (o_.crlf_lf || o_.lf_crlf) && !converted)
            Say("zip warning: binary file, line ends kept: " + in.display);
          size = e.size;
          packed = e.packed_size;
          deflated = e.deflated;
          if (writer) {
            // The direct output has already begun the entry and written its data, so only the CRC
            // and the sizes are left to fill in.
            if (e.from == PackedEntry::From::kWritten)
              writer->EndDeflated(e.crc, e.size, e.packed_size);
            else if (e.from == PackedEntry::From::kInputFile)
              writer->AddStoredFile(meta, fd, e.size, password);
            else
              writer->AddPacked(meta, e, spill, password);
            // The entry is in the archive now and its spill space can be used again. In the libzip
            // branch the data must stay, because Close has yet to read it.
            if (e.from == PackedEntry::From::kSpill) spill.TruncateTo(e.spill_offset);
          } else {
            // Counts capacity, the memory really occupied, and must do so before e is moved away
            // in the next call.
            if (e.from == PackedEntry::From::kMemory) held += e.memory.capacity();
            LibzipFile(in, existing, std::move(e), spill, st);
          }
        }
      } catch (const PackError& err) {
        throw Failure{ZE_OPEN, "could not read " + in.display + ": " + std::strerror(err.err)};
      } catch (const WriteError& err) {
        throw Failure{ZE_CREAT, "could not write " + zip_display_ + ": " + std::strerror(err.err)};
      }
      ++written;
      total_in += size;
      total_out += packed;
      // The two leading spaces bring "adding" to the width of "updating", so the names line up.
      Say(std::string(existing >= 0 ? "updating: " : "  adding: ") + in.display + " (" +
          (deflated ? "deflated " : "stored ") + std::to_string(Percent(size, packed)) + "%)");
    }
    if (written == 0) {
      // Without an archive whose entries were kept there is no result to speak of. Otherwise the
      // run succeeds and ~Job discards the opened archive, which leaves the file as it was.
      if (!archive_exists_ || !keep_existing) throw Failure{ZE_NONE, "nothing to do!"};
      return ZE_OK;  // everything was up to date
    }
    if (writer) {
      try {
        writer->Commit();
      } catch (const WriteError& err) {
        throw Failure{ZE_CREAT, "could not write " + zip_display_ + ": " + std::strerror(err.err)};
      } catch (const NotAFileError&) {
        throw NotARegularFile();
      }
    } else {
      CheckArchiveUnchanged();
      Close();
    }
    if (o_.verbose)
      Say("total bytes=" + std::to_string(total_in) + ", compressed=" + std::to_string(total_out) +
          " -> " + std::to_string(Percent(total_in, total_out)) + "% savings");
    return ZE_OK;
  }

  LineEnds LineEndMode() const {
    // OptionsFromRecord refuses both conversions together, so the order of the tests does not
    // matter.
    return o_.crlf_lf ? LineEnds::kCrLfToLf : o_.lf_crlf ? LineEnds::kLfToCrLf : LineEnds::kKeep;
  }

  // DOS times have two-second steps: a file is newer only past that step.
  bool Newer(zip_int64_t index, time_t file_mtime) {
    zip_stat_t st;
    // An entry whose time cannot be told counts as older, so it is replaced rather than left
    // stale.
    if (Z().zip_stat_index(za_, static_cast<zip_uint64_t>(index), 0, &st) != 0 ||
        !(st.valid & ZIP_STAT_MTIME))
      return true;
    // For an entry time of 100, a file time of 101 may be mere rounding and counts as equal; 102
    // is newer.
    return file_mtime > st.mtime + 1;
  }

  // ---- changing an existing archive through libzip ---------------------------

  void LibzipFolder(const Input& in, const struct stat& st) {
    zip_int64_t index = Z().zip_dir_add(za_, in.entry.c_str(), ZIP_FL_ENC_UTF_8);
    if (index < 0) throw Failure{ZE_LOGIC, Z().zip_strerror(za_)};
    // A folder has no data to encrypt, so encryption stays off even when the run uses a password.
    LibzipMeta(index, st, false);
  }

  void LibzipFile(const Input& in, zip_int64_t existing, PackedEntry e, SpillFile& spill,
                  const struct stat& st) {
    zip_source_t* src;
    // Must be read before e is moved into the source state below.
    bool store = !e.deflated;
    if (e.from == PackedEntry::From::kInputFile) {
#ifdef _WIN32
      src = Z().zip_source_win32a(za_, in.path.c_str(), 0, static_cast<zip_int64_t>(e.size));
#else
      // libzip opens this path again during Close, after the descriptor from Add is closed, so the
      // file has to stay in place until then.
      src = Z().zip_source_file(za_, in.path.c_str(), 0, static_cast<zip_int64_t>(e.size));
#endif
    } else {
      auto* state = new SourceState{std::move(e), &spill, st.st_mtime, 0, {}};
      Z().zip_error_init(&state->error);
      src = Z().zip_source_function(za_, PackedSource, state);
      // Once the source exists, libzip owns the state and ends it through ZIP_SOURCE_FREE. Without
      // a source nobody else would delete it.
      if (!src) {
        Z().zip_error_fini(&state->error);
        delete state;
      }
    }
    if (!src) throw Failure{ZE_MEM, Z().zip_strerror(za_)};
    zip_int64_t index = existing;
    if (existing >= 0) {
      // A replacement keeps the entry's index, while an added entry gets a new one. Both then go
      // through the same settings below.
      if (Z().zip_file_replace(za_, static_cast<zip_uint64_t>(existing), src, 0) != 0) index = -1;
    } else {
      index = Z().zip_file_add(za_, in.entry.c_str(), src, ZIP_FL_ENC_UTF_8);
    }
    if (index < 0) {
      // The archive takes over a source only when adding or replacing succeeds; after a failure it
      // still belongs to this method.
      Z().zip_source_free(src);
      throw Failure{ZE_LOGIC, Z().zip_strerror(za_)};
    }
    // A stored source would otherwise be deflated by the container itself; a
    // deflated one is copied as it is.
    if (store &&
        Z().zip_set_file_compression(za_, static_cast<zip_uint64_t>(index), ZIP_CM_STORE, 0) != 0)
      throw Failure{ZE_LOGIC, Z().zip_strerror(za_)};
    LibzipMeta(index, st, o_.encrypt);
  }

  void LibzipMeta(zip_int64_t index, const struct stat& st, bool encrypt) {
    auto i = static_cast<zip_uint64_t>(index);
    // The Unix mode sits in the upper 16 bits of the external attributes: a plain file with mode
    // 0644 has st_mode 0x81A4 and gets 0x81A40000.
    if (Z().zip_file_set_mtime(za_, i, st.st_mtime, 0) != 0 ||
        Z().zip_file_set_external_attributes(za_, i, 0, ZIP_OPSYS_UNIX,
                                             static_cast<zip_uint32_t>(st.st_mode) << 16) != 0 ||
        (encrypt &&
         Z().zip_file_set_encryption(za_, i, ZIP_EM_TRAD_PKWARE, password_.c_str()) != 0))
      throw Failure{ZE_LOGIC, Z().zip_strerror(za_)};
  }

  void AskPassword() {
    // One password serves the whole run, so later entries return here at once.
    if (!o_.encrypt || asked_) return;
    asked_ = true;
    if (!cb_.password) throw Failure{ZE_PARMS, "encryption needs a password callback"};
    char buffer[kPasswordBuffer] = {};
    std::string prompt = "Enter password: ";
    int32_t declined = cb_.password(buffer, static_cast<int32_t>(sizeof buffer), prompt.c_str(),
                                    zip_display_.c_str());
    // The caller writes at most kMaxPassword bytes into the zero-filled
    // buffer; more means a longer password that did not fit, which is
    // refused rather than cut (an archive that does not open with the
    // password the user gave).
    size_t length = strnlen(buffer, sizeof buffer);
    // The length can be up to 256 when no zero byte is left, so the copy is cut to 254 to stay in
    // bounds. The cut text is never used, because the check below ends the run.
    password_.assign(buffer, std::min(length, kMaxPassword));
    std::memset(buffer, 0, sizeof buffer);
    // Tested before the length, so a declined prompt ends as ZE_ABORT whatever the buffer holds.
    // An empty password counts as declined.
    if (declined != 0 || password_.empty()) throw Failure{ZE_ABORT, "password not given"};
    // 254 bytes pass, 255 are refused.
    if (length > kMaxPassword)
      throw Failure{ZE_PARMS, "password longer than " + std::to_string(kMaxPassword) + " bytes"};
  }

  // ---- deleting --------------------------------------------------------------

  int32_t Delete(const std::vector<std::string>& specs) {
    LookAtArchive();
    if (!archive_exists_) throw Failure{ZE_MISSING, "archive not found: " + zip_display_};
    if (::access(Folder(zip_path_).c_str(), W_OK) != 0)
      throw Failure{ZE_CREAT, "cannot write in the archive's folder: " + zip_display_};
    RemoveAbandonedTemps(zip_path_);
    Open(0);
    zip_int64_t count = Z().zip_get_num_entries(za_, 0);
    // Marking comes first and deleting second. A spec that matches nothing therefore fails before
    // any entry is announced, and an entry hit by two specs is deleted once.
    std::vector<bool> doomed(static_cast<size_t>(count), false);
    for (const auto& spec : specs) {
      // Brings the spec into the form entries are stored in, so "sub\x.txt" finds "sub/x.txt".
      std::string pattern = EntryPath(Utf8(spec));
      bool matched = false;
      for (zip_int64_t i = 0; i < count; ++i) {
        const char* name = Z().zip_get_name(za_, static_cast<zip_uint64_t>(i), 0);
        if (!name) continue;
        std::string_view n(name);
        // Letter case counts here, unlike for files on disk, and "*" also runs across slashes:
        // "*.txt" hits "a/b.txt". "sub" hits the folder entry "sub/" too, and what lies below it
        // only when recursing.
        bool hit = WildcardMatch(pattern, n, false) || n == pattern + "/" ||
                   (o_.recurse && n.starts_with(pattern + "/"));
        if (hit) doomed[static_cast<size_t>(i)] = matched = true;
      }
      if (!matched) throw Failure{ZE_MISSING, "name not matched: " + spec};
    }
    for (zip_int64_t i = 0; i < count; ++i) {
      if (!doomed[static_cast<size_t>(i)]) continue;
      std::string display =
          ToAnsi(FromUtf8(Z().zip_get_name(za_, static_cast<zip_uint64_t>(i), 0)));
      // Stopping here leaves the archive as it was, however many deletions were already announced,
      // because they take effect in Close.
      if (cb_.service && cb_.service(display.c_str(), static_cast<int32_t>(display.size())))
        throw Failure{ZE_ABORT, "stopped"};
      if (Z().zip_delete(za_, static_cast<zip_uint64_t>(i)) != 0)
        throw Failure{ZE_LOGIC, Z().zip_strerror(za_)};
      Say("deleting: " + display);
    }
    CheckArchiveUnchanged();
    Close();
    return ZE_OK;
  }

  // ---- the container ---------------------------------------------------------

  // Opens the existing archive (LookAtArchive found a regular file).
  void Open(int flags) {
    auto* state = new ArchiveState;
    state->path = zip_path_;
    state->not_a_file = &not_a_file_;
    // Size and time come from the look taken earlier, and ArchiveSource reports them to libzip.
    state->size = static_cast<uint64_t>(archive_stat_.st_size);
    state->mtime = archive_stat_.st_mtime;
    Z().zip_error_init(&state->error);
    zip_error_t e;
    Z().zip_error_init(&e);
    zip_source_t* src = Z().zip_source_function_create(ArchiveSource, state, &e);
    // No source was made, so the state has not changed hands and is deleted here.
    if (!src) {
      Z().zip_error_fini(&state->error);
      delete state;
      Z().zip_error_fini(&e);
      throw Failure{ZE_MEM, "out of memory"};
    }
    za_ = Z().zip_open_from_source(src, flags, &e);
    if (za_) {
      Z().zip_error_fini(&e);
      return;
    }
    // The failed open leaves the source with the caller. Freeing it sends ZIP_SOURCE_FREE, which
    // deletes the state, so state must not be used after this line.
    Z().zip_source_free(src);
    int err = Z().zip_error_code_zip(&e);
    std::string why = Z().zip_error_strerror(&e);
    Z().zip_error_fini(&e);
    // Whatever has no code of its own, such as a file that is no zip archive, counts as an archive
    // that cannot be read.
    int32_t code = err == ZIP_ER_MEMORY                                                ? ZE_MEM
                   : err == ZIP_ER_NOENT                                               ? ZE_MISSING
                   : (err == ZIP_ER_OPEN || err == ZIP_ER_TMPOPEN) && !archive_exists_ ? ZE_CREAT
                                                                                       : ZE_READ;
    throw Failure{code, "cannot use archive " + zip_display_ + ": " + why};
  }

  void Close() {
    // The real work happens in this call: libzip reads all sources, writes the new archive and
    // commits it. Success frees the handle, so za_ is cleared to keep ~Job from discarding it
    // again; after a failure it stays valid and ~Job discards it.
    if (Z().zip_close(za_) == 0) {
      za_ = nullptr;
      return;
    }
    // Comes first, because libzip itself knows only that a rename or a removal failed.
    if (not_a_file_) throw NotARegularFile();
    int err = Z().zip_error_code_zip(Z().zip_get_error(za_));
    std::string why = Z().zip_strerror(za_);
    // Open and read errors come as ZE_OPEN, since input files stored as they are get opened and
    // read only now.
    int32_t code = err == ZIP_ER_CANCELLED                    ? ZE_ABORT
                   : err == ZIP_ER_MEMORY                     ? ZE_MEM
                   : err == ZIP_ER_READ || err == ZIP_ER_OPEN ? ZE_OPEN
                                                              : ZE_CREAT;
    throw Failure{code, "could not write " + zip_display_ + ": " + why};
  }

  const Callbacks& cb_;
  const Options& o_;
  // zip_display_ is the caller's text, for messages. zip_path_ is the resolved path and may become
  // the target of a link in LookAtArchive.
  std::string zip_display_, zip_path_;
  // Null while a ZipWriter makes a new archive, which is also how Add tells the two ways apart.
  zip_t* za_ = nullptr;
  bool not_a_file_ = false;
  bool archive_exists_ = false;
  // Meaningful only while archive_exists_ is true.
  struct stat archive_stat_ {};
  std::vector<Input> inputs_;
  sys::FileId archive_id_;
  std::set<sys::FileId> walked_;
  bool asked_ = false;
  std::string password_;
};

}  // namespace

// Works on bytes, so "?" stands for one byte and a letter that takes two bytes in UTF-8 needs two
// of them.
bool WildcardMatch(std::string_view p, std::string_view t, bool fold_case) {
  auto same = [fold_case](char a, char b) {
    if (!fold_case) return a == b;
    // Folds ASCII letters only; the bytes of other characters have to be equal.
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
    return lower(a) == lower(b);
  };
  // Iterative with one backtrack point: linear enough and no recursion depth.
  size_t pi = 0, ti = 0, star = std::string_view::npos, mark = 0;
  while (ti < t.size()) {
    if (pi < p.size() && (p[pi] == '?' || (p[pi] != '*' && same(p[pi], t[ti])))) {
      ++pi;
      ++ti;
    } else if (pi < p.size() && p[pi] == '*') {
      // The star first matches nothing, and mark remembers where its text began. Only the latest
      // star is kept, because an earlier one need not be tried again once a later one is reached.
      star = pi++;
      mark = ti;
    } else if (star != std::string_view::npos) {
      // Lets the star take one more byte and tries again. For "*ab" on "aab", "b" fails against
      // the second "a", so mark moves to 1 and "ab" then matches the rest.
      pi = star + 1;
      ti = ++mark;
    } else {
      return false;
    }
  }
  while (pi < p.size() && p[pi] == '*') ++pi;
  // The text is used up, so only stars, which match nothing, may be left in the pattern.
  return pi == p.size();
}

Options OptionsFromRecord(const ZPOPT& r) {
  Options o;
  if (r.szRootDir) {
    o.root_dir = r.szRootDir;
    // A root folder made of blanks counts as none given.
    o.has_root = o.root_dir.find_first_not_of(' ') != std::string::npos;
  }
  o.encrypt = r.fEncrypt != 0;
  o.system = r.fSystem != 0;
  o.no_dir_entries = r.fNoDirEntries != 0;
  o.verbose = r.fVerbose != 0;
  o.quiet = r.fQuiet != 0;
  o.crlf_lf = r.fCRLF_LF != 0;
  o.lf_crlf = r.fLF_CRLF != 0;
  o.junk_dir = r.fJunkDir != 0;
  o.grow = r.fGrow != 0;
  o.delete_entries = r.fDeleteEntries != 0;
  o.update = r.fUpdate != 0;
  o.freshen = r.fFreshen != 0;
  o.recurse = r.fRecurse != 0;
  // The level is a character, not a number: a zero byte means level 6 with adaptive packing, '6'
  // means level 6 without it, and '0' is a level of its own.
  if (r.fLevel == 0) {
    o.level = 6;
    o.adaptive = true;
  } else if (r.fLevel >= '0' && r.fLevel <= '9')
    o.level = r.fLevel - '0';
  else
    o.accepted = false;
  // The two conversions contradict each other. The record is turned down as a whole, and Run then
  // refuses to start.
  if (o.crlf_lf && o.lf_crlf) o.accepted = false;
  return o;
}

// The inner try sits inside the lifetime of the Job, so a failure can still be printed through
// Say. The outer one also covers exceptions from building the Job or the message, so every
// exception ends as a result code.
int32_t RunJob(const Callbacks& callbacks, const Options& options, const char* zip_name,
               const std::vector<std::string>& specs) {
  try {
    Job local(callbacks, options);
    try {
      return local.Run(zip_name, specs);
    } catch (const Failure& f) {
      local.Say("zip error: " + f.message);
      return f.code;
    }
  } catch (const std::bad_alloc&) {
    return ZE_MEM;
  } catch (...) {
    return ZE_LOGIC;
  }
}

}  // namespace nelvik::archiver
