#include "archiver/zipwriter.h"

#include <dirent.h>
#include <stdio.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <string_view>

#include "archiver/sysio.h"

namespace nelvik::archiver {
namespace {

constexpr size_t kFlushAt = 1u << 20;
// Stored data is copied in pieces of this size (under Wine 1 MiB pieces copy a
// photo some 10 % quicker than 256 KiB ones; on Linux they are alike).
constexpr size_t kCopyBlock = 1u << 20;
// The part of an input viewed at once when it is copied from views.
constexpr size_t kViewWindow = 16u << 20;
constexpr uint32_t k32 = 0xFFFFFFFFu;
// Between making a temporary file and holding it; older unheld ones are a
// killed writer's.
constexpr std::chrono::seconds kAbandonGrace{10};

// "<prefix>" followed by exactly 8 lowercase hex digits: a writer's name.
bool IsTempName(std::string_view name, std::string_view prefix) {
  if (name.size() != prefix.size() + 8 || !name.starts_with(prefix)) return false;
  for (char c : name.substr(prefix.size()))
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

uint16_t DosDate(const tm& t) {
  return static_cast<uint16_t>(((t.tm_year - 80) << 9) | ((t.tm_mon + 1) << 5) | t.tm_mday);
}
uint16_t DosTime(const tm& t) {
  return static_cast<uint16_t>((t.tm_hour << 11) | (t.tm_min << 5) | (t.tm_sec / 2));
}

bool NonAscii(const std::string& s) {
  for (unsigned char c : s)
    if (c >= 0x80) return true;
  return false;
}

size_t ReadSome(int fd, uint64_t offset, uint8_t* out, size_t size) {
  for (;;) {
    int64_t n = sys::ReadAt(fd, out, size, offset);
    if (n >= 0) return static_cast<size_t>(n);
    if (errno != EINTR) throw PackError{errno};
  }
}

// Reads exactly `size` bytes at `offset`; a file that got shorter is an
// input error, not a silently truncated entry.
void ReadExactly(int fd, uint64_t offset, uint8_t* out, size_t size) {
  size_t done = 0;
  while (done < size) {
    size_t n = ReadSome(fd, offset + done, out + done, size - done);
    if (n == 0) throw PackError{EIO};
    done += n;
  }
}

// The CRC of the first `size` bytes. Read rather than mapped: a file cut
// short by someone else must give an error, not a fault in the caller.
uint32_t CrcOf(int fd, uint64_t size, std::vector<uint8_t>& block) {
  uint32_t crc = 0;
  for (uint64_t at = 0; at < size;) {
    size_t n = static_cast<size_t>(std::min<uint64_t>(block.size(), size - at));
    ReadExactly(fd, at, block.data(), n);
    crc = Crc32(crc, block.data(), n);
    at += n;
  }
  return crc;
}

const uint32_t* CrcTable() {
  static const auto table = [] {
    static uint32_t t[256];
    for (uint32_t i = 0; i < 256; ++i) {
      uint32_t c = i;
      for (int k = 0; k < 8; ++k) c = c & 1 ? 0xEDB88320u ^ (c >> 1) : c >> 1;
      t[i] = c;
    }
    return t;
  }();
  return table;
}

}  // namespace

// Traditional PKWARE encryption, as the ZIP application note defines it.
class ZipWriter::Cipher {
 public:
  explicit Cipher(const std::string& password) {
    for (unsigned char c : password) Update(c);
  }
  uint8_t Encode(uint8_t plain) {
    uint32_t t = (k2_ | 2) & 0xFFFF;
    uint8_t out = plain ^ static_cast<uint8_t>((t * (t ^ 1)) >> 8);
    Update(plain);
    return out;
  }

 private:
  void Update(uint8_t c) {
    const uint32_t* table = CrcTable();
    k0_ = table[(k0_ ^ c) & 0xFF] ^ (k0_ >> 8);
    k1_ = (k1_ + (k0_ & 0xFF)) * 134775813u + 1;
    k2_ = table[(k2_ ^ (k1_ >> 24)) & 0xFF] ^ (k2_ >> 8);
  }
  uint32_t k0_ = 0x12345678u, k1_ = 0x23456789u, k2_ = 0x34567890u;
};

namespace {

// "*.xxxxxxxx" (8 lowercase hex digits): a writer's name for some archive.
bool LooksLikeTemp(std::string_view name) {
  size_t dot = name.rfind('.');
  return dot != std::string_view::npos && dot > 0 && IsTempName(name, name.substr(0, dot + 1));
}

// The last folder listed for leftovers: the names in it that looked like
// writers' files, and when it was listed. A file made after the listing is
// younger than the grace until the grace has passed since the listing, so
// it cannot count as abandoned yet: until then the names seen are all that
// can be, and a run of archives into one folder lists it once, not once an
// archive (which costs as much as the folder is large). Two seconds of the
// grace are kept back for the file system's coarser clock.
struct ListedFolder {
  std::mutex mu;
  std::string folder;
  std::chrono::system_clock::time_point listed;  // the clock file times keep
  std::vector<std::string> temps;
};
ListedFolder& LastListed() {
  static ListedFolder* listed = new ListedFolder;  // never destroyed: used until exit
  return *listed;
}
constexpr auto kListingKept = kAbandonGrace - std::chrono::seconds(2);

}  // namespace

int RemoveAbandonedTemps(const std::string& final_path) {
  size_t slash = final_path.rfind('/');
  std::string folder = slash == std::string::npos ? "."
                       : slash == 0               ? "/"
                                                  : final_path.substr(0, slash);
  std::string prefix =
      (slash == std::string::npos ? final_path : final_path.substr(slash + 1)) + ".";
  ListedFolder& last = LastListed();
  std::lock_guard<std::mutex> lock(last.mu);
  auto now = std::chrono::system_clock::now();
  if (last.folder != folder || now < last.listed || now - last.listed >= kListingKept) {
    last.folder.clear();
    last.temps.clear();
    DIR* d = ::opendir(folder.c_str());
    if (!d) return 0;
    while (dirent* e = ::readdir(d))
      if (LooksLikeTemp(e->d_name)) last.temps.push_back(e->d_name);
    ::closedir(d);
    last.folder = folder;
    last.listed = now;
  }
  int removed = 0;
  std::erase_if(last.temps, [&](const std::string& name) {
    if (!IsTempName(name, prefix)) return false;
    std::string path = folder == "/" ? "/" + name : folder + "/" + name;
    if (!nelvik::Abandoned(path, kAbandonGrace)) return false;
    if (::unlink(path.c_str()) != 0) return false;
    ++removed;
    return true;
  });
  return removed;
}

TempFile::TempFile(std::string final_path)
    : final_path_(std::move(final_path)), made_(std::make_shared<Made>()) {
  // Registered before the file exists, so no moment is left in which the file
  // is there and a SIGTERM would not remove it.
  on_signal_ = std::make_unique<TerminationCleanup>([made = made_] {
    if (made->done.load(std::memory_order_acquire)) ::unlink(made->path.c_str());
  });
  // A name of our own beside the final one, created exclusively with the
  // ordinary mode (umask applies), so the rename keeps what users expect.
  for (int attempt = 0; attempt < 100 && fd_ < 0; ++attempt) {
    uint32_t r = 0;
    if (!sys::Random(&r, sizeof r)) r = sys::ProcessId() * 2654435761u + attempt;
    char suffix[16];
    std::snprintf(suffix, sizeof suffix, ".%08x", r);
    temp_path_ = final_path_ + suffix;
    made_->path = temp_path_;
    fd_ = ::open(temp_path_.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_BINARY, 0666);
    if (fd_ < 0 && errno != EEXIST) throw WriteError{errno};
  }
  if (fd_ < 0) throw WriteError{EEXIST};
  made_->done.store(true, std::memory_order_release);
  // Held for the object's life, so a later run can tell this file from one
  // a killed process left.
  nelvik::HoldWhileOpen(fd_);
}

TempFile::~TempFile() {
  if (fd_ >= 0) ::close(fd_);
  if (!placed_) ::unlink(temp_path_.c_str());
  on_signal_.reset();
}

// The look and the rename are one step where the file system allows it: a
// new name is taken only if still free (RENAME_NOREPLACE), and an existing
// file is swapped with ours (RENAME_EXCHANGE) and removed only once it is
// seen, under our name, to be a regular file; anything else that turned up
// meanwhile is swapped back. Where the file system has neither, the look and
// the rename are apart.
void TempFile::Place() {
#ifdef _WIN32
  // MoveFileExA replaces a file in one step, and a folder not at all.
  int closed = ::close(fd_) == 0 ? 0 : errno;
  fd_ = -1;
  if (closed) throw WriteError{closed};
  struct stat st;
  if (::stat(final_path_.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) throw NotAFileError{};
  if (sys::Replace(temp_path_, final_path_) != 0) throw WriteError{errno};
  placed_ = true;
  on_signal_.reset();
#else
  // A file replaced keeps its permissions (a private archive stays private).
  struct stat earlier;
  if (::lstat(final_path_.c_str(), &earlier) == 0 && S_ISREG(earlier.st_mode))
    ::fchmod(fd_, earlier.st_mode & 07777);
  int err = ::close(fd_) == 0 ? 0 : errno;
  fd_ = -1;
  if (err) throw WriteError{err};
  const char* temp = temp_path_.c_str();
  const char* final = final_path_.c_str();
  auto unsupported = [] { return errno == EINVAL || errno == ENOSYS || errno == ENOTSUP; };
  for (int attempt = 0; attempt < 100; ++attempt) {
    struct stat st;
    if (::lstat(final, &st) != 0) {
      if (errno != ENOENT) throw WriteError{errno};
      if (::renameat2(AT_FDCWD, temp, AT_FDCWD, final, RENAME_NOREPLACE) != 0) {
        if (errno == EEXIST) continue;  // made meanwhile: look again
        if (!unsupported() || ::rename(temp, final) != 0) throw WriteError{errno};
      }
    } else {
      if (!S_ISREG(st.st_mode)) throw NotAFileError{};
      if (::renameat2(AT_FDCWD, temp, AT_FDCWD, final, RENAME_EXCHANGE) == 0) {
        struct stat old;
        if (::lstat(temp, &old) != 0 || !S_ISREG(old.st_mode)) {
          // Something else was put at the final name meanwhile: give it its name back.
          if (::renameat2(AT_FDCWD, temp, AT_FDCWD, final, RENAME_EXCHANGE) != 0)
            throw WriteError{errno};
          throw NotAFileError{};
        }
        ::unlink(temp);  // the earlier file, now under our name
      } else {
        if (errno == ENOENT) continue;  // removed meanwhile: look again
        if (!unsupported() || ::rename(temp, final) != 0) throw WriteError{errno};
      }
    }
    placed_ = true;
    on_signal_.reset();
    return;
  }
  throw WriteError{EBUSY};
#endif
}

int WriteAll(int fd, const void* data, size_t size) {
  const auto* p = static_cast<const uint8_t*>(data);
  size_t done = 0;
  while (done < size) {
    ssize_t n = ::write(fd, p + done, size - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errno;
    done += static_cast<size_t>(n);
  }
  return 0;
}

bool RemoveRegularFile(const std::string& path) {
  struct stat st;
#ifdef _WIN32
  if (::stat(path.c_str(), &st) != 0) return false;  // no links to keep apart
#else
  if (::lstat(path.c_str(), &st) != 0) return false;
#endif
  if (!S_ISREG(st.st_mode)) {
    errno = EPERM;
    return false;
  }
  return ::unlink(path.c_str()) == 0;
}

ZipWriter::ZipWriter(std::string final_path) : file_(std::move(final_path)), fd_(file_.fd()) {
  buffer_.reserve(kFlushAt + 65536);
}

ZipWriter::~ZipWriter() = default;

template <class T>
void ZipWriter::Le(T value) {
  for (size_t i = 0; i < sizeof(T); ++i) buffer_.push_back(static_cast<uint8_t>(value >> (8 * i)));
}

void ZipWriter::Put(const void* data, size_t size) {
  const auto* p = static_cast<const uint8_t*>(data);
  if (size >= kFlushAt) {
    Flush();
    if (int err = WriteAll(fd_, p, size)) throw WriteError{err};
    offset_ += size;
    return;
  }
  buffer_.insert(buffer_.end(), p, p + size);
  if (buffer_.size() >= kFlushAt) Flush();
}

void ZipWriter::Flush() {
  if (int err = WriteAll(fd_, buffer_.data(), buffer_.size())) throw WriteError{err};
  offset_ += buffer_.size();
  buffer_.clear();
}

void ZipWriter::PutEncrypted(const uint8_t* data, size_t size, Cipher* cipher) {
  if (!cipher) return Put(data, size);
  uint8_t block[16384];
  while (size > 0) {
    size_t n = std::min(size, sizeof block);
    for (size_t i = 0; i < n; ++i) block[i] = cipher->Encode(data[i]);
    Put(block, n);
    data += n;
    size -= n;
  }
}

// Writes the local header (and, encrypted, the 12-byte encryption header)
// and records the entry for the central directory.
void ZipWriter::Begin(const EntryMeta& meta, uint16_t method, uint32_t crc, uint64_t size,
                      uint64_t packed, bool encrypted, Cipher* cipher) {
  if (encrypted) packed += 12;
  Central c;
  c.name = meta.name;
  tm t{};
  time_t when = meta.mtime;
  localtime_r(&when, &t);
  if (t.tm_year < 80) {  // DOS dates start in 1980
    t = tm{};
    t.tm_mday = 1;
    t.tm_year = 80;
  }
  c.dos_time = DosTime(t);
  c.dos_date = DosDate(t);
  int64_t mtime = meta.mtime;
  c.unix_time = mtime < 0 ? 0 : mtime > 0xFFFFFFFF ? k32 : static_cast<uint32_t>(mtime);
  c.flags = static_cast<uint16_t>((encrypted ? 1 : 0) | (NonAscii(meta.name) ? 0x800 : 0));
  c.method = method;
  c.crc = crc;
  c.size = size;
  c.packed = packed;
  c.offset = offset_ + buffer_.size();
  bool folder = !meta.name.empty() && meta.name.back() == '/';
  c.external = (meta.mode << 16) | (folder ? 0x10u : 0u);

  bool zip64 = size >= k32 || packed >= k32;
  c.local64 = zip64;
  Le<uint32_t>(0x04034b50);
  Le<uint16_t>(zip64 ? 45 : 20);
  Le<uint16_t>(c.flags);
  Le<uint16_t>(method);
  Le<uint16_t>(c.dos_time);
  Le<uint16_t>(c.dos_date);
  Le<uint32_t>(crc);
  Le<uint32_t>(zip64 ? k32 : static_cast<uint32_t>(packed));
  Le<uint32_t>(zip64 ? k32 : static_cast<uint32_t>(size));
  Le<uint16_t>(static_cast<uint16_t>(c.name.size()));
  Le<uint16_t>(static_cast<uint16_t>(9 + (zip64 ? 20 : 0)));
  buffer_.insert(buffer_.end(), c.name.begin(), c.name.end());
  Le<uint16_t>(0x5455);  // extended timestamp: modification time in UTC
  Le<uint16_t>(5);
  Le<uint8_t>(1);
  Le<uint32_t>(c.unix_time);
  if (zip64) {
    Le<uint16_t>(0x0001);
    Le<uint16_t>(16);
    Le<uint64_t>(size);
    Le<uint64_t>(packed);
  }
  if (encrypted) {
    uint8_t header[12];
    if (!sys::Random(header, 11))
      for (int i = 0; i < 11; ++i) header[i] = static_cast<uint8_t>(std::rand());
    header[11] = static_cast<uint8_t>(crc >> 24);  // what readers check the password against
    PutEncrypted(header, sizeof header, cipher);
  }
  central_.push_back(std::move(c));
}

void ZipWriter::AddFolder(const EntryMeta& meta) {
  Begin(meta, 0, 0, 0, 0, false, nullptr);
}

void ZipWriter::AddStoredFile(const EntryMeta& meta, int fd, uint64_t size,
                              const std::string* password) {
  auto buffer = [&] {
    return std::vector<uint8_t>(static_cast<size_t>(std::min<uint64_t>(size, kCopyBlock)));
  };
  if (password) {
    // The encryption header needs the CRC before the data: one pass more.
    std::vector<uint8_t> block = buffer();
    uint32_t crc = CrcOf(fd, size, block);
    Cipher cipher(*password);
    Begin(meta, 0, crc, size, size, true, &cipher);
    for (uint64_t at = 0; at < size;) {
      size_t n = static_cast<size_t>(std::min<uint64_t>(block.size(), size - at));
      ReadExactly(fd, at, block.data(), n);
      PutEncrypted(block.data(), n, &cipher);
      at += n;
    }
    return;
  }
  // One pass: each block is read once, its CRC taken while it is in cache and
  // written on; the CRC is patched into the local header afterwards.
  uint64_t header_at = offset_ + buffer_.size();
  Begin(meta, 0, 0, size, size, false, nullptr);
  Flush();
  uint32_t crc = 0;
  uint64_t reported = 0;  // bytes the progress hook heard of
  if (!CopyViewed(fd, size, crc, reported)) {
    crc = 0;
    std::vector<uint8_t> block = buffer();
    for (uint64_t at = 0; at < size;) {
      size_t n = static_cast<size_t>(std::min<uint64_t>(block.size(), size - at));
      ReadExactly(fd, at, block.data(), n);
      crc = Crc32(crc, block.data(), n);
      if (int err = WriteAll(fd_, block.data(), n)) throw WriteError{err};
      offset_ += n;
      if (progress_ && progress_every_ && (at + n) / progress_every_ != at / progress_every_ &&
          at + n > reported)
        progress_();
      at += n;
    }
  }
  central_.back().crc = crc;
  uint8_t le[4] = {static_cast<uint8_t>(crc), static_cast<uint8_t>(crc >> 8),
                   static_cast<uint8_t>(crc >> 16), static_cast<uint8_t>(crc >> 24)};
  if (sys::WriteAt(fd_, le, 4, header_at + 14) != 4) throw WriteError{errno};
}

// Copies straight from views of the file, without reading it into a buffer
// first: the CRC is taken from the view and the same bytes written on. Each
// block's CRC and write are moments apart, but a file rewritten in place in
// between would be archived with a CRC that is not its bytes', so a file
// that changed (its size or times) while copied is not taken this way, nor
// one that got shorter: false, with what was written taken back, and the
// caller writes it again through a buffer. False at once where views are
// not to be had (Windows, see sys::FileView).
bool ZipWriter::CopyViewed(int fd, uint64_t size, uint32_t& crc, uint64_t& reported) {
#ifdef _WIN32
  (void)fd;
  (void)size;
  (void)crc;
  (void)reported;
  return false;
#else
  struct stat before;
  if (size == 0 || ::fstat(fd, &before) != 0) return false;
  const uint64_t data_at = offset_;
  auto take_back = [&] {
    // A write cut short may have moved the file's position without offset_.
    if (::lseek(fd_, static_cast<off_t>(data_at), SEEK_SET) < 0 ||
        sys::Truncate(fd_, data_at) != 0)
      throw WriteError{errno};
    offset_ = data_at;
    return false;
  };
  for (uint64_t at = 0; at < size;) {
    size_t n = static_cast<size_t>(std::min<uint64_t>(kViewWindow, size - at));
    std::unique_ptr<sys::FileView> view = sys::FileView::Open(fd, at, n);
    if (!view) return take_back();
    for (size_t done = 0; done < n;) {
      size_t m = std::min(kCopyBlock, n - done);
      const uint8_t* p = view->data() + done;
      crc = Crc32(crc, p, m);
      if (view->cut_short()) return take_back();
      if (int err = WriteAll(fd_, p, m)) {
        if (err == EFAULT) return take_back();  // the file lost those bytes meanwhile
        throw WriteError{err};
      }
      offset_ += m;
      uint64_t from = at + done, to = from + m;
      if (progress_ && progress_every_ && to / progress_every_ != from / progress_every_)
        progress_();
      reported = to;
      done += m;
    }
    if (view->cut_short()) return take_back();
    at += n;
  }
  struct stat after;
  bool same = ::fstat(fd, &after) == 0 && after.st_size == before.st_size &&
              after.st_mtim.tv_sec == before.st_mtim.tv_sec &&
              after.st_mtim.tv_nsec == before.st_mtim.tv_nsec &&
              after.st_ctim.tv_sec == before.st_ctim.tv_sec &&
              after.st_ctim.tv_nsec == before.st_ctim.tv_nsec;
  return same || take_back();
#endif
}

void ZipWriter::AddPacked(const EntryMeta& meta, const PackedEntry& e, SpillFile& spill,
                          const std::string* password) {
  std::unique_ptr<Cipher> cipher = password ? std::make_unique<Cipher>(*password) : nullptr;
  uint32_t crc = e.crc;
  std::vector<uint8_t> block;
  if (!e.deflated) {
    // Stored converted text: its CRC was not needed so far.
    crc = 0;
    if (e.from == PackedEntry::From::kMemory) {
      crc = Crc32(0, e.memory.data(), e.memory.size());
    } else {
      block.resize(kCopyBlock);
      for (uint64_t at = 0; at < e.packed_size;) {
        size_t n = static_cast<size_t>(std::min<uint64_t>(block.size(), e.packed_size - at));
        if (spill.ReadAt(e.spill_offset + at, block.data(), n) != static_cast<int64_t>(n))
          throw WriteError{EIO};
        crc = Crc32(crc, block.data(), n);
        at += n;
      }
    }
  }
  Begin(meta, e.deflated ? 8 : 0, crc, e.size, e.packed_size, cipher != nullptr, cipher.get());
  if (e.from == PackedEntry::From::kMemory) {
    PutEncrypted(e.memory.data(), e.memory.size(), cipher.get());
    return;
  }
  block.resize(kCopyBlock);
  for (uint64_t at = 0; at < e.packed_size;) {
    size_t n = static_cast<size_t>(std::min<uint64_t>(block.size(), e.packed_size - at));
    if (spill.ReadAt(e.spill_offset + at, block.data(), n) != static_cast<int64_t>(n))
      throw WriteError{EIO};
    PutEncrypted(block.data(), n, cipher.get());
    at += n;
  }
}

void ZipWriter::BeginDeflated(const EntryMeta& meta, uint64_t size_hint) {
  // Line-end conversion can at most double a file, and Deflate grows what it
  // cannot shrink by well under a percent (which is then stored instead).
  open_zip64_ = size_hint >= 0x7F000000u;
  open_at_ = offset_ + buffer_.size();
  const uint64_t sizes = open_zip64_ ? k32 : 0;
  Begin(meta, 8, 0, sizes, sizes, false, nullptr);
}

void ZipWriter::AppendData(const uint8_t* data, size_t size) {
  Put(data, size);
}

// Overwrites bytes already written at archive offset `at`, in the buffer or
// in the file.
void ZipWriter::Patch(uint64_t at, const void* data, size_t size) {
  if (at >= offset_) {
    std::memcpy(buffer_.data() + (at - offset_), data, size);
  } else if (sys::WriteAt(fd_, data, size, at) != static_cast<int64_t>(size)) {
    throw WriteError{errno ? errno : EIO};
  }
}

void ZipWriter::EndDeflated(uint32_t crc, uint64_t size, uint64_t packed) {
  if (!open_zip64_ && (size >= k32 || packed >= k32)) throw WriteError{EOVERFLOW};
  Central& c = central_.back();
  c.crc = crc;
  c.size = size;
  c.packed = packed;
  uint8_t le[16];
  auto put = [&le](size_t at, uint64_t v, size_t n) {
    for (size_t i = 0; i < n; ++i) le[at + i] = static_cast<uint8_t>(v >> (8 * i));
  };
  put(0, crc, 4);
  Patch(open_at_ + 14, le, 4);
  if (open_zip64_) {
    put(0, size, 8);
    put(8, packed, 8);
    // After the fixed header, the name and the 9-byte time field: the
    // 64-bit field's tag and length, then the sizes.
    Patch(open_at_ + 30 + c.name.size() + 9 + 4, le, 16);
  } else {
    put(0, packed, 4);
    put(4, size, 4);
    Patch(open_at_ + 18, le, 8);
  }
}

void ZipWriter::TakeBackEntry() {
  central_.pop_back();
  if (open_at_ >= offset_) {
    buffer_.resize(static_cast<size_t>(open_at_ - offset_));
    return;
  }
  buffer_.clear();
  if (::lseek(fd_, static_cast<off_t>(open_at_), SEEK_SET) < 0 || sys::Truncate(fd_, open_at_) != 0)
    throw WriteError{errno};
  offset_ = open_at_;
}

void ZipWriter::Commit() {
  uint64_t cd_start = offset_ + buffer_.size();
  for (const Central& c : central_) {
    bool big_size = c.size >= k32 || c.local64, big_packed = c.packed >= k32 || c.local64;
    bool big_offset = c.offset >= k32;
    uint16_t zip64_len = static_cast<uint16_t>(8 * (big_size + big_packed + big_offset));
    Le<uint32_t>(0x02014b50);
    Le<uint16_t>((3 << 8) | 63);  // made by: Unix, format 6.3
    Le<uint16_t>(zip64_len ? 45 : 20);
    Le<uint16_t>(c.flags);
    Le<uint16_t>(c.method);
    Le<uint16_t>(c.dos_time);
    Le<uint16_t>(c.dos_date);
    Le<uint32_t>(c.crc);
    Le<uint32_t>(big_packed ? k32 : static_cast<uint32_t>(c.packed));
    Le<uint32_t>(big_size ? k32 : static_cast<uint32_t>(c.size));
    Le<uint16_t>(static_cast<uint16_t>(c.name.size()));
    Le<uint16_t>(static_cast<uint16_t>(9 + (zip64_len ? 4 + zip64_len : 0)));
    Le<uint16_t>(0);  // comment
    Le<uint16_t>(0);  // disk
    Le<uint16_t>(0);  // internal attributes
    Le<uint32_t>(c.external);
    Le<uint32_t>(big_offset ? k32 : static_cast<uint32_t>(c.offset));
    buffer_.insert(buffer_.end(), c.name.begin(), c.name.end());
    Le<uint16_t>(0x5455);
    Le<uint16_t>(5);
    Le<uint8_t>(1);
    Le<uint32_t>(c.unix_time);
    if (zip64_len) {
      Le<uint16_t>(0x0001);
      Le<uint16_t>(zip64_len);
      if (big_size) Le<uint64_t>(c.size);
      if (big_packed) Le<uint64_t>(c.packed);
      if (big_offset) Le<uint64_t>(c.offset);
    }
    if (buffer_.size() >= kFlushAt) Flush();
  }
  uint64_t cd_end = offset_ + buffer_.size();
  uint64_t cd_size = cd_end - cd_start, count = central_.size();
  if (count >= 0xFFFF || cd_size >= k32 || cd_start >= k32) {
    Le<uint32_t>(0x06064b50);
    Le<uint64_t>(44);
    Le<uint16_t>((3 << 8) | 63);
    Le<uint16_t>(45);
    Le<uint32_t>(0);
    Le<uint32_t>(0);
    Le<uint64_t>(count);
    Le<uint64_t>(count);
    Le<uint64_t>(cd_size);
    Le<uint64_t>(cd_start);
    Le<uint32_t>(0x07064b50);
    Le<uint32_t>(0);
    Le<uint64_t>(cd_end);
    Le<uint32_t>(1);
  }
  Le<uint32_t>(0x06054b50);
  Le<uint16_t>(0);
  Le<uint16_t>(0);
  Le<uint16_t>(static_cast<uint16_t>(std::min<uint64_t>(count, 0xFFFF)));
  Le<uint16_t>(static_cast<uint16_t>(std::min<uint64_t>(count, 0xFFFF)));
  Le<uint32_t>(static_cast<uint32_t>(std::min<uint64_t>(cd_size, k32)));
  Le<uint32_t>(static_cast<uint32_t>(std::min<uint64_t>(cd_start, k32)));
  Le<uint16_t>(0);
  Flush();
  file_.Place();
}

}  // namespace nelvik::archiver
