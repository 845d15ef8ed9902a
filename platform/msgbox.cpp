#include "platform/msgbox.h"

#include <cstdio>

#include "platform/files.h"
#include "platform/text.h"

#ifdef _WIN32
#include <windows.h>
#endif

namespace win {
namespace {

#ifdef _WIN32
// The system's own box (MessageBoxA itself goes straight to the system, with
// its owner window, while no presenter is installed).
class SystemPresenter : public MessageBoxPresenter {
 public:
  int Show(const std::string& text, const std::string& caption, UINT type) override {
    return ::MessageBoxA(nullptr, text.c_str(), caption.c_str(), type);
  }
};
using DefaultPresenter = SystemPresenter;
#else

class StderrPresenter : public MessageBoxPresenter {
 public:
  // The files a box names are shown as the user's POSIX paths.
  int Show(const std::string& text, const std::string& caption, UINT type) override {
    std::string t;
    for (char c : nelvik::ToAnsi(nelvik::PosixPathsIn(nelvik::FromAnsi(text))))
      if (c != '\r') t += c;
    std::fprintf(stderr, "[%s] %s\n", caption.c_str(), t.c_str());
    UINT buttons = type & 0xF;
    return buttons == MB_YESNO ? IDYES : IDOK;
  }
};

using DefaultPresenter = StderrPresenter;
#endif

MessageBoxPresenter* g_presenter = nullptr;

}  // namespace

MessageBoxPresenter& DefaultMessageBoxPresenter() {
  static DefaultPresenter p;
  return p;
}

MessageBoxPresenter* SetMessageBoxPresenter(MessageBoxPresenter* presenter) {
  MessageBoxPresenter* old = g_presenter;
  g_presenter = presenter;
  return old;
}

int MessageBoxA(HWND owner, const char* text, const char* caption, UINT type) {
#ifdef _WIN32
  if (!g_presenter) {
    // Straight to the system, owner and all.
    return ::MessageBoxA(static_cast<::HWND>(owner), text, caption ? caption : "Error", type);
  }
#endif
  MessageBoxPresenter& p = g_presenter ? *g_presenter : DefaultMessageBoxPresenter();
  return p.Show(text ? text : "", caption ? caption : "Error", type);
}

int RecordingMessageBoxes::Show(const std::string& text, const std::string& caption, UINT type) {
  boxes.push_back({nelvik::FromAnsi(text), nelvik::FromAnsi(caption), type});
  return IDOK;
}

}  // namespace win
