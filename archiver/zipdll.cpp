// The C entry points. They copy what they need out of the caller's records
// (which live only for the call) and never let an exception out.
#include "archiver/zipdll.h"

#include <new>
#include <string>
#include <vector>

#include "archiver/zipjob.h"
#include "platform/thread_state.h"

namespace {

using nelvik::archiver::Callbacks;
using nelvik::archiver::Options;

// Per thread, so that runs on different threads do not share callbacks.
struct CallbacksTag {};
struct OptionsTag {};
Callbacks& ThreadCallbacks() {
  return nelvik::ThreadState<Callbacks, CallbacksTag>();
}
Options& ThreadOptions() {
  return nelvik::ThreadState<Options, OptionsTag>();
}

}  // namespace

extern "C" {

__attribute__((visibility("default"))) int32_t ZIPAPI ZpInit(UserCallbacks* callbacks) {
  ThreadCallbacks() = Callbacks{};
  if (callbacks) {
    ThreadCallbacks().print = callbacks->print;
    ThreadCallbacks().password = callbacks->password;
    ThreadCallbacks().service = callbacks->service;
    // The comment callback is never called: no option asks for a comment.
  }
  return 1;
}

__attribute__((visibility("default"))) int32_t ZIPAPI ZpSetOptions(ZPOPT* options) {
  try {
    ThreadOptions() = options ? nelvik::archiver::OptionsFromRecord(*options) : Options{};
    return ThreadOptions().accepted ? 1 : 0;
  } catch (...) {
    ThreadOptions() = Options{};
    ThreadOptions().accepted = false;
    return 0;
  }
}

__attribute__((visibility("default"))) int32_t ZIPAPI ZpArchive(int32_t count, const char* zip_name,
                                                                ZipNameList* names) {
  try {
    if (count < 0 || count > ZIP_NAME_LIST_ENTRIES - 2 || (count > 0 && !names)) return ZE_PARMS;
    std::vector<std::string> specs;
    specs.reserve(static_cast<size_t>(count));
    for (int32_t i = 0; i < count; ++i) {
      if (!names->names[i]) return ZE_PARMS;
      specs.emplace_back(names->names[i]);
    }
    return nelvik::archiver::RunJob(ThreadCallbacks(), ThreadOptions(), zip_name, specs);
  } catch (const std::bad_alloc&) {
    return ZE_MEM;
  } catch (...) {
    return ZE_LOGIC;
  }
}

}  // extern "C"
