// An abuse report from inside a real encrypted door room. Two application cores join
// through the join command (the local service grants end-to-end with door tickets and
// door rules, the local relay hosts the delivery service); one speaks, the other reports
// them. The report carries the room's evidence, which the local service receives and this
// test checks as the service would: every frame opens with its listed slot key, is listed
// in a manifest signed by the reported member's device key, and the slot keys match the
// manifests' commitments. The clip of the last seconds goes up beside it.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <chrono>
#include <cmath>
#include <nlohmann/json.hpp>
#include <numbers>
#include <thread>

#include "app/record/clipbuf.hpp"
#include "app/desktop/async_commands.hpp"
#include "app/door/commands.hpp"
#include "app/session/joining.hpp"
#include "app/door/door.hpp"
#include "app/session/live/e2e_join.hpp"
#include "app/core/e2e_key.hpp"
#include "app/session/live_wiring.hpp"
#include "base/seams.hpp"
#include "app/e2e_room.hpp"
#include "app/home.hpp"
#include "qv_e2e/manifest.hpp"
#include "qv_e2e/member_fixture.hpp"
#include "qv_e2e/schedule.hpp"
#include "qv_e2e/sframe.hpp"
#include "qv_e2e/bundle.hpp"
#include "qv_engine/rec/rec_helper.hpp"
#include "temp_dir.hpp"
#include "qv_engine/rt/runtime.hpp"
#include "qv_engine/session/session.hpp"
#include "qv_engine/signin/api.hpp"
#include "testkit/ds.hpp"
#include "testkit/relay.hpp"
#include "testkit/service.hpp"

namespace qv_app {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;
using qv_base::Bytes;
using qv_base::ByteView;
using qv_e2e::testing::open_with_slot_key;
using qv_e2e::testing::vouched_for;

constexpr char kSid[] = "DoorReportSession00031";  // 22 characters
constexpr uint64_t kAnnUid = 101;

session::Bytes b64d(const Json& v) {
  return qv_e2e::b64::dec(v.get<std::string>(), 1 << 20).value_or(session::Bytes{});
}

// What a service checks before it calls evidence verified; empty when all holds.
std::string check_evidence(const Json& j, const std::array<uint8_t, 32>& member_key) {
  if (j.value("v", 0) != 1) return "version";
  if (j.value("sid", "") != kSid) return "session";
  const auto key = qv_e2e::b64::dec_array<32>(j.value("key", ""));
  if (!key || *key != member_key) return "not the reported member's device key";
  if (j["frames"].empty() || j["manifests"].empty() || j["slots"].empty()) return "nothing held";
  std::vector<qv_e2e::manifest::Manifest> manifests;
  size_t listed_frames = 0;
  for (const auto& m : j["manifests"]) {
    auto v = qv_e2e::manifest::Manifest::verify(b64d(m["m"]), *key);
    if (!v) return "a manifest does not verify";
    if (v->leaf != m["leaf"].get<uint32_t>()) return "a manifest's leaf";
    manifests.push_back(*v);
  }
  for (const auto& f : j["frames"]) {
    const uint32_t kid = f["kid"];
    const uint64_t ctr = f["ctr"];
    const Json* slot = nullptr;
    for (const auto& s : j["slots"])
      if (s["kid"] == kid && (s["slot"] == (ctr >> 9) || s["slot"] == (ctr >> 8))) slot = &s;
    if (!slot) return "a frame without its slot key";
    const session::Bytes slot_key = b64d((*slot)["key"]);
    if (slot_key.size() != 16) return "a slot key's size";
    const session::Bytes frame = b64d(f["f"]);
    if (!open_with_slot_key(frame, b64d(f["meta"]), kid, ctr, slot_key)) return "a frame does not open";
    const auto [listed, committed] = vouched_for(manifests, kid, ctr, frame, (*slot)["slot"].get<uint32_t>(),
                                                 std::span<const uint8_t, 16>(slot_key.data(), 16));
    // The newest frames may wait for the manifest that will list them; every older one
    // is listed.
    uint64_t covered_to = 0;
    for (const auto& m : manifests)
      for (const auto& en : m.entries)
        if (en.kid == kid && !en.hashes.empty())
          covered_to = std::max(covered_to, en.first_ctr + en.hashes.size());
    if (listed) ++listed_frames;
    else if (ctr < covered_to) return "a frame the manifests skip";
    if (!committed) return "a slot key no manifest commits to";
  }
  if (listed_frames * 2 < j["frames"].size()) return "most frames are not listed";
  return "";
}

class DoorReportLive : public testing::E2eRoom {
 protected:
  void SetUp() override {
    E2eRoom::SetUp();
    record::clipbuf::wipe();
    open_room(kSid, "Open door");
    ticket_options_.door = true;
    token_extra_ = Json{{"open_door", true}};
  }
  void TearDown() override {
    close_room();
    record::clipbuf::wipe();
    E2eRoom::TearDown();
  }
  // What the output callback would hand the clip buffer.
  void played(testing::RoomMember&, std::span<const float> voices) override {
    record::clipbuf::send_output(std::vector<float>(voices.size() * 2, 0.0f), 2, voices, 48'000);
  }

  // Both members in the room, agreed on epoch 1; Ann speaks; Bea's buffer runs.
  void meet() {
    E2eRoom::meet("Open door");
    ann_.tone_hz = 440;
    ann_.session()->set_muted(false);
    // The room watch turns the buffer on for the door room.
    ASSERT_TRUE(run_until([] { return record::clipbuf::on(); }));
  }

  Json report(testing::RoomMember& by, uint64_t about) {
    auto reply = door::send_report(*by.app, kSid, "harassment", std::string("loud"), std::nullopt, int64_t(about));
    EXPECT_TRUE(reply) << reply.error().text;
    return reply ? Json::parse(*reply) : Json();
  }

  std::vector<testkit::SeenRequest> seen(const std::string& method, const std::string& tail) const {
    std::vector<testkit::SeenRequest> out;
    for (auto& r : service_.requests())
      if (r.method == method && r.path.ends_with(tail)) out.push_back(r);
    return out;
  }
};

TEST_F(DoorReportLive, EvidenceAndClipReachTheService) {
  meet();
  if (HasFatalFailure()) return;
  // Ann's voice reaches Bea: her room holds a second of it, with the manifests over it.
  ASSERT_TRUE(run_until([] {
    const auto held = door::room_evidence(kSid, kAnnUid);
    if (!held) return false;
    const Json j = Json::parse(*held, nullptr, false);
    return j.is_object() && j["frames"].size() >= 50 && j["manifests"].size() >= 2;
  }));

  // The service verifies the evidence.
  const Json first = report(bea_, kAnnUid);
  EXPECT_EQ(first["status"], 200);
  EXPECT_EQ(first["evidence"], "verified");
  EXPECT_EQ(first["clip"], "sent");
  const auto evidence = seen("POST", "/evidence");
  ASSERT_EQ(evidence.size(), 1u);
  EXPECT_EQ(evidence[0].path, "/session/api/door/reports/tkreport-0001/evidence");
  const Json bundle = Json::parse(evidence[0].body, nullptr, false);
  ASSERT_TRUE(bundle.is_object()) << evidence[0].body.substr(0, 200);
  EXPECT_EQ(bundle.value("ticket", ""), ann_.ticket) << "the reported member's ticket";
  EXPECT_EQ(check_evidence(bundle, ann_.device_key), "");
  bool voice_meta = false;
  for (const auto& f : bundle["frames"]) voice_meta = voice_meta || b64d(f["meta"]).size() == 20;
  EXPECT_TRUE(voice_meta) << "Ann's voice frames are held";

  // The clip the service kept is the room's last seconds as an MP4 with its sound.
  const auto clips = service_.clips();
  ASSERT_EQ(clips.count("tkreport-0001"), 1u);
  qv_test::TempDir dir;
  const std::string file = dir.path("clip.mp4");
  const std::string& clip = clips.at("tkreport-0001");
  rec_test::write_file(file, session::ByteView(reinterpret_cast<const uint8_t*>(clip.data()), clip.size()));
  bool opus = false;
  for (int s = 0; s < 2; ++s) opus = opus || rec_test::probe_stream(file, s)["codec_name"] == "opus";
  EXPECT_TRUE(opus) << "ffprobe finds the clip's sound";

  // A service that takes the evidence without verifying it: "sent".
  service_.set_evidence_verified(false);
  run_for(50);
  const Json second = report(bea_, kAnnUid);
  EXPECT_EQ(second["status"], 200);
  EXPECT_EQ(second["evidence"], "sent");
  EXPECT_EQ(second["clip"], "sent");
  ASSERT_EQ(seen("POST", "/evidence").size(), 2u);
  EXPECT_EQ(seen("POST", "/evidence").back().path, "/session/api/door/reports/tkreport-0002/evidence");
  EXPECT_EQ(check_evidence(Json::parse(seen("POST", "/evidence").back().body), ann_.device_key), "");

  // The evidence is taken only with 201: a 200 (or a failing service) is "failed", and the
  // report itself stands.
  struct Case {
    int status;
    const char* rid;
  };
  for (const Case c : {Case{200, "tkreport-0003"}, Case{500, "tkreport-0004"}}) {
    service_.push("POST", std::string("/session/api/door/reports/") + c.rid + "/evidence",
                  testkit::Reply{c.status, R"({"verified":true})"});
    const Json r = report(bea_, kAnnUid);
    EXPECT_EQ(r["status"], 200) << c.status;
    EXPECT_EQ(r["evidence"], "failed") << c.status;
    EXPECT_EQ(seen("POST", "/evidence").back().path,
              std::string("/session/api/door/reports/") + c.rid + "/evidence");
  }
  const size_t uploads = seen("POST", "/evidence").size();
  EXPECT_EQ(uploads, 4u);

  // A report about oneself, or about nobody in the room, carries no evidence.
  for (const uint64_t uid : {uint64_t(102), uint64_t(999)}) {
    const Json r = report(bea_, uid);
    EXPECT_EQ(r["status"], 200) << uid;
    EXPECT_EQ(r["evidence"], "none") << uid;
  }
  EXPECT_EQ(seen("POST", "/evidence").size(), uploads);
}

}  // namespace
}  // namespace qv_app
