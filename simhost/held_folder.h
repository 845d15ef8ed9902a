// A working folder of this process's own in the temporary folder, and the
// removal of those that killed processes left.
//
// The folder holds a file ".held" that its owner keeps locked
// (HoldWhileOpen) for the folder's life. It is made under a hidden name and
// renamed to its final name only once the lock is held, so a folder under
// its final name whose ".held" no live process holds belongs to no one, at
// any age. It is removed in an order that keeps this true when the remover
// is killed at any point: everything but ".held" first, then ".held", then
// the folder, which is empty by then. What a killed remover leaves is
// therefore a folder with a ".held" no one holds, or an empty folder; both
// go at the next look.
#pragma once

#include <memory>
#include <string>

#include "platform/cleanup.h"

namespace nelvik::simhost {

class HeldFolder {
 public:
  // Makes <parent><prefix><random>/ (parent a POSIX folder ending with "/"),
  // mode 0700, after removing the abandoned ones of that prefix. Raises 75
  // when it cannot.
  HeldFolder(const std::string& parent, const std::string& prefix);
  // Removes the folder and everything in it (also at SIGINT/SIGTERM).
  ~HeldFolder();
  HeldFolder(const HeldFolder&) = delete;
  HeldFolder& operator=(const HeldFolder&) = delete;
  const std::string& path() const { return path_; }  // ends with "/"

 private:
  std::string path_;
  int held_ = -1;
  std::unique_ptr<TerminationCleanup> cleanup_;
};

// Removes every <parent><prefix>* folder of this user that is not a link and
// whose ".held" no live process holds, or that is empty; and the hidden
// .<parent><prefix>* ones a process killed while making them left, once
// they are a minute old. A folder with files but no ".held" is not one of
// these and stays. Never raises.
void RemoveAbandonedFolders(const std::string& parent, const std::string& prefix) noexcept;

}  // namespace nelvik::simhost
