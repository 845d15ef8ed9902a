// What the MIME module's writer and reader share (inside libnelvik_mime.so
// only; includes GMime).
#pragma once

#include <gmime/gmime.h>

#include <memory>
#include <string>

#include "platform/error.h"
#include "platform/text.h"
#include "simhost/client.h"
#include "simhost/held_file.h"

namespace nelvik::simhost {

void InitMime();  // once per process

struct GObjectUnref {
  void operator()(void* p) const {
    if (p) g_object_unref(p);
  }
};
template <class T>
using GPtr = std::unique_ptr<T, GObjectUnref>;

// Header values are written by hand for the name parameters: GMime encodes a
// parameter only when it holds bytes beyond ASCII, and would write a CR, LF or
// other control character as it is, breaking the header. Here every name that
// is not plain printable ASCII is encoded, RFC 2047 words in the type's name=
// (what older readers look at) and RFC 2231 continuations in the
// disposition's filename*= (what the standard says); each header line stays
// short. Values in GMime's raw form: a leading blank, folded with "\n ".
std::string TypeHeader(const std::string& type, const std::string& name);
std::string DispositionHeader(const std::string& name);
// Replaces the raw value of a header the object has (raises 75 otherwise).
void SetRawHeader(GMimeObject* object, const char* name, const std::string& raw);
// "zip" for a name ending in .zip (any case), else "octet-stream".
std::string ContentSubtype(const Text& name);
// A descriptor of the attachment's file, -1 when its content is in memory.
// Raises 75 when the file cannot be opened.
int OpenContent(const AttachmentData& a);
// A base64 application/zip (or octet-stream) attachment part with its name
// encoded as above; its content is read from its file (or the bytes it
// holds, which must outlive the part) and encoded a block at a time as the
// message is written, its lines ending in CRLF when `crlf`, and written
// straight into `sink` (a SinkStream, the one the message is written to)
// when the part is written. Raises 75 when the file cannot be opened.
GPtr<GMimePart> AttachmentPart(const AttachmentData& a, bool crlf, GMimeStream* sink);

// Encodes `n` bytes as base64 lines of 76 characters (the last one shorter
// when `n` is not a multiple of 57), each ended by CRLF or LF, into `out`,
// which holds ceil(n / 57) * 78 characters. Returns the characters written.
size_t Base64Lines(const unsigned char* in, size_t n, char* out, bool crlf);
// A stream of the content of `fd` (which it owns), or else of `*held`, or
// else of `*bytes`, as Base64Lines gives it, for a part's content: its first
// read writes all of it, a block at a time, into `sink` (a SinkStream, the
// one the message is being written to) and reads as the end, so the lines
// pass neither GMime's copy nor its newline filter, which looks at every
// byte. `held` and `bytes` must outlive the stream.
GPtr<GMimeStream> Base64Stream(int fd, const HeldFile* held, const std::string* bytes, bool crlf,
                               GMimeStream* sink);
// Writes the content of `fd` (not owned, read from where it is to its end),
// or else of `*held`, or else of `*bytes`, as Base64Lines gives it, into
// `sink` (a SinkStream) a block at a time; the last line without its line
// end unless `last_line_end`. -1 (errno set) when the content cannot be read
// or `sink` written; a held file that no longer holds what was attached
// fails too, and SinkFailure then says so.
int WriteBase64(int fd, const HeldFile* held, const std::string* bytes, bool crlf,
                bool last_line_end, GMimeStream* sink);
// Why writing to `sink` failed, when it was for something other than a
// system error (then errno tells); empty otherwise.
std::string SinkFailure(GMimeStream* sink);
// A stream that writes to `fd` (not owned, never closed or synced) through
// one buffer of 1 MiB.
GPtr<GMimeStream> SinkStream(int fd);

// Runs `f` for one of the module's C entries: 0 when it returns, otherwise
// the error's number with its description in *description. Never throws.
template <class F>
int32_t EntryBoundary(std::u16string* description, F&& f) noexcept {
  try {
    f();
    return 0;
  } catch (...) {
    RuntimeError e = CurrentError();
    try {
      *description = e.description();
    } catch (...) {
    }
    return e.number() != 0 ? e.number() : kErrInvalidArgument;
  }
}

}  // namespace nelvik::simhost
