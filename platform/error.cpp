/*
 * Gives numbered run-time errors a text and an exception type, and folds other C++ exceptions back
 * into that type. Raise throws a RuntimeError; at a boundary, a catch block calls CurrentError to
 * get one back, whatever was thrown.
 */
#include "platform/error.h"

#include <new>

namespace nelvik {

Text DefaultDescription(int32_t number) {
  switch (number) {
    case kErrInvalidArgument: return u"Invalid procedure call or argument";
    case kErrOverflow: return u"Overflow";
    case kErrOutOfMemory: return u"Out of memory";
    case kErrSubscript: return u"Subscript out of range";
    case kErrTypeMismatch: return u"Type mismatch";
    case kErrLibraryNotLoaded: return u"Error in loading DLL";
    case kErrBadFileName: return u"Bad file name or number";
    case kErrFileNotFound: return u"File not found";
    case kErrPathFileAccess: return u"Path/File access error";
    case kErrObjectRequired: return u"Object required";
    case kErrMemberNotSupported: return u"Object doesn't support this property or method";
    case kErrEntryPointMissing: return u"Can't find DLL entry point";
    default: return u"Application-defined or object-defined error";
  }
}

// The base is built first, so ToUtf8 reads description before the last initializer moves it away.
RuntimeError::RuntimeError(int32_t number, Text description)
    : std::runtime_error("run-time error " + std::to_string(number) + ": " + ToUtf8(description)),
      number_(number),
      description_(std::move(description)) {}

void Raise(int32_t number, Text description) { throw RuntimeError(number, std::move(description)); }

RuntimeError CurrentError() noexcept {
  try {
    // Rethrows the exception being handled to learn its type; with none active, this ends the
    // program.
    throw;
  } catch (const RuntimeError& e) {
    return e;
  } catch (const std::bad_alloc&) {
    return RuntimeError(kErrOutOfMemory);
  } catch (const std::exception& e) {
    return RuntimeError(kErrInvalidArgument, FromUtf8(e.what()));
  } catch (...) {
    return RuntimeError(kErrInvalidArgument, u"Unknown error");
  }
}

}  // namespace nelvik
