// Windows: the user's own classes key, HKEY_CURRENT_USER\Software\Classes,
// which Windows shows that user as part of HKEY_CLASSES_ROOT and which needs
// no administrator to write.
#pragma once

#include <string>

namespace nelvik::cli {

inline constexpr char kUserClassesKey[] = "Software\\Classes";

// For its lifetime, this process's HKEY_CLASSES_ROOT is the user's classes
// key (RegOverridePredefKey), so that a library's own registration, run in
// this process, writes and removes its keys there: the per-user form of the
// same registration. Not for use on two threads at once; ok() says whether
// the redirection holds, error() why not.
class UserClassesRoot {
 public:
  UserClassesRoot();
  ~UserClassesRoot();
  UserClassesRoot(const UserClassesRoot&) = delete;
  UserClassesRoot& operator=(const UserClassesRoot&) = delete;

  bool ok() const { return error_ == 0; }
  long error() const { return error_; }

 private:
  long error_;
};

}  // namespace nelvik::cli
