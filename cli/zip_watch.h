// Whether the add-in zipped what it should have, for the commands that send
// through the client (send, sendmail).
//
// The add-in's pass ends quietly when the workspace folder it picks already
// exists: it says so in a box of its own and the message goes out as it came.
// For the add-in inside a mail client that is the intended behaviour; for a
// command of this program it is no success, since what it reports must be
// what happened. A ZipWatch listens to the item's Send after the add-in
// (advised once the window is open, so after the add-in's own listener) and
// cancels a send that would leave with an attachment the add-in should have
// zipped still as it came, so nothing is delivered.
//
// Thread: the client's user-interface thread, like the client.
#pragma once

#include <string>
#include <vector>

#include "host/host.h"
#include "platform/com.h"
#include "platform/text.h"
#include "simhost/client.h"

namespace nelvik::cli {

class ZipWatch {
 public:
  // `window` is open with its attachments in place. Watches only when the
  // window shows the add-in's toggle on (the add-in then zips); the ignore
  // text is the add-in's stored setting.
  explicit ZipWatch(const simhost::Window& window);
  ~ZipWatch();
  ZipWatch(const ZipWatch&) = delete;
  ZipWatch& operator=(const ZipWatch&) = delete;

  bool watching() const { return cookie_ != 0; }
  // The bytes of the attachments the add-in is to zip; 0 when not watching.
  uint64_t bytes_to_zip() const { return bytes_to_zip_; }
  // After a cancelled send: why it was cancelled; empty when not by this watch.
  std::string reason() const;

 private:
  class Listener;
  win::ComPtr<host::_MailItem> item_;
  win::ComPtr<Listener> listener_;
  win::DWORD cookie_ = 0;
  uint64_t bytes_to_zip_ = 0;
};

}  // namespace nelvik::cli
