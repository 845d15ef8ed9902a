// The per-user stored toolbar layout: the buttons of every compose window's
// "Standard" toolbar, kept in a small text file in the profile folder.
//
// File format (UTF-8, one record a line): a first line "nelvik-toolbar 1",
// then "button" followed by key=value fields, values percent-escaped (any
// byte that is not a printable ASCII character other than '%', '=' and
// blank is written %XX). Unknown keys are skipped, so later versions can add
// fields. A missing file means the built-in layout; a file that cannot be
// read as a layout is set aside as "<file>.bad" and the built-in layout is
// used, so a damaged file never stops a window from opening.
//
// Every change is written at once and atomically (temporary file, then
// rename): a client that stops at any moment leaves the old or the new
// layout, never a mix. A change that leaves the layout as the file holds it
// (a property set to the value it has) writes nothing. When the file cannot be written (a read-only
// profile folder, a full disk) the change is kept in memory all the same, so the windows of this
// run show it; the first such failure is handed to the warning callback, later ones are not, and
// each later change tries the file again (writing the whole layout kept in memory).
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "host/host.h"
#include "host/picture.h"

namespace nelvik::simhost {

// Built-in control ids of the "Standard" toolbar (a custom button has id 1).
inline constexpr win::LONG kSendControlId = 2617;
inline constexpr win::LONG kSaveControlId = 3;
inline constexpr win::LONG kPrintControlId = 4;
inline constexpr win::LONG kInsertFileControlId = 1079;
inline constexpr win::LONG kCustomControlId = 1;

struct StoredButton {
  uint64_t uid = 0;  // unique within the layout, never reused
  win::LONG id = kCustomControlId;
  Text caption;
  Text tag;
  Text tooltip;
  win::LONG style = 0;
  win::LONG state = host::msoButtonUp;
  bool begin_group = false;
  bool visible = true;
  // Whether a picture / mask was set. The pictures themselves are kept for
  // this run only (the client's own copies).
  bool has_picture = false;
  bool has_mask = false;
  win::ComPtr<host::IPictureDisp> picture;
  win::ComPtr<host::IPictureDisp> mask;
};

class ToolbarLayout {
 public:
  // Reads `path` (POSIX) or starts from the built-in layout. `warn` is told,
  // once, that changes cannot be saved and why.
  explicit ToolbarLayout(std::string path, std::function<void(const Text&)> warn = {});

  const std::string& path() const { return path_; }
  const std::vector<StoredButton>& buttons() const { return buttons_; }
  StoredButton* Find(uint64_t uid);

  // Inserts before the stored button `before_uid` (0: at the end), saves and
  // returns the new uid.
  uint64_t Insert(StoredButton button, uint64_t before_uid = 0);
  // Saves after the caller changed a button found with Find().
  void Changed();
  // Removes and saves; false when the uid is not (or no longer) stored.
  bool Remove(uint64_t uid);

  static std::vector<StoredButton> BuiltIn();

  // While one lives, changes are kept in memory and written once, together,
  // when the outermost one ends: the client holds one around each event it
  // raises, so an add-in's settings of a button in one event are one change.
  class Batch {
   public:
    explicit Batch(ToolbarLayout& layout) : layout_(layout) { ++layout_.batches_; }
    ~Batch() {
      if (--layout_.batches_ == 0 && layout_.pending_) layout_.Save();
    }
    Batch(const Batch&) = delete;
    Batch& operator=(const Batch&) = delete;

   private:
    ToolbarLayout& layout_;
  };

 private:
  void Load();
  std::string Serialize() const;
  void Save();

  std::string path_;
  std::function<void(const Text&)> warn_;
  std::vector<StoredButton> buttons_;
  uint64_t next_uid_ = 1;
  bool warned_ = false;
  int batches_ = 0;
  bool pending_ = false;  // a change waits for the batches to end
  std::string written_;   // what the file holds, as far as this run knows; empty: unknown
};

}  // namespace nelvik::simhost
