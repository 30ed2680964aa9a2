/*
 * Checks the JSON text that state_event and view_text produce against golden files, character for
 * character, so key order, spacing, escapes and number formats all count. Small builder functions
 * fill the nested records, and the whole-state test and the per-part test share them, so changing
 * a value there affects the goldens of both. data() loads a golden without its trailing newlines.
 * The last test needs no file and looks for the text of records that were never filled in.
 */
#include "app/session/state_event.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <limits>

namespace {

using qv_engine::session::UiState;
namespace session = qv_engine::session;

// The neighbours' records of the goldens, field by field.
session::E2eView e2e_record() {
  return {.state = "encrypted",
          .code = "4711 0815",
          .epoch = 3,
          .members = {{42, 2, "qv"}},
          .forged = {7},
          .recording = {42},
          .audio_only = false,
          .daw_ok = 10};
}
session::DawView daw_record() {
  return {.connected = true,
          .host_peer = 2,
          .host_uid = 42,
          .host_name = "Ada",
          .label = "FLAC 48k",
          .enabled = true,
          .volume = 0.8f,
          .sync_ms = 120.5,
          .sync_source = "plugin",
          .view = {.playing = true,
                   .codec = "flac",
                   .buffer_ms = 80,
                   .target_ms = 60,
                   .playout_ms = 95.5,
                   .kbps = 1411.2,
                   .loss = 0.01,
                   .concealed = 1,
                   .catchups = 2,
                   .late = 3,
                   .ring_ms = 10,
                   .device_ms = 12,
                   .gap_peak_ms = 40}};
}
session::SenderView my_sound_record() {
  // 0.5f is exact in binary but 0.1f is not: widened to double it is about 0.10000000149. The
  // golden thus also settles how such floats are written.
  return {.label = "Music", .kbps = 128, .frames = 50, .peaks = {0.1f, 0.5f}};
}
session::ProgramView program_record() {
  return {.watchers = 4,
          .daw_sender = session::DawSender::kOther,
          .daw_source = session::DawSource::kRelay,
          .relay_wanted = true,
          .relay_arriving = true,
          .kbps = 256,
          .frames = 1000,
          .limit_db = -1.5f};
}
session::SoundView sound_record() {
  // The tempo is set here so that its nested record is written as well; 0.25 and 0.75 are exact in
  // binary, so rounding plays no part.
  return {.peer = 3,
          .name = "Bob",
          .label = "Synth",
          .level = 0.25f,
          .playing = true,
          .tempo = session::TempoView{.bpm = 120, .confidence = 0.75f, .since_beat_ms = 250}};
}

std::string data(const std::string& name) {
  // Binary mode keeps line ends as they are in the file. A golden that cannot be opened reads as
  // empty text, so the comparison fails instead of the read throwing.
  std::ifstream in(std::string(QV_SOURCE_DIR) + "/tests/data/app/" + name, std::ios::binary);
  std::string s{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  while (!s.empty() && s.back() == '\n') s.pop_back();
  return s;
}

// The goldens were written by hand from the record's field table: every key, in order.
TEST(StateEvent, MatchesTheGoldenRecords) {
  // Each group of fields gets a value, with awkward ones mixed in: quotes, control characters,
  // non-ASCII text, negative ids and numbers at the edge of their type.
  UiState s;
  s.status = "live";
  s.e2e = e2e_record();
  s.me = 2;
  s.my_role = "owner";
  s.can_host = s.can_talk = true;
  s.host = 2;
  s.host_name = "Ada \"the host\"";
  s.i_am_host = true;
  // The two peers leave different fields out, such as `control` and `hand` for the first and
  // `host` and `talk` for the second, so the golden covers both set and default values of these.
  s.peers = {{.peer = 2,
              .uid = 42,
              .name = "Ada",
              .role = "owner",
              .host = true,
              .muted = false,
              .talk = true,
              .ver = "0.4.12",
              .rec = true,
              .level = 0.1f,
              .volume = 1.0f,
              .me = true},
             {.peer = 3,
              .uid = -7,
              .name = "Bob\x01\t",
              .role = "listener",
              .muted = true,
              .control = true,
              .hand = true,
              .hand_pos = 1,
              .level = 0.0f,
              .volume = 0.5f}};
  s.screen_on = true;
  s.screen_w = 2560;
  s.screen_h = 1440;
  s.screen_label = "Display 1";
  s.screen_os = "linux";
  s.screen_daw = "0.1,0.2,0.5,0.5";
  s.sharing = true;
  s.cameras = {2, 3};
  s.my_camera = true;
  s.control_holder = 3;
  s.control_holder_name = "Bob";
  // Quotes have to be escaped, while \xc3\xa9 is one character in UTF-8 made of two bytes, which
  // must not be treated as two characters.
  s.control_requests = {{3, "Bob"}, {4, "C\xc3\xa9 \"C\""}};
  s.muted = false;
  s.ptt = true;
  // JSON has no way to write NaN as a number, so the golden pins down what stands in its place.
  s.mic_level = std::numeric_limits<float>::quiet_NaN();
  s.quality = {.words = "Connection is good",
               .level = "good",
               .rtt_ms = 38,
               .up_kbps = 900,
               .down_kbps = 2500,
               .video_fps = 29.97f,
               .video_kbps_target = 2000,
               .video_fps_sent = 30.0f,
               .sharpened = 12,
               .encoder = "openh264",
               .reconnects = 1,
               .streams = {{"voice", "ok"}, {"screen", "ok"}},
               .av_offset_ms = -3.25,
               .send_w = 1920,
               .send_h = 1080,
               .mode = "sharp",
               .stages = {{"encode", "4 ms"}},
               .path = "relay over WebSocket"};
  s.daw = daw_record();
  s.hands = {{3, -7, "Bob"}};
  // 65535 and 0 are the two ends of uint16_t.
  s.host_cursor = std::array<uint16_t, 2>{65535, 0};
  s.min_app = "0.4.0";
  s.points = {{.peer = 3, .uid = -7, .name = "Bob", .x = 100, .y = 200, .tag = "12.3", .at_ms = 1700000000000}};
  s.transport = qv_engine::session::TransportView{
      .bpm = 128, .ppq = 64.5, .playing = true, .num = 4, .den = 4, .at_ms = 1700000000123};
  s.recording = {{2, 42, "Ada"}};
  s.my_rec = true;
  s.playing = "Ada's DAW (FLAC 48k)";
  s.my_sound = my_sound_record();
  s.watchers = 4;
  s.program = program_record();
  s.sounds = {sound_record()};
  s.b2b = {.on = true, .a = 2, .b = 3, .air = 2, .to = 3, .starts_in_ms = 1500, .progress = 250, .fade_ms = 8000};
  s.sound_policy = "host";
  s.control_locked = true;
  s.host_lock = true;
  // This id is 2^53 + 1, which a double cannot hold: passing through one would turn the final 3
  // into a 2.
  s.host_asks = {{4, 9007199254740993LL, "C\xc3\xa9"}};
  s.share_note = "Your screen share stopped. Starting it again...";

  auto full = qv_app::session::state_event("state", s);
  ASSERT_TRUE(full) << full.error();
  EXPECT_EQ(full->name, "state");
  EXPECT_EQ(full->payload, data("state_full.json"));

  // Apart from the three fields set below, this state keeps its defaults, so the golden shows how
  // unset fields are written. The DAW and program records are filled because unreported ones come
  // out as bare empty objects, which the last test covers.
  UiState empty;
  empty.daw = daw_record();
  empty.program = program_record();
  empty.sound_policy = "everyone";
  auto e = qv_app::session::state_event("state", empty);
  ASSERT_TRUE(e);
  EXPECT_EQ(e->payload, data("state_empty.json"));
}

// Each neighbour's record is written by its own to_json, as the golden of its part.
TEST(StateEvent, EachRecordMatchesItsGoldenPart) {
  // Compares each record on its own, so when the full golden differs, this shows which part is
  // responsible.
  EXPECT_EQ(session::view_text(e2e_record()), data("state_part_e2e.json"));
  EXPECT_EQ(session::view_text(daw_record()), data("state_part_daw.json"));
  EXPECT_EQ(session::view_text(my_sound_record()), data("state_part_my_sound.json"));
  EXPECT_EQ(session::view_text(program_record()), data("state_part_program.json"));
  EXPECT_EQ(session::view_text(sound_record()), data("state_part_sound.json"));
}

// A record not yet reported is an empty object (DAW, program) or null (the others).
TEST(StateEvent, RecordsNotYetReported) {
  auto e = qv_app::session::state_event("state", UiState{});
  ASSERT_TRUE(e);
  // Each search text holds the key, the colon and the value without spaces, so it also depends on
  // the compact form. `sounds` is a list and is therefore written as an empty array, not as null.
  for (const char* part :
       {R"("e2e":null)", R"("daw":{})", R"("my_sound":null)", R"("program":{})", R"("sounds":[])"}) {
    EXPECT_NE(e->payload.find(part), std::string::npos) << part;
  }
}

}  // namespace
