#pragma once
// A private home for one test: HOME, XDG_DATA_HOME and XDG_RUNTIME_DIR point into a fresh
// temporary folder, the session bus and the proxy variables are unset, and everything is
// restored afterwards. The real home is never touched.

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <map>
#include <optional>
#include <sstream>
#include <string>

#include "app/core/app.hpp"
#include "temp_dir.hpp"

namespace qv_app::testing {

inline constexpr const char* kEnvNames[] = {
    "HOME",        "XDG_DATA_HOME", "XDG_RUNTIME_DIR", "DBUS_SESSION_BUS_ADDRESS",
    "HTTPS_PROXY", "https_proxy",   "TMPDIR"};

class PrivateHome : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* name : kEnvNames) unset_for_the_test(name);
    home_.emplace("qv-app");
    ::mkdir((root() + "/run").c_str(), 0700);
    ::setenv("HOME", root().c_str(), 1);
    ::setenv("XDG_RUNTIME_DIR", (root() + "/run").c_str(), 1);
  }
  void TearDown() override {
    home_.reset();
    for (const auto& [name, v] : saved_) {
      if (v) ::setenv(name.c_str(), v->c_str(), 1);
      else ::unsetenv(name.c_str());
    }
  }

  // Unsets more variables for this test; TearDown puts them back as they were.
  void unset_env(std::initializer_list<const char*> names) {
    for (const char* name : names) unset_for_the_test(name);
  }

  const std::string& root() const { return home_->str(); }
  std::string dir() const { return core::support_dir(); }
  static std::string slurp(const std::string& path) { return qv_test::read_text(path); }
  static void spit(const std::string& path, const std::string& bytes) {
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    std::ofstream(path, std::ios::binary) << bytes;
  }
  static unsigned mode_of(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return 0;
    return st.st_mode & 07777;
  }

 private:
  void unset_for_the_test(const char* name) {
    if (!saved_.contains(name)) {
      const char* v = std::getenv(name);
      saved_[name] = v ? std::optional<std::string>(v) : std::nullopt;
    }
    ::unsetenv(name);
  }

  std::optional<qv_test::TempDir> home_;
  std::map<std::string, std::optional<std::string>> saved_;
};

}  // namespace qv_app::testing
