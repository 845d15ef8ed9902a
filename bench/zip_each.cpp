// zip_each [--level N] FOLDER FILE...: archives each FILE alone into
// FOLDER/<name without extension>.zip through the archiver library, one
// ZpInit/ZpSetOptions/ZpArchive round per file as the send does.
#include <cstdio>
#include <cstring>
#include <string>

#include "archiver/zipdll.h"

namespace {
int32_t ZIPAPI Quiet(const char*, int32_t) {
  return 0;
}
int32_t ZIPAPI NoPassword(char*, int32_t, const char*, const char*) {
  return 1;
}
ZPCOMMENT ZIPAPI NoComment(char*) {
  return ZPCOMMENT{};
}
int32_t ZIPAPI GoOn(const char*, int32_t) {
  return 0;
}
}  // namespace

int main(int argc, char** argv) {
  int i = 1;
  char level = 0;
  if (argc > 2 && std::strcmp(argv[1], "--level") == 0) {
    // Only the first character counts, and it is kept as a character: "9" gives '9', not the
    // number 9. Without --level it stays 0.
    level = argv[2][0];
    i = 3;
  }
  if (argc - i < 2) {
    std::fprintf(stderr, "usage: zip_each [--level N] FOLDER FILE...\n");
    return 2;
  }
  std::string folder = argv[i++];
  int failures = 0;
  for (; i < argc; ++i) {
    std::string file = argv[i];
    // With no slash, rfind gives npos and adding 1 wraps to 0, so the whole argument is the leaf.
    std::string leaf = file.substr(file.rfind('/') + 1);
    // Only the last extension goes: "a.tar.gz" becomes "a.tar.zip". A name without a dot is kept
    // whole, as the npos length takes everything.
    std::string zip = folder + "/" + leaf.substr(0, leaf.rfind('.')) + ".zip";
    UserCallbacks cb{Quiet, NoPassword, NoComment, GoOn};
    ZpInit(&cb);
    ZPOPT opt{};
    opt.fJunkDir = 1;
    opt.fNoDirEntries = 1;
    opt.fLevel = level;
    ZpSetOptions(&opt);
    static ZipNameList names;
    static char empty[1] = {0};
    // The list is static, so it is emptied each round; its old pointer led into the previous
    // round's `file`, already destroyed.
    names = ZipNameList{};
    names.names[0] = file.data();
    names.names[2] = empty;
    int32_t r = ZpArchive(1, zip.c_str(), &names);
    // A failed file is reported and counted but does not stop the rest; one failure is enough for
    // exit code 1.
    if (r != ZE_OK) {
      std::fprintf(stderr, "zip_each: %s: result %d\n", file.c_str(), r);
      ++failures;
    }
  }
  return failures ? 1 : 0;
}
