// Run-time errors: how every failure travels inside the system.
//
// An error is an exception carrying a number and a description, with the
// classic numbers below. It never crosses a COM vtable or the archiver's C
// boundary: see com.h (ComBoundary / ThrowIfFailed) for the conversion to and
// from HRESULTs.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>

#include "platform/text.h"

namespace nelvik {

inline constexpr int32_t kErrInvalidArgument = 5;    // Invalid procedure call or argument
inline constexpr int32_t kErrOverflow = 6;           // Overflow
inline constexpr int32_t kErrOutOfMemory = 7;        // Out of memory
inline constexpr int32_t kErrSubscript = 9;          // Subscript out of range
inline constexpr int32_t kErrTypeMismatch = 13;      // Type mismatch
inline constexpr int32_t kErrLibraryNotLoaded = 48;  // Error in loading DLL
inline constexpr int32_t kErrBadFileName = 52;       // Bad file name or number
inline constexpr int32_t kErrFileNotFound = 53;      // File not found
inline constexpr int32_t kErrPathFileAccess = 75;    // Path/File access error
inline constexpr int32_t kErrObjectRequired = 424;   // Object required
inline constexpr int32_t kErrMemberNotSupported = 438;  // Object doesn't support this property or method
inline constexpr int32_t kErrEntryPointMissing = 453;   // Can't find DLL entry point

// The standard description of an error number ("Subscript out of range", ...).
Text DefaultDescription(int32_t number);

class RuntimeError : public std::runtime_error {
 public:
  RuntimeError(int32_t number, Text description);
  explicit RuntimeError(int32_t number) : RuntimeError(number, DefaultDescription(number)) {}

  int32_t number() const noexcept { return number_; }
  const Text& description() const noexcept { return description_; }

 private:
  int32_t number_;
  Text description_;
};

[[noreturn]] void Raise(int32_t number, Text description);
[[noreturn]] inline void Raise(int32_t number) { Raise(number, DefaultDescription(number)); }

// The error that the current exception stands for: a RuntimeError as it is,
// bad_alloc as error 7, anything else as error 5 with its what(). Call only
// inside a catch block.
RuntimeError CurrentError() noexcept;

// "Errors ignored step by step": runs one step; an error it raises is dropped
// and the caller goes on with its next step. Returns false when the step
// failed, which is how a caller reads "did this step raise?".
template <class Step>
bool IgnoreErrors(Step&& step) noexcept {
  try {
    step();
    return true;
  } catch (...) {
    return false;
  }
}

}  // namespace nelvik
