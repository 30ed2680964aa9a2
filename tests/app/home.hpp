#pragma once
// A private home for one test: HOME, XDG_DATA_HOME and XDG_RUNTIME_DIR point into a fresh
// temporary folder, the session bus and the proxy variables are unset, and everything is
// restored afterwards. The real home is never touched.

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>

#include "app/app.hpp"

namespace qv_app::testing {

inline constexpr const char* kEnvNames[] = {"HOME",          "XDG_DATA_HOME", "XDG_RUNTIME_DIR",
                                            "DBUS_SESSION_BUS_ADDRESS",      "HTTPS_PROXY",
                                            "https_proxy",   "TMPDIR"};

class PrivateHome : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* name : kEnvNames) {
      const char* v = std::getenv(name);
      saved_[name] = v ? std::optional<std::string>(v) : std::nullopt;
      ::unsetenv(name);
    }
    std::string tmpl = (std::filesystem::temp_directory_path() / "qv-app-XXXXXX").string();
    root_ = ::mkdtemp(tmpl.data());
    ::mkdir((root_ + "/run").c_str(), 0700);
    ::setenv("HOME", root_.c_str(), 1);
    ::setenv("XDG_RUNTIME_DIR", (root_ + "/run").c_str(), 1);
  }
  void TearDown() override {
    std::filesystem::remove_all(root_);
    for (const auto& [name, v] : saved_) {
      if (v) ::setenv(name.c_str(), v->c_str(), 1);
      else ::unsetenv(name.c_str());
    }
  }

  const std::string& root() const { return root_; }
  std::string dir() const { return support_dir(); }
  static std::string slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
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
  std::string root_;
  std::map<std::string, std::optional<std::string>> saved_;
};

}  // namespace qv_app::testing
