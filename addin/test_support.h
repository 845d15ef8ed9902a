// Shared by the add-in's tests: a private registry store and temporary
// folder per test, and small registry readers.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>
#ifdef _WIN32
#include <process.h>
#endif

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "platform/registry.h"

namespace nelvik::addin::testing {

#ifdef _WIN32
// The system's registry is the real one of the test prefix: the add-in's
// settings key is removed at the start and at the end, and a fresh
// temporary folder is made for the test's lifetime.
class TempRegistry {
 public:
  static constexpr char kSettingsKey[] =
      "Software\\Microsoft\\Office\\Outlook\\Addins\\Mebrin.Addin";
  TempRegistry() {
    win::RegDeleteTreeA(win::HKEY_CURRENT_USER, kSettingsKey);
    static int count = 0;
    auto base = std::filesystem::temp_directory_path();
    for (;;) {
      auto dir =
          base / ("nelvik-addin-" + std::to_string(::_getpid()) + "-" + std::to_string(++count));
      if (std::filesystem::create_directory(dir)) {
        dir_ = dir.generic_string();
        break;
      }
    }
  }
  ~TempRegistry() {
    win::RegDeleteTreeA(win::HKEY_CURRENT_USER, kSettingsKey);
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  TempRegistry(const TempRegistry&) = delete;
  TempRegistry& operator=(const TempRegistry&) = delete;

  const std::string& dir() const { return dir_; }  // "/" separated, no trailing "/"

 private:
  std::string dir_;
};
#else
// Installs a fresh SQLite registry in a temporary folder for its lifetime.
class TempRegistry {
 public:
  TempRegistry() {
    char tmpl[] = "/tmp/nelvik-addin-XXXXXX";
    if (!::mkdtemp(tmpl)) throw std::runtime_error("mkdtemp failed");
    dir_ = tmpl;
    store_ = win::OpenSqliteRegistry(dir_ + "/registry.db");
    previous_ = win::SetRegistryService(store_.get());
  }
  ~TempRegistry() {
    win::SetRegistryService(previous_);
    store_.reset();
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  TempRegistry(const TempRegistry&) = delete;
  TempRegistry& operator=(const TempRegistry&) = delete;

  const std::string& dir() const { return dir_; }  // POSIX, no trailing "/"
  win::RegistryService& store() { return *store_; }

 private:
  std::string dir_;
  std::unique_ptr<win::RegistryService> store_;
  win::RegistryService* previous_ = nullptr;
};
#endif

inline bool KeyExists(win::HKEY root, const std::string& path) {
  win::unique_hkey k;
  return win::RegOpenKeyExA(root, path.c_str(), 0, win::KEY_READ, k.put()) == win::ERROR_SUCCESS;
}

// A text value without its terminator; nullopt when the key or value is
// missing or not a text.
inline std::optional<std::string> ReadText(win::HKEY root, const std::string& path,
                                           const std::string& name = "") {
  win::unique_hkey k;
  if (win::RegOpenKeyExA(root, path.c_str(), 0, win::KEY_READ, k.put()) != win::ERROR_SUCCESS)
    return std::nullopt;
  win::DWORD type = 0, size = 0;
  if (win::RegQueryValueExA(k.get(), name.c_str(), nullptr, &type, nullptr, &size) !=
          win::ERROR_SUCCESS ||
      type != win::REG_SZ)
    return std::nullopt;
  std::string data(size, '\0');
  if (win::RegQueryValueExA(k.get(), name.c_str(), nullptr, &type,
                            reinterpret_cast<win::BYTE*>(data.data()), &size) != win::ERROR_SUCCESS)
    return std::nullopt;
  data.resize(size);
  while (!data.empty() && data.back() == '\0') data.pop_back();
  return data;
}

inline void WriteText(win::HKEY root, const std::string& path, const std::string& name,
                      const std::string& text) {
  win::unique_hkey k;
  ASSERT_EQ(win::RegCreateKeyExA(root, path.c_str(), 0, nullptr, 0, win::KEY_ALL_ACCESS, nullptr,
                                 k.put(), nullptr),
            win::ERROR_SUCCESS);
  ASSERT_EQ(win::RegSetValueExA(k.get(), name.c_str(), 0, win::REG_SZ,
                                reinterpret_cast<const win::BYTE*>(text.c_str()),
                                static_cast<win::DWORD>(text.size() + 1)),
            win::ERROR_SUCCESS);
}

}  // namespace nelvik::addin::testing
