// Modal message boxes.
//
// By default a box is printed to standard error and answered at once (OK, or
// the first button), since no one may be at the terminal; tests install a
// recording presenter. Texts arrive in the ANSI code page, as on Windows.
#pragma once

#include <string>
#include <vector>

#include "platform/winbase.h"

namespace win {

inline constexpr UINT MB_OK = 0x0;
inline constexpr UINT MB_OKCANCEL = 0x1;
inline constexpr UINT MB_YESNO = 0x4;
inline constexpr UINT MB_ICONSTOP = 0x10;
inline constexpr UINT MB_ICONQUESTION = 0x20;
inline constexpr UINT MB_ICONEXCLAMATION = 0x30;
inline constexpr UINT MB_ICONINFORMATION = 0x40;
inline constexpr int IDOK = 1;
inline constexpr int IDCANCEL = 2;
inline constexpr int IDYES = 6;

int MessageBoxA(HWND owner, const char* text, const char* caption, UINT type);

class MessageBoxPresenter {
 public:
  virtual ~MessageBoxPresenter() = default;
  // Shows the box and returns the button the user chose.
  virtual int Show(const std::string& text, const std::string& caption, UINT type) = 0;
};
MessageBoxPresenter& DefaultMessageBoxPresenter();
// Installs `presenter` (null: the default) and returns the one it replaces.
MessageBoxPresenter* SetMessageBoxPresenter(MessageBoxPresenter* presenter);

// Records every box (texts converted to UTF-16) and answers OK; installs
// itself for its lifetime.
class RecordingMessageBoxes : public MessageBoxPresenter {
 public:
  struct Box {
    Text text;
    Text caption;
    UINT type;
  };
  RecordingMessageBoxes() { previous_ = SetMessageBoxPresenter(this); }
  ~RecordingMessageBoxes() override { SetMessageBoxPresenter(previous_); }
  RecordingMessageBoxes(const RecordingMessageBoxes&) = delete;
  RecordingMessageBoxes& operator=(const RecordingMessageBoxes&) = delete;

  int Show(const std::string& text, const std::string& caption, UINT type) override;
  std::vector<Box> boxes;

 private:
  MessageBoxPresenter* previous_;
};

}  // namespace win
