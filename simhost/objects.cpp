/*
 * Makes the files of a client's attachment store, keeps its list of live objects in step with
 * their lifetimes, and turns errors into event errors.
 */
#include "simhost/objects.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/files.h"
#include "simhost/object_helpers.h"

namespace nelvik::simhost::detail {

using win::ComPtr;
using win::LONG;
using win::MakeCom;

// ---- The attachment store -------------------------------------------------------

std::string Shared::NewStoreFile() {
  if (!store_) store_ = std::make_unique<HeldFolder>(UserTempFolder(), kStorePrefix);
  // The count rises before the open, so a failed open still uses up its number.
  std::string path = store_->path() + std::to_string(++store_count_);
  // O_EXCL makes a name already present an error instead of opening that file.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0)
    Raise(kErrPathFileAccess, u"Cannot make a file in the client's attachment store '" +
                                  FromUtf8(store_->path()) + u"': " +
                                  FromUtf8(std::strerror(errno)));
  ::close(fd);
  return path;
}

// False until the first store file is made; compares path text only.
bool Shared::InStore(const std::string& posix_path) const {
  return store_ && posix_path.starts_with(store_->path());
}

void NoMember() {
  Raise(kErrMemberNotSupported);
}

// ---- Tracked / Args ---------------------------------------------------------

Tracked::Tracked(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {
  if (shared_) shared_->live.push_back(this);
}

Tracked::~Tracked() {
  // The list holds plain pointers; erasing shifts later entries, which matters to loops that may
  // release objects.
  if (shared_) std::erase(shared_->live, this);
}

EventError CurrentEventError() noexcept {
  RuntimeError e = CurrentError();
  // An error numbered 0 goes out as 440.
  return EventError{e.number() ? e.number() : kErrObjectGone, e.description()};
}

EventError EventErrorFrom(HRESULT hr) noexcept {
  try {
    // Thrown only to be caught below, where CurrentEventError reads it as the current exception.
    win::ThrowHResult(hr);
  } catch (...) {
    return CurrentEventError();
  }
}

}  // namespace nelvik::simhost::detail
