// The boundary scan of the MIME module: one pass over the input, a line at a
// time, whatever the depth of its multiparts or the length of its lines.
#include "simhost/mime_scan.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <deque>
#include <memory>
#include <string_view>
#include <unordered_map>

#include "platform/error.h"
#include "platform/text.h"

namespace nelvik::simhost {
namespace {

[[noreturn]] void Fail(const std::string& what) {
  Raise(kErrPathFileAccess, FromUtf8(what));
}

// A line of the input: where it lies, its length of line end (0 for a last
// line without one), and its first bytes (all of it when not longer than
// kHead), valid until the next line is read.
struct Line {
  uint64_t begin = 0, end = 0;
  size_t line_end = 0;
  std::string_view head;
  bool whole() const { return end - begin == head.size(); }
};

class LineReader {
 public:
  static constexpr size_t kBuffer = 1 << 20;
  static constexpr size_t kHead = 4096;  // longer lines are no delimiter lines

  LineReader(int fd, uint64_t start) : fd_(fd), offset_(start), buf_(new char[kBuffer]) {}

  uint64_t offset() const { return offset_ + at_; }

  // The next line; false at the end of the input. `keep`, when not null,
  // gets the whole line appended, and raises 75 past kHeaderLimit.
  bool Next(Line* line, std::string* keep) {
    if (at_ == len_) {
      offset_ += len_;
      at_ = len_ = 0;
      if (ReadMore() == 0) return false;
    }
    line->begin = offset_ + at_;
    head_.clear();
    bool spilled = false;  // the line's start has left the buffer
    char last = 0;         // then: the byte before the buffer's first
    size_t scanned = at_, stop;
    for (;;) {
      if (auto* nl = static_cast<char*>(std::memchr(buf_.get() + scanned, '\n', len_ - scanned))) {
        stop = static_cast<size_t>(nl - buf_.get()) + 1;
        break;
      }
      // No line end in the buffer: what is read of the line moves to the
      // front, or, when it fills the buffer, is set aside.
      if (at_ > 0) {
        std::memmove(buf_.get(), buf_.get() + at_, len_ - at_);
        offset_ += at_;
        len_ -= at_;
        at_ = 0;
      }
      if (len_ == kBuffer) {
        Spill(0, len_, keep);
        last = buf_[len_ - 1];
        spilled = true;
        offset_ += len_;
        len_ = 0;
      }
      scanned = len_;
      if (ReadMore() == 0) {
        stop = len_;  // a last line without a line end
        break;
      }
    }
    std::string_view rest(buf_.get() + at_, stop - at_);
    if (spilled) {
      Spill(at_, stop, keep);
      line->head = head_;
    } else {
      line->head = rest.substr(0, std::min(rest.size(), kHead));
      if (keep) Keep(rest, keep);
    }
    at_ = stop;
    line->end = offset_ + at_;
    char before = rest.size() >= 2 ? rest[rest.size() - 2] : spilled ? last : 0;
    line->line_end = rest.empty() || rest.back() != '\n' ? 0 : before == '\r' ? 2 : 1;
    return true;
  }

 private:
  // Reads more after what the buffer holds: the bytes read, 0 at the end.
  size_t ReadMore() {
    for (;;) {
      ssize_t n = ::read(fd_, buf_.get() + len_, kBuffer - len_);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) Fail(std::string("the message could not be read: ") + std::strerror(errno));
      len_ += static_cast<size_t>(n);
      return static_cast<size_t>(n);
    }
  }

  void Spill(size_t from, size_t to, std::string* keep) {
    std::string_view piece(buf_.get() + from, to - from);
    head_.append(piece.substr(0, std::min(piece.size(), kHead - std::min(kHead, head_.size()))));
    if (keep) Keep(piece, keep);
  }

  static void Keep(std::string_view piece, std::string* keep) {
    if (keep->size() + piece.size() > kHeaderLimit)
      Fail(std::string("a header of the message or of one of its parts is larger than ") +
           kHeaderLimitText + ", the most that is read");
    keep->append(piece);
  }

  int fd_;
  uint64_t offset_;  // where buf_[0] lies in the input
  std::unique_ptr<char[]> buf_;
  size_t at_ = 0, len_ = 0;
  std::string head_;
};

bool Blank(std::string_view head) {
  return head == "\n" || head == "\r\n";
}

// The boundary a delimiter line names ("--" and blanks at its end left out),
// and whether it closes ("--boundary--").
struct Delimiter {
  size_t level = 0;
  bool closing = false;
};

class Scanner {
 public:
  Scanner(const HeaderReader& read, std::vector<Entity>* entities)
      : read_(read), entities_(*entities) {}

  void Run(int fd, uint64_t start) {
    LineReader lines(fd, start);
    entities_.push_back(Entity{});
    Entity& top = entities_.back();
    top.open = top.begin = start;
    Line line;
    size_t previous_end = 0;  // the line end of the line before
    while (lines.Next(&line, in_header_ ? &header_ : nullptr)) {
      Delimiter d;
      if (!FindDelimiter(line, &d)) {
        if (in_header_ && Blank(line.head)) {
          header_.resize(header_.size() - line.head.size());
          if (!EndHeader(line.begin, line.end)) return;
        }
        previous_end = line.line_end;
        continue;
      }
      uint64_t at = line.begin - previous_end;  // the delimiter begins with that line end
      if (in_header_) {
        header_.resize(header_.size() - line.head.size());
        uint64_t body = std::max(at, entities_[current_].begin);
        if (!EndHeader(body, body)) return;
      }
      size_t owner = frames_[d.level].entity;
      EndEntities(owner, at, line.begin);
      while (frames_.size() > d.level + 1) PopFrame();
      if (d.closing) {
        entities_[owner].close = line.begin;
        PopFrame();
        current_ = owner;  // in its epilogue
      } else {
        Entity part;
        part.parent = static_cast<int>(owner);
        part.open = line.begin;
        part.begin = line.end;
        entities_.push_back(part);
        current_ = entities_.size() - 1;
        in_header_ = true;
      }
      previous_end = line.line_end;
    }
    uint64_t eof = lines.offset();
    if (in_header_ && !EndHeader(eof, eof)) return;
    EndEntities(kNone, eof, eof);
  }

 private:
  static constexpr size_t kNone = SIZE_MAX;

  struct Frame {
    size_t entity;
    std::string boundary;
  };

  bool FindDelimiter(const Line& line, Delimiter* d) const {
    if (frames_.empty() || !line.whole() || !line.head.starts_with("--")) return false;
    std::string_view name = line.head.substr(2);
    while (!name.empty() && (name.back() == '\n' || name.back() == '\r' || name.back() == ' ' ||
                             name.back() == '\t'))
      name.remove_suffix(1);
    auto level = [this](std::string_view b) -> size_t {
      auto it = open_.find(b);
      return it == open_.end() ? kNone : it->second.back();
    };
    size_t open = level(name);
    size_t close = name.ends_with("--") ? level(name.substr(0, name.size() - 2)) : kNone;
    if (open == kNone && close == kNone) return false;
    // Both (a boundary that itself ends in "--"): the innermost.
    d->closing = close != kNone && (open == kNone || close > open);
    d->level = d->closing ? close : open;
    return true;
  }

  // The header of the current entity has been read: its content begins.
  bool EndHeader(uint64_t separator, uint64_t body) {
    Entity& e = entities_[current_];
    e.separator = separator;
    e.body = body;
    in_header_ = false;
    HeaderVerdict verdict = read_(current_, header_);
    header_.clear();
    header_.shrink_to_fit();
    if (verdict.stop) return false;
    if (!verdict.boundary.empty()) {
      if (verdict.boundary.size() > kBoundaryLimit)
        Fail("a multipart boundary is longer than " + std::to_string(kBoundaryLimit) +
             " characters");
      frames_.push_back(Frame{current_, std::move(verdict.boundary)});
      open_[frames_.back().boundary].push_back(frames_.size() - 1);
    }
    return true;
  }

  // Ends the current entity and those it is inside, up to `owner` (not
  // itself), at the line end at `at` before a delimiter line at `next`.
  void EndEntities(size_t owner, uint64_t at, uint64_t next) {
    for (size_t i = current_; i != owner && i != kNone;) {
      Entity& e = entities_[i];
      e.end = std::max(at, e.begin);
      e.next = next;
      i = e.parent < 0 ? kNone : static_cast<size_t>(e.parent);
    }
  }

  void PopFrame() {
    auto it = open_.find(frames_.back().boundary);
    it->second.pop_back();
    if (it->second.empty()) open_.erase(it);
    frames_.pop_back();
  }

  const HeaderReader& read_;
  std::vector<Entity>& entities_;
  size_t current_ = 0;  // the innermost entity being read
  bool in_header_ = true;
  std::string header_;
  // The multiparts open, outermost first; a deque, whose elements stay
  // where they are, so that open_ can name their boundaries.
  std::deque<Frame> frames_;
  std::unordered_map<std::string_view, std::vector<size_t>> open_;  // boundary -> its frames
};

}  // namespace

void ScanEntities(int fd, uint64_t start, const HeaderReader& read, std::vector<Entity>* entities) {
  Scanner(read, entities).Run(fd, start);
}

}  // namespace nelvik::simhost
