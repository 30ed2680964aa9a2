#pragma once
// Updates against the local service: a private home, a test signing key made for the test,
// the local service serving what the test publishes, and a fake pkexec (a shell script)
// that records the root script it is handed, byte for byte, and then exits with a chosen
// status or runs the script.

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <sys/stat.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>

#include "app/update/update.hpp"
#include "base/b64.hpp"
#include "base/bytes.hpp"
#include "home.hpp"
#include "qv_engine/signin/api.hpp"
#include "qv_update/signer.hpp"
#include "testkit/service.hpp"

namespace qv_app::testing {

namespace fs = std::filesystem;
using nlohmann::ordered_json;
using qv_update::testing::TestKey;

inline std::string sha256_of(std::string_view bytes) {
  uint8_t md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(bytes.data(), bytes.size(), md, &len, EVP_sha256(), nullptr);
  return qv_base::hex(std::span<const uint8_t>(md, len));
}

class UpdateFixture : public PrivateHome {
 protected:
  void SetUp() override {
    PrivateHome::SetUp();
    service_.route_here();
    api_ = qv_engine::signin::Api::with_base(testkit::Service::base_url()).value();
    fs::create_directories(dir());
    env_.api = api_;
    env_.key = *qv_update::sshsig::PublicKey::from_blob(key_.blob());
    env_.support_dir = dir();
    env_.running = "0.4.12";
    env_.web_host = "quorvel.test";
    env_.now_s = [] { return int64_t(1'900'000'000); };  // 2030-03-17
    env_.plugin_seen = [this] { return seen_; };
    env_.places.system_vst3 = root() + "/sys/vst3";
    env_.places.system_clap = root() + "/sys/clap";
    env_.places.home = fs::path(root());
    env_.places.shipped = root() + "/shipped";
    env_.installed_place = [this] { return installed_place_; };
    pkexec_ = root() + "/bin/pkexec";
    fake_pkexec(0);
  }
  void TearDown() override {
    qv_base::seams::reset();
    PrivateHome::TearDown();
  }

  // Serves bytes at a path of the service.
  void serve(const std::string& path, std::string bytes) {
    service_.set(
        "GET", path,
        testkit::Reply{.status = 200, .body = std::move(bytes), .content_type = "application/octet-stream"});
  }
  std::string sign(std::string_view bytes, std::string ns = "quorvel-update") const {
    qv_update::testing::SignOptions o;
    o.namespace_name = std::move(ns);
    return qv_update::testing::sign(key_, bytes, o);
  }
  // A valid update list offering `version` with a Debian package entry for `package`.
  ordered_json list(const std::string& version, const std::string& package = {}) const {
    ordered_json app = {{"mac", nullptr}, {"win", nullptr}};
    if (!package.empty())
      app["linux"] = {{"file", "QuorvelSession-" + version + ".deb"},
                      {"sha256", sha256_of(package)},
                      {"size", package.size()}};
    return ordered_json{{"product", "quorvel-session"},      {"version", version},
                        {"notes", "Faster start."},          {"app", app},
                        {"expires", "2030-04-01T00:00:00Z"}, {"revoked", ordered_json::array()}};
  }
  void publish(const ordered_json& l) {
    const std::string text = l.dump();
    serve("/session/updates/manifest.json", text);
    serve("/session/updates/manifest.json.sig", sign(text));
  }
  void publish_package(const std::string& version, const std::string& package) {
    const std::string name = "/session/updates/QuorvelSession-" + version + ".deb";
    serve(name, package);
    serve(name + ".sig", sign(package));
  }
  // The fake pkexec: records its arguments after "/bin/sh -c" into "script", then exits
  // with `status`, or runs the script when `run` is set.
  void fake_pkexec(int status, bool run = false) {
    std::string body = "#!/bin/sh\n[ \"$1\" = /bin/sh ] && [ \"$2\" = -c ] || exit 99\nprintf '%s' \"$3\" > '" +
                       root() + "/script'\n";
    if (run) body += "exec /bin/sh -c \"$3\"\n";
    else body += "echo 'pkexec says no' >&2\nexit " + std::to_string(status) + "\n";
    spit(pkexec_, body);
    ::chmod(pkexec_.c_str(), 0755);
    fs::remove(root() + "/script");
  }
  std::string handed_script() const { return slurp(root() + "/script"); }
  bool pkexec_ran() const { return fs::exists(root() + "/script"); }
  // A plug-in bundle with an Info.plist of the version.
  static void make_bundle(const fs::path& at, const std::string& version) {
    spit((at / "Contents" / "Info.plist").string(),
         "<?xml version=\"1.0\"?><plist><dict><key>CFBundleShortVersionString</key><string>" + version +
             "</string></dict></plist>");
  }

  TestKey key_ = TestKey::make(true, "ssh:quorvel");
  testkit::Service service_;
  std::shared_ptr<const qv_engine::signin::Api> api_;
  update::UpdateEnv env_;
  nlohmann::json seen_ = {{"seen_ms", nullptr}};
  bool installed_place_ = true;
  std::string pkexec_;
};

}  // namespace qv_app::testing
