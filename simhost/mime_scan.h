// Where each part of a message lies in its bytes (inside libnelvik_mime.so
// only). What a part is (its type, name, encoding) is GMime's, read from the
// part's header; where it begins and ends is found here, from the boundaries
// of the multiparts, so that a message can be written back as the very bytes
// it came as with only the changed parts replaced. GMime writes a message
// from its objects, which keep neither the line ends of each part, nor the
// bytes between boundaries, nor header lines it cannot read.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace nelvik::simhost {

// The most bytes the header of the message or of one part may take: a
// larger one is refused (75) rather than read into memory. The relays mail
// goes through next keep less (Postfix 100 KB, exim 1 MB).
inline constexpr size_t kHeaderLimit = 1 << 20;
inline constexpr char kHeaderLimitText[] = "1 MiB";
// The longest boundary looked for (the standard allows 70 characters).
inline constexpr size_t kBoundaryLimit = 998;

inline constexpr uint64_t kNowhere = UINT64_MAX;

// One entity: the message, or a part of a multipart. Offsets are into the
// input file. A delimiter line ("--boundary") begins with the line end
// before it: a part's content ends there.
struct Entity {
  int parent = -1;            // the multipart it is a part of; -1: the message
  uint64_t open = 0;          // its delimiter line (the message: its first byte)
  uint64_t begin = 0;         // its header's first byte
  uint64_t separator = 0;     // the blank line ending its header (== body without one)
  uint64_t body = 0;          // its content's first byte
  uint64_t end = 0;           // where the line end before the next delimiter line begins,
                              // or the end of the input; never before begin
  uint64_t next = 0;          // the next delimiter line's first byte, or the end of the input
  uint64_t close = kNowhere;  // a multipart: its closing delimiter line's first byte

  // The content: [body, content_end()).
  uint64_t content_end() const { return end > body ? end : body; }
};

// What the reader makes of one entity's header (the bytes up to its blank
// line, that line left out): the boundary of a multipart to look for in its
// content, empty for anything else; or stop, to end the scan there.
struct HeaderVerdict {
  std::string boundary;
  bool stop = false;
};
using HeaderReader = std::function<HeaderVerdict(size_t entity, std::string_view header)>;

// Scans the file `fd` from `start` to its end (reading it in order), the
// message's header first. Each entity is added to `entities` (the message
// first, then in the order they begin) and its header handed to `read` as
// soon as it has been read. A line ending a part is a delimiter line of any
// multipart it is inside, the innermost first; only a content whose header
// `read` gave a boundary is looked into for parts. Raises 75 when a header is larger than
// kHeaderLimit, a boundary longer than kBoundaryLimit, or the file cannot be read.
void ScanEntities(int fd, uint64_t start, const HeaderReader& read, std::vector<Entity>* entities);

}  // namespace nelvik::simhost
