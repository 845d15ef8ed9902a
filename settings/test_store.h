// For the settings tests: a fresh registry store in a temporary file (on
// Windows the system's registry, which runs the tests in a throwaway Wine
// prefix, with the settings key removed before and after), installed as the
// process's current one, a recorder for message boxes, and raw access to the
// settings key.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "platform/msgbox.h"
#include "platform/registry.h"
#include "settings/registry_cmds.h"

namespace nelvik::settings::testing {

inline constexpr win::UINT kExclamationOk = 48;

class StoreTest : public ::testing::Test {
 protected:
#ifdef _WIN32
  void SetUp() override {
    RemoveKey();
    store_ = std::make_unique<win::RegistryServiceWrapper>(win::DefaultRegistryService());
    previous_ = win::SetRegistryService(store_.get());
  }
  void TearDown() override {
    win::SetRegistryService(previous_);
    store_.reset();
    RemoveKey();
  }
  static void RemoveKey() {
    win::SetRegKeyReadOnly(win::HKEY_CURRENT_USER, RegistryCmds::kKeyPath, false);
    win::RegDeleteTreeA(win::HKEY_CURRENT_USER, RegistryCmds::kKeyPath);
  }
#else
  void SetUp() override {
    char tmpl[] = "/tmp/nelvik-settings-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    store_ = win::OpenSqliteRegistry(dir_ + "/registry.db");
    previous_ = win::SetRegistryService(store_.get());
  }
  void TearDown() override {
    win::SetRegistryService(previous_);
    store_.reset();
    std::filesystem::remove_all(dir_);
  }
#endif

  // Writes raw bytes into the settings key, creating it.
  static void Store(const char* name, win::DWORD type, const std::string& data) {
    win::unique_hkey k;
    ASSERT_EQ(win::RegCreateKeyExA(win::HKEY_CURRENT_USER, RegistryCmds::kKeyPath, 0, "1", 0,
                                   win::KEY_ALL_ACCESS, nullptr, k.put(), nullptr),
              0);
    ASSERT_EQ(
        win::RegSetValueExA(k.get(), name, 0, type, reinterpret_cast<const win::BYTE*>(data.data()),
                            static_cast<win::DWORD>(data.size())),
        0);
  }
  // The raw bytes of a value; false when it cannot be read.
  static bool Stored(const char* name, win::DWORD* type, std::string* data) {
    win::unique_hkey k;
    if (win::RegOpenKeyExA(win::HKEY_CURRENT_USER, RegistryCmds::kKeyPath, 0, win::KEY_READ,
                           k.put()))
      return false;
    win::DWORD size = 0;
    if (win::RegQueryValueExA(k.get(), name, nullptr, type, nullptr, &size)) return false;
    data->assign(size, '\0');
    return win::RegQueryValueExA(k.get(), name, nullptr, type,
                                 reinterpret_cast<win::BYTE*>(data->data()), &size) == 0;
  }
  static bool KeyExists() {
    win::unique_hkey k;
    return win::RegOpenKeyExA(win::HKEY_CURRENT_USER, RegistryCmds::kKeyPath, 0, win::KEY_READ,
                              k.put()) == 0;
  }
  static void SetReadOnly(bool on) {
    ASSERT_EQ(win::SetRegKeyReadOnly(win::HKEY_CURRENT_USER, RegistryCmds::kKeyPath, on), 0);
  }

  // The boxes shown so far as "title|text" (each must be OK with the
  // exclamation icon), and forgets them.
  std::vector<Text> TakeBoxes() {
    std::vector<Text> out;
    for (const auto& b : boxes_.boxes) {
      EXPECT_EQ(b.type, kExclamationOk);
      out.push_back(b.caption + u"|" + b.text);
    }
    boxes_.boxes.clear();
    return out;
  }
  win::RecordingMessageBoxes boxes_;
  std::string dir_;
  std::unique_ptr<win::RegistryService> store_;
  win::RegistryService* previous_ = nullptr;
};

// A wrapper over `target`, the current service for its lifetime.
class InstalledWrapper : public win::RegistryServiceWrapper {
 public:
  explicit InstalledWrapper(win::RegistryService& target)
      : RegistryServiceWrapper(target), previous_(win::SetRegistryService(this)) {}
  ~InstalledWrapper() override { win::SetRegistryService(previous_); }

 private:
  win::RegistryService* previous_;
};

// Fails value writes whose name is `name` (all of them when empty) with `code`.
class FailingWrites : public InstalledWrapper {
 public:
  FailingWrites(win::RegistryService& target, std::string name, win::LONG code)
      : InstalledWrapper(target), name_(std::move(name)), code_(code) {}
  win::LONG SetValue(win::RegKeyId key, std::string_view name, win::DWORD type,
                     std::string_view data) override {
    if (name_.empty() || name == name_) return code_;
    return target_.SetValue(key, name, type, data);
  }

 private:
  std::string name_;
  win::LONG code_;
};

inline std::string Dword(uint32_t n) {
  return {static_cast<char>(n), static_cast<char>(n >> 8), static_cast<char>(n >> 16),
          static_cast<char>(n >> 24)};
}

}  // namespace nelvik::settings::testing
