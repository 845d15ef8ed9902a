// The MIME module's own streams: an attachment's content as base64 lines,
// encoded a large block at a time straight from its file, and the outbox file
// written through one large buffer. GMime's own file streams read and write
// 4 KiB at a time with a seek before each read, and its encoder goes a byte at
// a time: on a message of tens of megabytes that was most of a send's time on
// the client's thread.
// clang-format off
// Before GLib's headers, whose TRUE and FALSE macros would clash.
#include "simhost/client.h"
// clang-format on
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <string>

#include "simhost/mime_gmime.h"

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace nelvik::simhost {
namespace {

constexpr size_t kLineBytes = 57;  // 76 characters of base64 a line
constexpr size_t kLineChars = 76;
// Whole lines, so that only the last block ends a line early.
constexpr size_t kBlockLines = 16384;  // 912 KiB read at a time
constexpr size_t kBlockBytes = kLineBytes * kBlockLines;

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Two characters for each 12 bits: three bytes take two look-ups.
struct PairTable {
  char pairs[4096][2];
  PairTable() {
    for (int i = 0; i < 4096; ++i) {
      pairs[i][0] = kAlphabet[i >> 6];
      pairs[i][1] = kAlphabet[i & 63];
    }
  }
};

const PairTable& Pairs() {
  static const PairTable table;
  return table;
}

// One line: 57 bytes (or fewer, the last) as 76 characters and its end.
char* ScalarLine(const unsigned char* in, size_t line, char* o, bool crlf) {
  const auto& pairs = Pairs().pairs;
  size_t whole = line / 3 * 3;
  for (size_t i = 0; i < whole; i += 3) {
    unsigned v = unsigned(in[i]) << 16 | unsigned(in[i + 1]) << 8 | in[i + 2];
    std::memcpy(o, pairs[v >> 12], 2);
    std::memcpy(o + 2, pairs[v & 0xfff], 2);
    o += 4;
  }
  if (size_t rest = line - whole) {
    unsigned v = unsigned(in[whole]) << 16 | (rest == 2 ? unsigned(in[whole + 1]) << 8 : 0u);
    o[0] = kAlphabet[v >> 18];
    o[1] = kAlphabet[(v >> 12) & 63];
    o[2] = rest == 2 ? kAlphabet[(v >> 6) & 63] : '=';
    o[3] = '=';
    o += 4;
  }
  if (crlf) *o++ = '\r';
  *o++ = '\n';
  return o;
}

#if defined(__x86_64__)
// 24 bytes at `in` as 32 characters at `out`, with AVX2 (W. Mula's and D.
// Lemire's way): the 32 bytes from in - 4 are loaded, so that each 128-bit
// half holds 12 of them, each 3 bytes spread over 4 and cut into their four
// 6-bit values by two multiplies, which a table of offsets by range turns
// into characters. Reads the 4 bytes before `in`.
__attribute__((target("avx2"))) inline void Encode24(const unsigned char* in, char* out) {
  __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(in - 4));
  v = _mm256_shuffle_epi8(v, _mm256_set_epi8(10, 11, 9, 10, 7, 8, 6, 7, 4, 5, 3, 4, 1, 2, 0, 1, 14,
                                             15, 13, 14, 11, 12, 10, 11, 8, 9, 7, 8, 5, 6, 4, 5));
  __m256i hi = _mm256_mulhi_epu16(_mm256_and_si256(v, _mm256_set1_epi32(0x0fc0fc00)),
                                  _mm256_set1_epi32(0x04000040));
  __m256i lo = _mm256_mullo_epi16(_mm256_and_si256(v, _mm256_set1_epi32(0x003f03f0)),
                                  _mm256_set1_epi32(0x01000010));
  __m256i sixes = _mm256_or_si256(hi, lo);
  // 0 for 26-51, 1-12 for 52-63, 13 for 0-25: the offset's place in the table.
  __m256i at = _mm256_subs_epu8(sixes, _mm256_set1_epi8(51));
  at = _mm256_or_si256(
      at, _mm256_and_si256(_mm256_cmpgt_epi8(_mm256_set1_epi8(26), sixes), _mm256_set1_epi8(13)));
  const __m256i offsets =
      _mm256_setr_epi8('a' - 26, '0' - 52, '0' - 52, '0' - 52, '0' - 52, '0' - 52, '0' - 52,
                       '0' - 52, '0' - 52, '0' - 52, '0' - 52, '+' - 62, '/' - 63, 'A', 0, 0,
                       'a' - 26, '0' - 52, '0' - 52, '0' - 52, '0' - 52, '0' - 52, '0' - 52,
                       '0' - 52, '0' - 52, '0' - 52, '0' - 52, '+' - 62, '/' - 63, 'A', 0, 0);
  __m256i chars = _mm256_add_epi8(_mm256_shuffle_epi8(offsets, at), sixes);
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(out), chars);
}

// `lines` whole lines; each reads 4 bytes before it and 4 after it.
__attribute__((target("avx2"))) char* Avx2Lines(const unsigned char* in, size_t lines, char* o,
                                                bool crlf) {
  for (; lines > 0; --lines, in += kLineBytes) {
    // Bytes 0-23, 24-47 and 33-56: the last two meet over 15 bytes, which
    // both write as the same characters.
    Encode24(in, o);
    Encode24(in + 24, o + 32);
    Encode24(in + 33, o + 44);
    o += kLineChars;
    if (crlf) *o++ = '\r';
    *o++ = '\n';
  }
  return o;
}

bool HasAvx2() {
  static const bool has = __builtin_cpu_supports("avx2");
  return has;
}
#endif

}  // namespace

size_t Base64Lines(const unsigned char* in, size_t n, char* out, bool crlf) {
  char* o = out;
#if defined(__x86_64__)
  // The first and the last whole line go the plain way, so that no load
  // reaches outside the bytes given.
  size_t whole = n / kLineBytes;
  if (whole > 2 && HasAvx2()) {
    o = ScalarLine(in, kLineBytes, o, crlf);
    o = Avx2Lines(in + kLineBytes, whole - 2, o, crlf);
    in += (whole - 1) * kLineBytes;
    n -= (whole - 1) * kLineBytes;
  }
#endif
  while (n > 0) {
    size_t line = std::min(n, kLineBytes);
    o = ScalarLine(in, line, o, crlf);
    in += line;
    n -= line;
  }
  return static_cast<size_t>(o - out);
}

namespace {

// ---- The outbox file through one large buffer ------------------------------

struct FdSink {
  static constexpr size_t kBuffer = 1 << 20;
  int fd = -1;  // not owned
  std::unique_ptr<char[]> buffer{new char[kBuffer]};
  size_t used = 0;
  int64_t written = 0;
  std::string failure;  // see SinkFailure

  // The attachments' blocks, read and encoded, made at the first and kept for
  // the message's others: fresh ones for each would be faulted in anew.
  std::unique_ptr<unsigned char[]> raw;
  std::unique_ptr<char[]> encoded;

  int64_t out = 0;  // bytes handed to the file

  bool WriteOut(const char* data, size_t size) {
    int64_t from = out;
    while (size > 0) {
      ssize_t n = ::write(fd, data, size);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        if (n == 0) errno = EIO;
        return false;
      }
      data += n;
      size -= static_cast<size_t>(n);
      out += n;
    }
    // The disk starts on it now, while the rest is encoded: the sync that
    // ends the delivery then has less to wait for. Only a hint.
    ::sync_file_range(fd, from, out - from, SYNC_FILE_RANGE_WRITE);
    return true;
  }

  int Flush() {
    if (used == 0) return 0;
    size_t n = used;
    used = 0;
    return WriteOut(buffer.get(), n) ? 0 : -1;
  }

  ssize_t Write(const char* data, size_t size) {
    if (used + size > kBuffer && Flush() != 0) return -1;
    if (size >= kBuffer) {
      if (!WriteOut(data, size)) return -1;
    } else {
      std::memcpy(buffer.get() + used, data, size);
      used += size;
    }
    written += static_cast<int64_t>(size);
    return static_cast<ssize_t>(size);
  }
};

// ---- An attachment's content as base64 lines ------------------------------

// Hands the base64 lines of `fd` (from where it is read), or else of
// `*held`, or else of `*bytes` to `sink`, a block at a time; see WriteBase64.
int EncodeBlocks(int fd, const HeldFile* held, const std::string* bytes, bool crlf,
                 bool last_line_end, FdSink* sink) {
  if (!bytes || fd >= 0 || held) bytes = nullptr;
  if (!sink->raw) sink->raw.reset(new unsigned char[kBlockBytes]);
  if (!sink->encoded) sink->encoded.reset(new char[kBlockLines * (kLineChars + 2)]);
  unsigned char* raw = sink->raw.get();
  char* encoded = sink->encoded.get();
  std::unique_ptr<HeldReader> reader(held && fd < 0 ? new HeldReader(*held) : nullptr);
  const size_t line_end = crlf ? 2 : 1;
  bool held_back = false;  // the last line end written so far is still to come
  for (uint64_t offset = 0;;) {
    const unsigned char* block = raw;
    size_t n = 0;
    if (bytes) {
      n = static_cast<size_t>(std::min<uint64_t>(kBlockBytes, bytes->size() - offset));
      block = reinterpret_cast<const unsigned char*>(bytes->data()) + offset;
    } else {
      while (n < kBlockBytes) {
        ssize_t r = reader ? reader->Next(reinterpret_cast<char*>(raw) + n, kBlockBytes - n)
                           : ::read(fd, raw + n, kBlockBytes - n);
        if (r < 0 && errno == EINTR && !reader) continue;
        // A held file is checked as its end is read (Next gives 0 only then).
        if (r == HeldReader::kChanged && reader) {
          // The lines written so far are not the attachment's: the message
          // fails, and its writer removes what it wrote.
          sink->failure = ChangedText(*held);
          errno = EIO;
          return -1;
        }
        if (r < 0) return -1;
        if (r == 0) break;
        n += static_cast<size_t>(r);
      }
    }
    offset += n;
    if (n > 0) {
      if (held_back && sink->Write(crlf ? "\r\n" : "\n", line_end) < 0) return -1;
      size_t chars = Base64Lines(block, n, encoded, crlf);
      if (sink->Write(encoded, chars - line_end) < 0) return -1;
      held_back = true;
    }
    if (n < kBlockBytes) break;
  }
  if (held_back && last_line_end && sink->Write(crlf ? "\r\n" : "\n", line_end) < 0) return -1;
  return 0;
}

// GMime writes a part's content by reading it through a newline filter that
// looks at every byte; these lines are in the message's newline form
// already. So the first read writes all of them straight into the outbox
// file's stream and reads as the end.
struct Base64Source {
  int fd = -1;                         // owned; or
  const HeldFile* held = nullptr;      // a held file, outliving the stream; or
  const std::string* bytes = nullptr;  // content held in memory, outliving the stream
  bool crlf = true;
  GMimeStream* sink_stream = nullptr;  // a reference held
  FdSink* sink = nullptr;              // its state
  bool done = false;                   // every byte written

  ~Base64Source() {
    if (fd >= 0) ::close(fd);
    if (sink_stream) g_object_unref(sink_stream);
  }

  // -1 (errno set) when the file cannot be read or the sink written.
  ssize_t Read() {
    if (!done && EncodeBlocks(fd, held, bytes, crlf, true, sink) < 0) return -1;
    done = true;
    return 0;
  }

  int Reset() {
    if (fd >= 0 && ::lseek(fd, 0, SEEK_SET) < 0) return -1;
    done = false;
    return 0;
  }
};

}  // namespace
}  // namespace nelvik::simhost

// GObject types of their own, each holding the C++ state above.
extern "C" {

typedef struct {
  GMimeStream parent;
  nelvik::simhost::Base64Source* source;
} NelvikBase64Stream;
typedef struct {
  GMimeStreamClass parent_class;
} NelvikBase64StreamClass;

typedef struct {
  GMimeStream parent;
  nelvik::simhost::FdSink* sink;
} NelvikSinkStream;
typedef struct {
  GMimeStreamClass parent_class;
} NelvikSinkStreamClass;

G_DEFINE_TYPE(NelvikBase64Stream, nelvik_base64_stream, GMIME_TYPE_STREAM)
G_DEFINE_TYPE(NelvikSinkStream, nelvik_sink_stream, GMIME_TYPE_STREAM)
}

namespace {

using nelvik::simhost::Base64Source;
using nelvik::simhost::FdSink;

Base64Source* SourceOf(GMimeStream* s) {
  return reinterpret_cast<NelvikBase64Stream*>(s)->source;
}
FdSink* SinkOf(GMimeStream* s) {
  return reinterpret_cast<NelvikSinkStream*>(s)->sink;
}

ssize_t NoWrite(GMimeStream*, const char*, size_t) {
  errno = EBADF;
  return -1;
}
ssize_t NoRead(GMimeStream*, char*, size_t) {
  errno = EBADF;
  return -1;
}
int Nothing(GMimeStream*) {
  return 0;
}
gint64 NoSeek(GMimeStream*, gint64, GMimeSeekWhence) {
  errno = ESPIPE;
  return -1;
}
gint64 NoLength(GMimeStream*) {
  return -1;
}
GMimeStream* NoSubstream(GMimeStream*, gint64, gint64) {
  return nullptr;
}

void SetCommon(GMimeStreamClass* c) {
  c->flush = Nothing;
  c->close = Nothing;
  c->seek = NoSeek;
  c->length = NoLength;
  c->substream = NoSubstream;
}

}  // namespace

extern "C" {

static void nelvik_base64_stream_finalize(GObject* object) {
  delete reinterpret_cast<NelvikBase64Stream*>(object)->source;
  G_OBJECT_CLASS(nelvik_base64_stream_parent_class)->finalize(object);
}

static void nelvik_base64_stream_class_init(NelvikBase64StreamClass* klass) {
  G_OBJECT_CLASS(klass)->finalize = nelvik_base64_stream_finalize;
  GMimeStreamClass* c = GMIME_STREAM_CLASS(klass);
  SetCommon(c);
  c->read = [](GMimeStream* s, char*, size_t) { return SourceOf(s)->Read(); };
  c->write = NoWrite;
  c->eos = [](GMimeStream* s) -> gboolean { return SourceOf(s)->done; };
  c->reset = [](GMimeStream* s) { return SourceOf(s)->Reset(); };
  c->tell = [](GMimeStream* s) -> gint64 { return s->position; };
}

static void nelvik_base64_stream_init(NelvikBase64Stream* self) {
  self->source = new nelvik::simhost::Base64Source;
}

static void nelvik_sink_stream_finalize(GObject* object) {
  delete reinterpret_cast<NelvikSinkStream*>(object)->sink;
  G_OBJECT_CLASS(nelvik_sink_stream_parent_class)->finalize(object);
}

static void nelvik_sink_stream_class_init(NelvikSinkStreamClass* klass) {
  G_OBJECT_CLASS(klass)->finalize = nelvik_sink_stream_finalize;
  GMimeStreamClass* c = GMIME_STREAM_CLASS(klass);
  SetCommon(c);
  c->read = NoRead;
  c->write = [](GMimeStream* s, const char* buf, size_t len) { return SinkOf(s)->Write(buf, len); };
  c->flush = [](GMimeStream* s) { return SinkOf(s)->Flush(); };
  c->close = [](GMimeStream* s) { return SinkOf(s)->Flush(); };
  c->eos = [](GMimeStream*) -> gboolean { return FALSE; };
  c->reset = [](GMimeStream*) {
    errno = ESPIPE;
    return -1;
  };
  c->tell = [](GMimeStream* s) -> gint64 { return SinkOf(s)->written; };
}

static void nelvik_sink_stream_init(NelvikSinkStream* self) {
  self->sink = new nelvik::simhost::FdSink;
}
}

namespace nelvik::simhost {

GPtr<GMimeStream> Base64Stream(int fd, const HeldFile* held, const std::string* bytes, bool crlf,
                               GMimeStream* sink) {
  auto* s =
      static_cast<NelvikBase64Stream*>(g_object_new(nelvik_base64_stream_get_type(), nullptr));
  s->source->fd = fd;
  s->source->held = fd < 0 ? held : nullptr;
  s->source->bytes = fd < 0 && !held ? bytes : nullptr;
  s->source->crlf = crlf;
  s->source->sink_stream = GMIME_STREAM(g_object_ref(sink));
  s->source->sink = SinkOf(sink);
  g_mime_stream_construct(GMIME_STREAM(s), 0, -1);
  return GPtr<GMimeStream>(GMIME_STREAM(s));
}

int WriteBase64(int fd, const HeldFile* held, const std::string* bytes, bool crlf,
                bool last_line_end, GMimeStream* sink) {
  return EncodeBlocks(fd, held, bytes, crlf, last_line_end, SinkOf(sink));
}

std::string SinkFailure(GMimeStream* sink) {
  return SinkOf(sink)->failure;
}

GPtr<GMimeStream> SinkStream(int fd) {
  auto* s = static_cast<NelvikSinkStream*>(g_object_new(nelvik_sink_stream_get_type(), nullptr));
  s->sink->fd = fd;
  g_mime_stream_construct(GMIME_STREAM(s), 0, -1);
  return GPtr<GMimeStream>(GMIME_STREAM(s));
}

}  // namespace nelvik::simhost
