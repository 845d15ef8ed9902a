// A scratch folder of one fuzzing run, for targets whose code under test
// reads files: made once, emptied file by file, removed at exit.
#pragma once

#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

namespace nelvik::fuzz {

class Scratch {
 public:
  explicit Scratch(const std::string& name) {
    const char* tmp = std::getenv("TMPDIR");
    std::string tmpl = std::string(tmp && *tmp ? tmp : "/tmp") + "/nelvik-fuzz-" + name + "-XXXXXX";
    if (!::mkdtemp(tmpl.data())) std::abort();
    dir_ = tmpl + "/";
  }
  ~Scratch() {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  // Writes `name` in the folder anew; returns its path.
  std::string Write(const std::string& name, const uint8_t* data, size_t size) {
    std::string path = dir_ + name;
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
    if (!out.flush()) std::abort();
    return path;
  }
  // An empty folder `name` (emptied when it was there); returns its path.
  std::string Folder(const std::string& name) {
    std::string path = dir_ + name + "/";
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
    std::filesystem::create_directories(path);
    return path;
  }

 private:
  std::string dir_;
};

}  // namespace nelvik::fuzz
