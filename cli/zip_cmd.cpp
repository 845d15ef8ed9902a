// nelvik zip: one archive job through the job object, against the real
// archiver library, with its progress messages on standard output.
#include <fcntl.h>
#include <sys/stat.h>
#ifndef _WIN32
#include <unistd.h>
#endif

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "archive/czip.h"
#include "archive/mzip.h"
#include "cli/arguments.h"
#include "cli/command.h"
#include "cli/console.h"
#include "cli/paths.h"
#include "cli/progress.h"
#include "platform/error.h"
#include "platform/files.h"
#include "platform/text.h"
#include "zipping/names.h"

namespace nelvik::cli {
namespace {

using archive::cZip;
using win::HRESULT;
using win::LONG;
using win::VARIANT_BOOL;

struct ZipArgs {
  std::optional<int> level;
  std::vector<int> digit_levels;  // zip's -0 .. -9, each given
  bool encrypt = false;
  bool delete_entries = false;
  bool recurse = false;
  bool keep_paths = false;
  bool junk_paths = false;  // zip's -j: bare names, the default here
  bool quiet = false;
  std::string each;
  std::vector<std::string> paths;
};

// The job's listener: prints the library's messages and answers the password
// request from NELVIK_PASSWORD or the terminal, asking the terminal once per
// process. The password is never printed.
class ConsoleListener final : public win::EventListener<archive::cZipEvents> {
 public:
  HRESULT Cancel(const Text&, VARIANT_BOOL*) override { return win::S_OK; }

  HRESULT PasswordRequest(Text* sPassword, VARIANT_BOOL* bCancel) override {
    return win::ComBoundary([&] {
      if (!password_) password_ = ObtainPassword();
      if (password_->empty()) {
        *bCancel = win::VARIANT_TRUE;
        return;
      }
      *sPassword = *password_;
    });
  }

  // Asks for the password now rather than at the first request, so that one
  // the archive would not open with is refused before anything is written.
  // False, with a message, when there is none, or when what reaches the
  // archiver would not be the password as given: the bridge drops blanks at
  // either end and hands the archiver the ANSI bytes, so a blank there, a
  // letter the code page lacks (it would become "?") or more than the
  // archiver takes would give an archive that opens with another password.
  bool TakePasswordFirst() {
    password_ = ObtainPassword();
    if (password_->empty()) return false;
    const Text& given = *password_;
    if (given.front() == u' ' || given.back() == u' ') {
      std::fputs(
          "nelvik zip: the password begins or ends with a blank, which the archiver "
          "leaves out (the archive would open only without it); nothing was written\n",
          stderr);
      return false;
    }
    std::optional<std::string> ansi = ToAnsiExact(given);
    if (!ansi) {
      std::fprintf(stderr,
                   "nelvik zip: the password holds letters that the ANSI code page %s cannot "
                   "say (the archive would open only with other letters in their place); "
                   "nothing was written\n",
                   AnsiCodePage().c_str());
      return false;
    }
    if (ansi->size() <= static_cast<size_t>(archive::mZip::kMaxPasswordBytes)) return true;
    std::fprintf(stderr,
                 "nelvik zip: the password is %zu bytes long; archives take at most %d bytes "
                 "(a shorter password would not open them); nothing was written\n",
                 ansi->size(), archive::mZip::kMaxPasswordBytes);
    return false;
  }

  HRESULT Progress(LONG, const Text& sMsg) override {
    std::string line = ToUtf8(sMsg);
#ifndef _WIN32
    line = PosixForm(line);
#endif
    if (line.empty() || line.back() != '\n') line += '\n';
    ZipProgress::ClearLine();  // when both go to one terminal
    std::fputs(line.c_str(), stdout);
    std::fflush(stdout);
    return win::S_OK;
  }

  // The archive the next messages speak of: the job's Windows path for it,
  // and the path the user gave.
  void SetArchive(const std::string& windows_path, const std::string& given) {
    archive_windows_ = windows_path;
    archive_given_ = given;
  }

 private:
  // The password as given, empty (with a message) when there is none.
  static Text ObtainPassword() {
#ifdef _WIN32
    // The environment's own UTF-16 text: its narrow form is already in the
    // ANSI code page, with "?" for what that lacks.
    if (const wchar_t* env = ::_wgetenv(L"NELVIK_PASSWORD"); env && *env)
      return Text(env, env + std::char_traits<wchar_t>::length(env));
#else
    // UTF-8, as the environment holds text here.
    if (const char* env = std::getenv("NELVIK_PASSWORD"); env && *env) {
      std::optional<Text> text = FromUtf8Exact(env);
      if (!text) Unreadable("NELVIK_PASSWORD");
      return text.value_or(Text());
    }
#endif
    std::optional<std::string> first = ReadHidden("Enter password: ");
    if (!first) {
      std::fputs("nelvik zip: no password: set NELVIK_PASSWORD or run at a terminal\n", stderr);
      return {};
    }
    std::optional<std::string> second = ReadHidden("Verify password: ");
    if (!second || *first != *second) {
      std::fputs("nelvik zip: the passwords did not match\n", stderr);
      return {};
    }
    if (first->empty()) {
      std::fputs("nelvik zip: the password is empty; nothing was written\n", stderr);
      return {};
    }
    std::optional<Text> text = ConsoleText(*first);
    if (!text) Unreadable("the terminal");
    return text.value_or(Text());
  }

  // Bytes that are not text where they came from would be replaced on the way.
  static void Unreadable(const char* from) {
    std::fprintf(stderr,
                 "nelvik zip: the password from %s is not text in its character set (the "
                 "archive would open only with other letters in its place); nothing was "
                 "written\n",
                 from);
  }

#ifndef _WIN32
  // The library speaks of files by their Windows paths ("\" between names,
  // the archive as Z:\...): here the user sees the paths they gave. No name
  // here holds a backslash (such names are refused or skipped), so every
  // one left is a separator.
  std::string PosixForm(std::string line) const {
    if (!archive_windows_.empty())
      for (size_t at = line.find(archive_windows_); at != std::string::npos;
           at = line.find(archive_windows_, at + archive_given_.size()))
        line.replace(at, archive_windows_.size(), archive_given_);
    for (char& c : line)
      if (c == '\\') c = '/';
    return line;
  }
#endif

  std::optional<Text> password_;
  std::string archive_windows_, archive_given_;
};

const char* ResultText(int32_t result) {
  switch (result) {
    case ZE_MISSING:
      return "a listed file or entry is missing";
    case ZE_NONE:
      return "nothing to do";
    case ZE_CREAT:
      return "the archive cannot be written";
    case ZE_READ:
      return "the existing archive cannot be read";
    case ZE_OPEN:
      return "an input file cannot be read";
    case ZE_ABORT:
      return "stopped, or no password given";
    case ZE_PARMS:
      return "bad options or arguments";
    case ZE_MEM:
      return "out of memory";
    default:
      return "the archiver failed";
  }
}

// A path for a message, which is UTF-8: as the user typed it when it is one
// of the command's arguments, else from the code page.
std::string Shown(const std::string& path) {
  return ToUtf8(TypedText(path).value_or(FromAnsi(path)));
}

// A command-line path as the system's Windows form. Relative specs stay
// relative, so that kept folder names are the ones the user typed.
Text WindowsPath(const std::string& posix, bool make_absolute) {
  RequireSayablePath(posix);
  return WindowsPathText(make_absolute ? AbsolutePath(posix) : posix);
}

#ifdef _WIN32
// The device a reserved name stands for: "con.zip" -> "CON".
Text ToUpperAsciiStem(TextView leaf) {
  Text stem(leaf.substr(0, leaf.find(u'.')));
  while (!stem.empty() && stem.back() == u' ') stem.pop_back();
  for (auto& c : stem)
    if (c >= u'a' && c <= u'z') c = static_cast<char16_t>(c - u'a' + u'A');
  return stem;
}
#endif

// Reads the end of a ZIP archive: the end-of-central-directory record
// within the last 64 KiB + 22 bytes.
bool LooksLikeZip(int fd, int64_t size) {
  constexpr int64_t kTail = 65535 + 22;
  int64_t from = size > kTail ? size - kTail : 0;
  std::string tail(static_cast<size_t>(size - from), '\0');
#ifdef _WIN32
  if (::_lseeki64(fd, from, SEEK_SET) != from) return false;
  int n = ::_read(fd, tail.data(), static_cast<unsigned>(tail.size()));
#else
  ssize_t n = ::pread(fd, tail.data(), tail.size(), from);
#endif
  if (n < 22) return false;
  tail.resize(static_cast<size_t>(n));
  return tail.rfind(std::string("PK\x05\x06", 4)) != std::string::npos;
}

// What may stand at an archive's name: nothing, an empty file, or a ZIP
// archive in a regular file (reached through symbolic links or not). Anything
// else is refused and left as it is. The archiver looks again where it
// replaces the file. Returns the message, empty when the name may be used.
#ifdef _WIN32
std::string ArchivePathProblem(const std::string& archive, bool must_exist) {
  namespace fs = std::filesystem;
  // "CON.zip" is the console to Windows, whatever the folder: no file of
  // that name can be made or read.
  Text leaf = FromAnsi(PathText(fs::path(archive).filename()));
  if (zipping::IsDeviceName(leaf)) {
    Text device = ToUpperAsciiStem(leaf);
    return "its name is the reserved device name " + ToUtf8(device) +
           ", which Windows opens as a device, not a file, whatever its extension and folder";
  }
  std::error_code ec;
  fs::file_status st = fs::status(archive, ec);
  if (st.type() == fs::file_type::not_found) {
    if (fs::is_symlink(fs::symlink_status(archive, ec))) return "it is a symbolic link to nothing";
    return must_exist ? "there is no archive" : "";
  }
  if (ec) return ec.message();
  if (st.type() == fs::file_type::directory) return "it is a folder";
  if (st.type() != fs::file_type::regular) return "it is not a regular file";
  int fd = ::_open(archive.c_str(), _O_RDONLY | _O_BINARY | _O_NOINHERIT);
  if (fd < 0) return std::string("it cannot be read: ") + std::strerror(errno);
  struct _stati64 fst;
  bool read = ::_fstati64(fd, &fst) == 0;
  bool empty = read && fst.st_size == 0;
  bool zip = read && !empty && LooksLikeZip(fd, fst.st_size);
  ::_close(fd);
  if (!read) return "it cannot be read";
  if (empty && !must_exist) return {};
  if (!zip) return "it is not a ZIP archive";
  return {};
}
#else
std::string ArchivePathProblem(const std::string& archive, bool must_exist) {
  struct stat st;
  if (::lstat(archive.c_str(), &st) != 0) {
    if (errno == ENOENT && !must_exist) return {};
    return std::string(errno == ENOENT ? "there is no archive" : std::strerror(errno));
  }
  if (S_ISLNK(st.st_mode) && ::stat(archive.c_str(), &st) != 0)
    return "it is a symbolic link to nothing";
  if (S_ISDIR(st.st_mode)) return "it is a folder";
  if (!S_ISREG(st.st_mode)) {
    const char* what = S_ISFIFO(st.st_mode) ? "a FIFO"
                       : S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode) ? "a device"
                       : S_ISSOCK(st.st_mode) ? "a socket"
                                              : "something";
    return std::string("it is ") + what + ", not a regular file";
  }
  if (st.st_size == 0 && !must_exist) return {};
  int fd = ::open(archive.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return std::string("it cannot be read: ") + std::strerror(errno);
  bool regular = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
  bool zip = regular && LooksLikeZip(fd, st.st_size);
  ::close(fd);
  if (!regular) return "it is not a regular file";
  if (!zip) return "it is not a ZIP archive";
  return {};
}
#endif

// Runs the job set up in `job` on `archive`; 0, or the exit code with a
// message when the archive was not written (or the entries not deleted).
int RunOne(cZip& job, ConsoleListener& listener, const std::string& archive, bool delete_entries) {
  Text windows_path = WindowsPath(archive, true);
  listener.SetArchive(ToUtf8(windows_path), archive);
  job.put_ZipFile(windows_path);
  int32_t result = job.Run(delete_entries);
  if (result == ZE_OK && (delete_entries || std::filesystem::exists(archive))) return 0;
  std::fprintf(stderr, "nelvik zip: %s not %s: %s (archiver result %d)\n", Shown(archive).c_str(),
               delete_entries ? "changed" : "written", ResultText(result), result);
  // A file that is not there or cannot be read is a missing input; an entry
  // not in the archive is not.
  if (result == ZE_OPEN || (result == ZE_MISSING && !delete_entries)) return kExitNoInput;
  return kExitFailure;
}

// zip's rule: an archive name without an extension gets ".zip".
std::string ArchiveName(const std::string& given) {
  size_t slash = given.find_last_of("/\\");
  std::string leaf = slash == std::string::npos ? given : given.substr(slash + 1);
  if (leaf.empty() || leaf.find('.') != std::string::npos) return given;
  return given + ".zip";
}

// The SPECs that name nothing: each is said, and the run stops before
// anything is written. (zip warns and archives the rest; an archive without
// a file the user named, reported as a success, is how the wrong thing gets
// mailed.) A SPEC with a wildcard in its last name is matched by the
// archiver, which stops the same way when it matches nothing.
bool AllSpecsThere(const std::vector<std::string>& specs) {
  bool all = true;
  for (const std::string& spec : specs) {
    size_t slash = spec.find_last_of("/\\");
    if (spec.find_first_of("*?", slash == std::string::npos ? 0 : slash + 1) != std::string::npos)
      continue;
    std::error_code ec;
    if (std::filesystem::status(spec, ec).type() != std::filesystem::file_type::not_found) continue;
    std::fprintf(stderr, "nelvik zip: name not matched: %s\n", spec.c_str());
    all = false;
  }
  if (!all) std::fputs("nelvik zip: nothing was written\n", stderr);
  return all;
}

// The one compression level asked for, by --level or zip's -0 .. -9; false,
// with a message, when two differ.
bool ChooseLevel(ZipArgs& args) {
  std::vector<int> asked = args.digit_levels;
  if (args.level) asked.push_back(*args.level);
  for (int level : asked)
    if (level != asked.front()) {
      std::fputs("nelvik zip: two compression levels given; give one (-0 .. -9 or --level N)\n",
                 stderr);
      return false;
    }
  if (!asked.empty()) args.level = asked.front();
  return true;
}

std::string ArchiveNameFor(const std::string& spec) {
  std::string leaf = PathText(std::filesystem::path(spec).filename());
  size_t dot = leaf.rfind('.');
  return (dot == std::string::npos ? leaf : leaf.substr(0, dot)) + ".zip";
}

// One archive and the specs that go into it (or are deleted from it).
struct Target {
  std::string archive;
  std::vector<std::string> specs;
};

// The archives the command writes. With --each, two specs whose archives
// would have the same name are refused (the second would take the first's
// place): an error naming both, nothing written.
std::optional<std::vector<Target>> Targets(const ZipArgs& args) {
  std::vector<Target> targets;
  if (args.each.empty()) {
    targets.push_back({args.paths[0], {args.paths.begin() + 1, args.paths.end()}});
    return targets;
  }
  // The archive's full name as the file system tells names apart (on Windows
  // "Report.zip" and "report.zip" are one file) -> its spec.
  std::map<std::string, std::string> spec_for;
  for (const std::string& spec : args.paths) {
    std::string archive = PathText(std::filesystem::path(args.each) / ArchiveNameFor(spec), true);
    std::string key =
        win::FileNameKey(PathText(std::filesystem::absolute(archive).lexically_normal()));
    auto [it, fresh] = spec_for.emplace(key, spec);
    if (!fresh) {
      std::fprintf(stderr,
                   "nelvik zip: %s and %s would both go into %s; nothing written (zip them "
                   "into separate --each folders)\n",
                   Shown(it->second).c_str(), Shown(spec).c_str(), Shown(archive).c_str());
      return std::nullopt;
    }
    targets.push_back({archive, {spec}});
  }
  return targets;
}

int RunZip(ZipArgs args) {
  size_t first_spec = args.each.empty() ? 1 : 0;
  if (args.paths.size() < first_spec + 1) {
    std::fputs(args.each.empty() ? "nelvik zip: give an ARCHIVE and at least one SPEC\n"
                                 : "nelvik zip: give at least one SPEC\n",
               stderr);
    return kExitUsage;
  }
  // What the option parser left as a name but is written as an option ("-",
  // "-5.5", anything after "--"): zip would read it as one of its options.
  if (const std::string& first = args.paths.front(); first.starts_with("-")) {
    std::fprintf(stderr,
                 "nelvik zip: %s is not an option nelvik zip takes (see nelvik zip --help); "
                 "for a file of that name write ./%s\n",
                 first.c_str(), first.c_str());
    return kExitUsage;
  }
  if (!ChooseLevel(args)) return kExitUsage;
  if (args.each.empty()) args.paths[0] = ArchiveName(args.paths[0]);
  // Every path the system cannot name is refused before anything is written.
  try {
    for (size_t i = 0; i < args.paths.size(); ++i) WindowsPath(args.paths[i], i < first_spec);
    if (!args.each.empty()) WindowsPath(args.each, true);
  } catch (const RuntimeError& e) {
    std::fprintf(stderr, "nelvik zip: %s; nothing was written\n", ToUtf8(e.description()).c_str());
    return kExitUsage;
  }
  std::optional<std::vector<Target>> targets = Targets(args);
  if (!targets) return kExitUsage;
  if (!args.delete_entries &&
      !AllSpecsThere(
          {args.paths.begin() + static_cast<std::ptrdiff_t>(first_spec), args.paths.end()}))
    return kExitNoInput;
  // Every archive's name is looked at before any is written.
  int refused = 0;
  for (const Target& t : *targets) {
    std::string problem = ArchivePathProblem(t.archive, args.delete_entries);
    if (problem.empty()) continue;
    std::fprintf(stderr, "nelvik zip: %s not %s: %s; left as it is\n", Shown(t.archive).c_str(),
                 args.delete_entries ? "changed" : "written", problem.c_str());
    // The archive entries are deleted from is the command's input.
    bool missing = args.delete_entries && !std::filesystem::exists(t.archive);
    if (!refused) refused = missing ? kExitNoInput : kExitFailure;
  }
  if (refused) return refused;

  auto job = win::MakeCom<cZip>();
  auto listener = win::MakeCom<ConsoleListener>();
  if (args.encrypt && !args.delete_entries && !listener->TakePasswordFirst()) return kExitFailure;
  win::DWORD cookie = 0;
  win::IUnknown* source = static_cast<archive::_cZip*>(job.get());
  win::ThrowIfFailed(win::Advise(source, archive::cZipEvents::iid,
                                 static_cast<win::IDispatch*>(listener.get()), &cookie));
  job->put_Encrypt(win::ToVariantBool(args.encrypt));
  job->put_RecurseSubDirs(win::ToVariantBool(args.recurse));
  job->put_StoreFolderNames(win::ToVariantBool(args.keep_paths));
  // Entries are added to an existing archive (same names replaced), as
  // people expect of a zip tool.
  job->put_AllowAppend(win::VARIANT_TRUE);
  if (args.quiet) job->put_MessageLevel(archive::zipQuiet);
  if (args.level) job->SetCompressionLevel(static_cast<char>('0' + *args.level));

  // On a terminal, the bytes zipped of the bytes in all.
  std::optional<ZipProgress> progress;
  if (!args.quiet && !args.delete_entries && ZipProgress::Wanted()) {
    uint64_t total = 0;
    for (const Target& t : *targets)
      for (const std::string& spec : t.specs) total += BytesToArchive(spec, args.recurse);
    progress.emplace("zip", total);
  }
  int exit_code = 0;
  for (const Target& t : *targets) {
    job->ClearFileSpecs();
    for (const std::string& spec : t.specs) {
      LONG ignored;
      win::ThrowIfFailed(job->AddFileSpec(WindowsPath(spec, false), &ignored));
    }
    int code = RunOne(*job, *listener, t.archive, args.delete_entries);
    if (!exit_code) exit_code = code;
  }
  win::Unadvise(source, archive::cZipEvents::iid, cookie);
  return exit_code;
}

void Setup(CLI::App& app, int& exit_code) {
  static ZipArgs args;
  auto* cmd = app.add_subcommand(
      "zip",
      "Zip files through the add-in's archive job object and the archiver library.\n"
      "  nelvik zip [options] ARCHIVE SPEC...     add the SPECs to ARCHIVE\n"
      "  nelvik zip [options] --each DIR SPEC...  each SPEC alone into DIR/<name>.zip\n"
      "Entries are stored under their bare names unless --keep-paths is given. An\n"
      "existing archive keeps its other entries; an entry of the same name is replaced.\n"
      "Anything at the archive's name but a ZIP archive (or an empty file) is refused\n"
      "and left as it is, as are two --each SPECs that would share one archive.\n"
      "With --encrypt the password comes from NELVIK_PASSWORD, else it is read from the\n"
      "terminal without echo; it is never taken from the command line.\n"
      "As zip does, an ARCHIVE name without an extension gets .zip, and zip's options\n"
      "-0 .. -9 (level), -r, -e, -d, -j and -q mean the same here (-r9q clusters them);\n"
      "its others (-u, -f, -m, -x, -i, -@, -T, -y, ...) are refused, as is any other word\n"
      "that begins with - before ARCHIVE. Unlike zip, entries keep no folder names\n"
      "unless --keep-paths is given (zip's -j is the default here). Unlike zip, which\n"
      "warns \"name not matched\" and archives the rest, a SPEC that names no file stops\n"
      "the run before anything is written.\n"
      "Exits 64 for a wrong command line, 66 when a SPEC (or, with --delete, the ARCHIVE)\n"
      "is missing or cannot be read, 1 when an archive was not written otherwise.");
  cmd->add_option("--level", args.level, "Compression level, 0 (store) to 9 (also -0 .. -9)")
      ->check(CLI::Range(0, 9));
  for (int digit = 0; digit <= 9; ++digit)
    cmd->add_flag_callback(
           "-" + std::to_string(digit), [digit] { args.digit_levels.push_back(digit); },
           "The same as --level " + std::to_string(digit))
        ->group("");  // said once, with --level
  cmd->add_flag("-e,--encrypt", args.encrypt, "Encrypt the entries (asks for a password)");
  cmd->add_flag("-d,--delete", args.delete_entries, "Delete the SPEC entries from ARCHIVE");
  cmd->add_flag("-r,--recurse", args.recurse, "Walk into folders named by the SPECs");
  auto* keep =
      cmd->add_flag("--keep-paths", args.keep_paths, "Store folder names with the entries");
  cmd->add_flag("-j,--junk-paths", args.junk_paths,
                "Store the bare names, without folders (the default)")
      ->excludes(keep);
  cmd->add_flag("-q,--quiet", args.quiet, "Print no message for each entry");
  cmd->add_option("--each", args.each, "Put each SPEC alone into DIR/<its name>.zip")
      ->type_name("DIR")
      ->check(NonEmpty("the folder name"));
  cmd->add_option("paths", args.paths, "ARCHIVE SPEC... (SPEC... with --each)")
      ->required()
      ->type_name("PATH")
      ->check(NonEmpty("an ARCHIVE or SPEC name"));
  cmd->callback([&exit_code] { exit_code = RunZip(args); });
}

CommandRegistration registration(Setup);

}  // namespace
}  // namespace nelvik::cli
