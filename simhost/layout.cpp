/*
 * Keeps the list of toolbar buttons in memory and mirrors it to a text file. Construction loads
 * the file or falls back to the built-in buttons; after that Insert, Remove and Changed alter
 * memory first and end in Save. Save turns the whole list into text and compares it with written_,
 * the text the file is known to hold, so Serialize must give the same text for the same list.
 * While a Batch lives, Save only marks the change as pending, and the end of the outermost one
 * writes it.
 */
#include "simhost/layout.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>

#include "platform/error.h"

namespace nelvik::simhost {
namespace {

// Works byte by byte on UTF-8: "Insert &File" becomes "Insert%20&File", and the bytes C3 A9 become
// "%C3%A9". With no blank or '=' left in a value, Load can split a line at blanks and a field at
// its first '='. The loop variable is unsigned so that c >> 4 stays within kHex for bytes above
// 0x7F.
std::string Escape(const std::string& s) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    if (c > 0x20 && c < 0x7F && c != '%' && c != '=') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

// Undoes Escape, and takes lower-case hex digits too. On false, *out may hold the part decoded so
// far.
bool Unescape(const std::string& s, std::string* out) {
  out->clear();
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') {
      *out += s[i];
      continue;
    }
    // Both digits must be there: "%4" has size 2, and 0 + 2 >= 2 fails it, while "%41" passes.
    if (i + 2 >= s.size()) return false;
    auto hex = [](char c) {
      return c >= '0' && c <= '9'   ? c - '0'
             : c >= 'A' && c <= 'F' ? c - 'A' + 10
             : c >= 'a' && c <= 'f' ? c - 'a' + 10
                                    : -1;
    };
    int hi = hex(s[i + 1]), lo = hex(s[i + 2]);
    if (hi < 0 || lo < 0) return false;
    *out += static_cast<char>(hi * 16 + lo);
    i += 2;
  }
  return true;
}

// Takes a number only when it fills the whole string: "12x", an empty string and a value out of
// range all fail and leave *out as it was.
bool ParseLong(const std::string& s, long long* out) {
  if (s.empty()) return false;
  char* end = nullptr;
  // strtoll sets errno on overflow but does not clear it on success, so an older error would look
  // like one of its own.
  errno = 0;
  long long v = std::strtoll(s.c_str(), &end, 10);
  if (errno || *end) return false;
  *out = v;
  return true;
}

constexpr char kHeader[] = "nelvik-toolbar 1";

}  // namespace

ToolbarLayout::ToolbarLayout(std::string path, std::function<void(const Text&)> warn)
    : path_(std::move(path)), warn_(std::move(warn)) {
  Load();
}

// The uids are left at 0 here; Load numbers the buttons 1 to 4 when it uses this list.
std::vector<StoredButton> ToolbarLayout::BuiltIn() {
  auto make = [](win::LONG id, const char16_t* caption, bool group) {
    StoredButton b;
    b.id = id;
    b.caption = caption;
    b.tooltip = caption;
    b.style = host::msoButtonIconAndCaption;
    b.begin_group = group;
    return b;
  };
  return {make(kSendControlId, u"&Send", false), make(kSaveControlId, u"&Save", true),
          make(kPrintControlId, u"&Print", false),
          make(kInsertFileControlId, u"Insert &File...", true)};
}

// The pointer goes into buttons_, so it must not be used after an Insert or Remove, which can move
// the elements.
StoredButton* ToolbarLayout::Find(uint64_t uid) {
  for (auto& b : buttons_)
    if (b.uid == uid) return &b;
  return nullptr;
}

void ToolbarLayout::Load() {
  auto builtin = [this] {
    buttons_ = BuiltIn();
    next_uid_ = 1;
    for (auto& b : buttons_) b.uid = next_uid_++;
  };
  std::ifstream file(path_, std::ios::binary);
  if (!file) {
    // Nothing is written yet: written_ stays empty, so the first Save makes the file.
    builtin();
    return;
  }
  std::string raw((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  std::istringstream in(raw);
  std::vector<StoredButton> loaded;
  uint64_t max_uid = 0;
  bool ok = true;
  std::string line;
  if (!std::getline(in, line) || line != kHeader) ok = false;
  while (ok && std::getline(in, line)) {
    if (line.empty()) continue;
    std::istringstream fields(line);
    std::string word;
    fields >> word;
    if (word != "button") {
      ok = false;
      break;
    }
    StoredButton b;
    while (ok && fields >> word) {
      size_t eq = word.find('=');
      std::string key = word.substr(0, eq),
                  raw = eq == std::string::npos ? "" : word.substr(eq + 1), value;
      long long n = 0;
      // The value is decoded before the key is looked at, so a bad escape damages the file even
      // under an unknown key.
      if (eq == std::string::npos || !Unescape(raw, &value)) {
        ok = false;
      } else if (key == "caption") {
        b.caption = FromUtf8(value);
      } else if (key == "tag") {
        b.tag = FromUtf8(value);
      } else if (key == "tooltip") {
        b.tooltip = FromUtf8(value);
      } else if (key == "uid" || key == "id" || key == "style" || key == "state" ||
                 key == "begingroup" || key == "visible" || key == "picture" || key == "mask") {
        if (!ParseLong(value, &n)) {
          ok = false;
        } else if (key == "uid") {
          b.uid = static_cast<uint64_t>(n);
        } else if (key == "id") {
          b.id = static_cast<win::LONG>(n);
        } else if (key == "style") {
          b.style = static_cast<win::LONG>(n);
        } else if (key == "state") {
          b.state = static_cast<win::LONG>(n);
        } else if (key == "begingroup") {
          b.begin_group = n != 0;
        } else if (key == "visible") {
          b.visible = n != 0;
        } else if (key == "picture") {
          b.has_picture = n != 0;
        } else {
          b.has_mask = n != 0;
        }
      }
    }
    // A uid of 0 means the field was missing, and 0 also stands for "at the end" in Insert. Find
    // and Remove stop at the first match, so a repeated uid is refused as well.
    if (b.uid == 0) ok = false;
    for (auto& other : loaded)
      if (other.uid == b.uid) ok = false;
    if (b.uid > max_uid) max_uid = b.uid;
    loaded.push_back(std::move(b));
  }
  if (!ok || file.bad()) {
    // Set the damaged file aside so that it can be looked at; start afresh.
    std::rename(path_.c_str(), (path_ + ".bad").c_str());
    builtin();
    return;
  }
  buttons_ = std::move(loaded);
  // Uids 2, 5 and 3 give 6; a file with no buttons gives 1.
  next_uid_ = max_uid + 1;
  // A readable file can still differ from what Serialize gives, by a blank line or an unknown
  // field. Then written_ stays empty and the next Save rewrites the file.
  if (Serialize() == raw) written_ = std::move(raw);
}

std::string ToolbarLayout::Serialize() const {
  std::string text = std::string(kHeader) + "\n";
  for (auto& b : buttons_) {
    text += "button uid=" + std::to_string(b.uid) + " id=" + std::to_string(b.id) +
            " caption=" + Escape(ToUtf8(b.caption)) + " tag=" + Escape(ToUtf8(b.tag)) +
            " tooltip=" + Escape(ToUtf8(b.tooltip)) + " style=" + std::to_string(b.style) +
            " state=" + std::to_string(b.state) + " begingroup=" + (b.begin_group ? "-1" : "0") +
            " visible=" + (b.visible ? "-1" : "0") + " picture=" + (b.has_picture ? "-1" : "0") +
            " mask=" + (b.has_mask ? "-1" : "0") + "\n";
  }
  return text;
}

void ToolbarLayout::Save() {
  // Set again on each call, so the Save that ends the outermost Batch also clears it.
  pending_ = batches_ > 0;
  if (pending_) return;
  // A change that leaves the layout as the file has it (a property set to
  // the value it has) writes nothing.
  std::string text = Serialize();
  if (text == written_) return;
  // From here until the rename succeeds the file's content is not taken as known, so after a
  // failure the next Save tries again even with the same text.
  written_.clear();
  // The temporary file lies beside the real one, so the rename stays within one folder; the
  // process id keeps two processes from sharing it.
  std::string tmp = path_ + ".tmp" + std::to_string(::getpid());
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  bool ok = fd >= 0;
  // write may take only part of the text, so done moves on by what it took.
  for (size_t done = 0; ok && done < text.size();) {
    ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    ok = n > 0;
    if (ok) done += static_cast<size_t>(n);
  }
  if (fd >= 0) {
    // Synced before the rename, so the final name is not given to data still unwritten. The calls
    // stand before "&& ok" so that the file is closed even after a failed write.
    ok = ::fsync(fd) == 0 && ok;
    ok = ::close(fd) == 0 && ok;
  }
#ifdef _WIN32
  // The C run time's rename does not replace: the old layout goes first (a
  // crash in between loses the stored layout, which only the test client
  // built for Windows risks).
  if (ok) std::remove(path_.c_str());
#endif
  if (ok) ok = std::rename(tmp.c_str(), path_.c_str()) == 0;
  if (ok) {
    written_ = std::move(text);
    return;
  }
  int err = errno;
  if (fd >= 0) ::unlink(tmp.c_str());
  if (warned_ || !warn_) return;
  // Set before the callback runs, so a Save made from inside it does not warn again.
  warned_ = true;
  IgnoreErrors([&] {
    warn_(u"Cannot save the toolbar layout '" + FromUtf8(path_) + u"': " +
          FromUtf8(std::strerror(err)));
  });
}

// The caller's uid is overwritten, and an unknown before_uid puts the button at the end. With uids
// 1 to 4 stored, inserting before 3 gives the order 1, 2, 5, 3, 4 and returns 5.
uint64_t ToolbarLayout::Insert(StoredButton button, uint64_t before_uid) {
  button.uid = next_uid_;
  auto pos = buttons_.end();
  for (auto it = buttons_.begin(); before_uid && it != buttons_.end(); ++it)
    if (it->uid == before_uid) {
      pos = it;
      break;
    }
  buttons_.insert(pos, std::move(button));
  Save();
  return next_uid_++;
}

// Writing through Find's pointer does not save by itself; without this call the change waits in
// memory for the next Save.
void ToolbarLayout::Changed() {
  Save();
}

bool ToolbarLayout::Remove(uint64_t uid) {
  for (auto it = buttons_.begin(); it != buttons_.end(); ++it)
    if (it->uid == uid) {
      // erase makes the iterator invalid, so the loop must be left here.
      buttons_.erase(it);
      Save();
      return true;
    }
  return false;
}

}  // namespace nelvik::simhost
