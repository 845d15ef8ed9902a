#include "platform/msgbox.h"

#include <cstdio>

namespace win {
namespace {

class StderrPresenter : public MessageBoxPresenter {
 public:
  int Show(const std::string& text, const std::string& caption, UINT type) override {
    std::string t;
    for (char c : text)
      if (c != '\r') t += c;
    std::fprintf(stderr, "[%s] %s\n", caption.c_str(), t.c_str());
    UINT buttons = type & 0xF;
    return buttons == MB_YESNO ? IDYES : IDOK;
  }
};

MessageBoxPresenter* g_presenter = nullptr;

}  // namespace

MessageBoxPresenter& DefaultMessageBoxPresenter() {
  static StderrPresenter p;
  return p;
}

MessageBoxPresenter* SetMessageBoxPresenter(MessageBoxPresenter* presenter) {
  MessageBoxPresenter* old = g_presenter;
  g_presenter = presenter;
  return old;
}

int MessageBoxA(HWND, const char* text, const char* caption, UINT type) {
  MessageBoxPresenter& p = g_presenter ? *g_presenter : DefaultMessageBoxPresenter();
  return p.Show(text ? text : "", caption ? caption : "Error", type);
}

int RecordingMessageBoxes::Show(const std::string& text, const std::string& caption, UINT type) {
  boxes.push_back({nelvik::FromAnsi(text), nelvik::FromAnsi(caption), type});
  return IDOK;
}

}  // namespace win
