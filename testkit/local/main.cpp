// qv-local-stack: the service's REST API and its relay, stood in for on this machine, so
// that a test-seam build of the program can be tried without an account or the internet.
// Both listen on 127.0.0.1 with the test CA's certificate. Every pairing is approved a
// moment after it starts, each one as an account of its own (the first device is
// "Ada Local", uid 1001, the second "Bea Local", uid 1002, ...). Every session on this
// service is open to all its accounts; whoever created it owns it. The relay keeps one
// room as the service's relay does: it names the members from their accounts, hands the
// host role out and on, and lets the owner, co-hosts and the host record.
// End-to-end encryption runs as on the service: a session whose title starts with "e2e"
// is encrypted; the relay orders its room's commits, and the service signs tickets with
// a site key drawn for this run, for the device key that each account registers (the
// program's "Set up this computer"), confirmed at once.
// The door lobby's profile call answers with the forms' lists (roles, genres, languages,
// DAWs, modes, keys) and keeps what each account's entrance form saves.
// It offers the English-Russian language pack as the service does, made of the test kit's
// tiny models (their captions are not real words), signed with a pack key drawn for this
// run; a test-seam build takes its public half, as it takes the site keys.
// With "--ca-dir DIR" its test CA is kept in DIR and used again by its next start there,
// so that programs started against it reconnect to restarted stand-ins. Its relay keeps
// no record of what it forwards.
// It prints the program's environment as shell assignments:
//   QV_SEAM_ROUTES=...   QV_SEAM_CA=...   QV_SEAM_SITE_KEYS=...   QV_SEAM_PACK_KEY=...
// and then "ready"; it serves until its standard input closes or it is terminated.
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "base/file.hpp"
#include "base/log.hpp"
#include "qv_e2e/ed25519.hpp"
#include "qv_engine/net/policy.hpp"
#include "testkit/ds.hpp"
#include "testkit/relay.hpp"
#include "testkit/service.hpp"
#include "testkit/tls_ca.hpp"
#include "qv_update/signer.hpp"

#include <nlohmann/json.hpp>

namespace {

std::atomic<bool> g_stop{false};

void on_signal(int) { g_stop.store(true); }

const char* const kNames[] = {"Ada", "Bea", "Cai", "Dov", "Eli", "Fay", "Gus", "Hal"};

// Serves the pack folder `dir` (its "pack.json" lists the files) where the program fetches
// the language pack, the manifest signed with `key`. False when the folder cannot be read.
bool offer_pack(testkit::Service& service, const std::filesystem::path& dir,
                const qv_update::testing::TestKey& key) {
  const auto manifest = qv_base::read_small_file(dir / "pack.json", 1 << 20);
  if (!manifest) return false;
  const nlohmann::json m = nlohmann::json::parse(*manifest, nullptr, false);
  if (!m.is_object() || !m.contains("files") || !m["files"].is_array()) return false;
  const std::string base = "/session/packs/" + m.value("pack", std::string()) + "/";
  const auto serve = [&](const std::string& path, std::string bytes) {
    service.set(
        "GET", base + path,
        testkit::Reply{.status = 200, .body = std::move(bytes), .content_type = "application/octet-stream"});
  };
  for (const auto& f : m["files"]) {
    const std::string path = f.value("path", std::string());
    auto bytes = qv_base::read_small_file(dir / path, 64 << 20);
    if (path.empty() || !bytes) return false;
    serve(std::to_string(m.value("version", 0)) + "/" + path, std::move(*bytes));
  }
  qv_update::testing::SignOptions sign;
  sign.namespace_name = "quorvel-pack";
  serve("pack.json.sig", qv_update::testing::sign(key, *manifest, sign));
  serve("pack.json", *manifest);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  std::signal(SIGTERM, on_signal);
  std::signal(SIGINT, on_signal);
  for (int i = 1; i + 1 < argc; ++i)
    if (std::string(argv[i]) == "--ca-dir") testkit::TlsCa::keep_in(argv[i + 1]);
  const testkit::TlsCa& ca = testkit::TlsCa::shared();
  testkit::Service service;
  testkit::Relay relay;
  relay.keep_record(0);  // it serves for hours: what it forwards is not kept
  relay.keep_room([&service](const std::string& token) -> std::optional<testkit::RelayMember> {
    const auto holder = service.token_holder(token);
    if (!holder) return std::nullopt;
    return testkit::RelayMember{
        .uid = holder->uid, .name = holder->name, .role = holder->role, .e2e = holder->e2e};
  });
  // A site key of this run only: the programs it serves take its public half.
  testkit::E2eSite site{.title_mark = "e2e"};
  qv_e2e::ed25519::random_bytes(site.seed);
  const std::string site_key = testkit::Service::site_key_text(site.seed);
  service.run_e2e(site);
  // The relay keeps one room: once everyone has left, the next encrypted session (another
  // one, or the same one again) starts a group of its own. The hook and the delivery
  // service run on the relay's thread alone.
  auto ds = std::make_shared<testkit::DeliveryService>();
  testkit::host(relay, ds);
  relay.on_room_empty([ds] { *ds = testkit::DeliveryService(); });
  service.on_host_rule([&relay](const std::string&, bool owner_decides) { relay.set_host_lock(owner_decides); });
  const std::string domain(qv_engine::policy::SERVICE_DOMAIN);
  // A pack key of this run only, for the tiny test pack.
  const auto pack_key = qv_update::testing::TestKey::make(true, "ssh:quorvel");
  if (!offer_pack(service, QV_TEST_PACK_DIR, pack_key))
    std::fprintf(stderr, "qv-local-stack: no language pack to offer in %s\n", QV_TEST_PACK_DIR);

  std::printf("QV_SEAM_ROUTES='%s=127.0.0.1:%u;*=127.0.0.1:%u'\n", domain.c_str(), unsigned(service.port()),
              unsigned(relay.port()));
  std::printf("QV_SEAM_CA='%s'\n", ca.ca_cert_path().c_str());
  std::printf("QV_SEAM_SITE_KEYS='%s'\n", site_key.c_str());
  std::printf("QV_SEAM_PACK_KEY='%s'\n", pack_key.openssh("local-stack").c_str());
  std::printf("ready\n");
  std::fflush(stdout);

  // Approves each new pairing on its first poll's side of the service.
  std::thread approver([&service] {
    std::string seen;
    size_t n = 0;
    while (!g_stop.load()) {
      const std::string code = service.last_device_code();
      if (!code.empty() && code != seen) {
        seen = code;
        const std::string name = kNames[n % std::size(kNames)];
        testkit::PairUser user{.device_token = "local-device-" + std::to_string(n + 1),
                               .name = name + " Local",
                               .handle = "local" + std::to_string(n + 1),
                               .uid = int64_t(1001 + n)};
        service.approve_pairing(user);
        ++n;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
  });
  std::thread reader([] {
    std::string line;
    while (std::getline(std::cin, line)) {
    }
    g_stop.store(true);
  });
  reader.detach();
  approver.join();
  return 0;
}
