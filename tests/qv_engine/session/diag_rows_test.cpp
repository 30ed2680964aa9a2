// The connection panel's rows, the DAW note, the playing label and the voice sync delay.
#include <gtest/gtest.h>

#include "qv_engine/session/detail.hpp"

namespace qv_engine::session::detail {
namespace {

// A missing row gives "<absent>", so it can be told apart from a row whose value is empty.
std::string value_of(const std::vector<LabelValue>& rows, std::string_view label) {
  for (const LabelValue& r : rows) {
    if (r.label == label) return r.value;
  }
  return "<absent>";
}

// Uid 20 watches host 50, who also sends the DAW sound. The tests change single fields from here,
// so a new default moves their expected texts, such as the 120 ms hold that comes from sync_ms
// 120.4.
Inputs viewer() {
  Inputs in;
  in.my_uid = 20;
  in.host_uid = 50;
  in.host_name = "Ann";
  in.screen_on = true;
  in.daw = DawFigures{.connected = true,
                      .host_uid = 50,
                      .enabled = true,
                      .host_name = "Ann",
                      .sync_ms = 120.4,
                      .sync_source = "voice"};
  return in;
}

TEST(DetailRows, FixedRoundsHalvesAwayFromZero) {
  EXPECT_EQ(fixed(2.5, 0), "3");
  EXPECT_EQ(fixed(-2.5, 0), "-3");
  // 0.25 and 2.5 are exact in binary, so rounding halves to even would give 0.2 and 2 here.
  EXPECT_EQ(fixed(0.25, 1), "0.3");
  // A negative that rounds to zero loses its minus sign.
  EXPECT_EQ(fixed(-0.01, 1), "0.0");
  EXPECT_EQ(fixed(12, 1), "12.0");
}

// The note compares who sends the DAW sound with the screen's host. A sender of 0 means nobody
// sends, and a host of 0 gives no note even then. Sender 60 against host 50 names both people: Cy
// from the DAW figures, Ann from the session.
TEST(DetailRows, DawNoteByWhoSendsTheDawSound) {
  struct Case {
    const char* name;
    bool host;
    int64_t daw_sender, my_uid, host_uid;
    const char* note;
  };
  const Case kCases[] = {
      {"from_the_host", false, 50, 20, 50, ""},
      {"from_someone_else", false, 60, 20, 50, "DAW audio comes from Cy, the screen from Ann."},
      {"nobody_sends", false, 0, 20, 50, "No DAW audio yet: Ann's plugin isn't sending."},
      {"no_host", false, 0, 20, 0, ""},
      {"host_not_sending", true, 0, 50, 50,
       "Your DAW audio isn't going out yet: put Quorvel Session on your master track and set it to Send."},
      {"host_sending", true, 50, 50, 50, ""},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    Inputs in = viewer();
    in.i_am_host = c.host;
    in.daw->host_uid = c.daw_sender;
    in.daw->host_name = "Cy";
    in.my_uid = c.my_uid;
    in.host_uid = c.host_uid;
    EXPECT_EQ(build(in).daw_note, c.note);
  }
  Inputs in = viewer();
  in.daw->connected = false;
  in.daw->host_uid = 60;
  EXPECT_EQ(build(in).daw_note, "");
}

TEST(DetailRows, DawRowAndPlayingLabel) {
  Inputs in = viewer();
  // Halves round up in this row: 40.5 gives 41 ms, 255.5 gives 256 kbit/s, and a loss of 0.0125 is
  // 1.25%, shown as 1.3%.
  in.daw->playout = {.playing = true, .codec = "", .buffer_ms = 40.5, .kbps = 255.5, .loss = 0.0125};
  in.daw->label = "  FLAC 48k ";
  Rows r = build(in);
  EXPECT_EQ(value_of(r.streams, "DAW audio"), "Audio from Ann, buffer 41 ms, 1.3% repaired, 256 kbit/s");
  // The label is trimmed first. A format such as FLAC 48k goes in brackets after "DAW master", a
  // name such as Verse 2 stands alone, and a blank label leaves just "DAW master".
  EXPECT_EQ(r.playing, "DAW master (FLAC 48k)");
  in.daw->label = "Verse 2";
  EXPECT_EQ(build(in).playing, "Verse 2");
  in.daw->label = " ";
  EXPECT_EQ(build(in).playing, "DAW master");
  // With no sender the playing label goes away, but the stream row still describes the sound,
  // because running playout is checked before the sender.
  in.daw->host_uid = 0;
  EXPECT_EQ(build(in).playing, "");
  EXPECT_EQ(value_of(build(in).streams, "DAW audio"), "Audio from Ann, buffer 41 ms, 1.3% repaired, 256 kbit/s");
  in.daw->playout.playing = false;
  EXPECT_EQ(value_of(build(in).streams, "DAW audio"), "Nobody is sending DAW audio");
  in.daw->host_uid = 50;
  EXPECT_EQ(value_of(build(in).streams, "DAW audio"), "Waiting for audio");
  // From here each change adds a condition without undoing the earlier ones, which fixes the
  // precedence: off in the app beats waiting, sending it yourself beats off, and sound playing in
  // the plugin beats that.
  in.daw->enabled = false;
  EXPECT_EQ(value_of(build(in).streams, "DAW audio"), "Off in the app");
  in.daw->host_uid = in.my_uid;
  EXPECT_EQ(value_of(build(in).streams, "DAW audio"), "You are sending it from your DAW");
  in.daw->plugin_playing = true;
  EXPECT_EQ(value_of(build(in).streams, "DAW audio"),
            "Playing in your Quorvel plugin (the app stays quiet to avoid double sound)");
  in.daw.reset();
  EXPECT_EQ(value_of(build(in).streams, "DAW audio"), "Not received in the app");
}

TEST(DetailRows, AViewersStreamsAndStages) {
  Inputs in = viewer();
  // Just peer 7 at level 0.2 counts as talking; 0.005 is too quiet. The Voice row's 61 ms is peer
  // 5's target of 61.9 with the fraction cut, while its stage row rounds the same figure to 62.
  // Repaired is 10 out of 990 + 10, so 1.0%.
  in.talkers = {{.peer = 5,
                 .level = 0.0,
                 .target_ms = 61.9,
                 .buffer_ms = 44.5,
                 .sync_floor_ms = 20,
                 .jitter_ms = 3.2,
                 .decoded = 990,
                 .concealed = 10},
                {.peer = 6, .level = 0.005, .target_ms = 40},
                {.peer = 7, .level = 0.2, .target_ms = 30}};
  in.frames_received = 300;
  in.frames_restored = 4;
  in.frames_resent = 2;
  in.frames_lost = 1;
  in.parity_seen_ago_us = 2'900'000;
  in.clicks = {.typical_ms = 80.4, .slow_ms = 140.5, .host_ms = 30, .count = 12};
  in.best_transit_us = 41'600;
  in.av_offset_ms = -12.5;
  in.rtt_ms = 45;
  in.voice_out_ms = 20;
  in.cameras = 2;
  const Rows r = build(in);
  const std::vector<LabelValue> streams = {
      {"DAW audio", "Waiting for audio"},
      {"Voice", "1 talking, buffer 61 ms, 1.0% repaired"},
      {"Screen", "Receiving, 300 frames, in sync with voice within 13 ms"},
      {"Picture repair", "4 frames restored by parity, 2 resent, 1 lost"},
      {"Click to picture", "80 ms typical, 141 ms slow (30 ms of it on the host; last 12 clicks)"},
      {"Camera", "2 on (lowest priority)"}};
  EXPECT_EQ(r.streams, streams);
  // One way is half the round trip with the fraction cut, 22.5 to 22, whereas a transit of 41.6 ms
  // rounds to 42. The lists are compared whole, so the order of rows counts too.
  const std::vector<LabelValue> stages = {{"Network round trip", "45 ms (one way ~22 ms)"},
                                          {"Voice 5", "buffer 45 ms (target 62, sync floor 20), jitter 3 ms"},
                                          {"Voice 6", "buffer 0 ms (target 40, sync floor 0), jitter 0 ms"},
                                          {"Voice 7", "buffer 0 ms (target 30, sync floor 0), jitter 0 ms"},
                                          {"Screen", "best transit 42 ms, held 120 ms for sync (voice)"},
                                          {"Voice output queue", "20 ms"}};
  EXPECT_EQ(r.stages, stages);
  EXPECT_EQ(latency_line({stages[0], stages[5]}),
            "latency: Network round trip: 45 ms (one way ~22 ms) | Voice output queue: 20 ms");
}

TEST(DetailRows, ScreenRowsByRoleAndSync) {
  Inputs in = viewer();
  // The limit is 3 s: exactly that is already too old, while the 2.9 s of the test above brings no
  // remark about parity.
  in.parity_seen_ago_us = 3'000'000;
  in.daw->sync_source = "plugin";
  in.frames_received = 9;
  Rows r = build(in);
  EXPECT_EQ(value_of(r.streams, "Screen"), "Receiving, 9 frames, held 120 ms to match the DAW audio");
  EXPECT_EQ(value_of(r.streams, "Picture repair"),
            "0 frames restored by parity, 0 resent, 0 lost (no parity from this host or relay)");
  EXPECT_EQ(value_of(r.streams, "Click to picture"), "<absent>");
  in.parity_seen_ago_us.reset();
  EXPECT_EQ(value_of(build(in).streams, "Picture repair"),
            "0 frames restored by parity, 0 resent, 0 lost (no parity from this host or relay)");
  in.best_transit_us = INT64_MAX;
  EXPECT_EQ(value_of(build(in).stages, "Screen"), "best transit 10000 ms, held 120 ms for sync (plugin)");

  Inputs host;
  host.i_am_host = true;
  host.sharing = true;
  host.screen_on = true;
  // The rate is cut to whole kbit/s, 2499 and not 2500, while 29.5 fps rounds to 30 and 12.5%
  // extra to 13%.
  host.rate_bps = 2'499'999;
  host.fps = 29.5;
  host.reason = "steady";
  host.parity_on = true;
  host.parity_extra = 0.125;
  host.parity_loss = 0.034;
  host.parity_pieces = 77;
  r = build(host);
  EXPECT_EQ(value_of(r.streams, "Screen"), "Sending 2499 kbit/s at up to 30 fps (steady)");
  EXPECT_EQ(value_of(r.streams, "Picture protection"),
            "Parity on: 13% extra for loss up to 3.4%, 77 parity pieces sent");
  EXPECT_EQ(value_of(r.streams, "Picture repair"), "<absent>");
  EXPECT_EQ(value_of(r.stages, "Screen"), "<absent>");
  EXPECT_EQ(value_of(r.streams, "Voice"), "Nobody talking");
  EXPECT_EQ(value_of(r.streams, "Camera"), "None on");
  host.parity_on = false;
  EXPECT_EQ(value_of(build(host).streams, "Picture protection"),
            "Parity off (no viewer takes it, or the picture goes over the WebSocket)");
  Inputs nobody;
  EXPECT_EQ(value_of(build(nobody).streams, "Screen"), "Nobody sharing");
}

// A nonzero parameter wins over the DAW's figure and is capped, so 350 becomes 200; at 0 the DAW's
// 150 is used. Low delay, or being the host, gives no delay even with both values set.
TEST(DetailRows, VoiceSyncDelayForTheHostsTalker) {
  struct Case {
    const char* name;
    uint32_t param_ms;
    std::optional<double> daw_ms;
    bool low_delay, host;
    std::optional<uint32_t> delay;
  };
  const Case kCases[] = {
      {"param", 80, 150.0, false, false, 80},
      {"capped", 350, std::nullopt, false, false, 200},
      {"from_the_daw", 0, 150.0, false, false, 150},
      {"none", 0, std::nullopt, false, false, std::nullopt},
      {"low_delay", 80, 150.0, true, false, std::nullopt},
      {"host", 80, 150.0, false, true, std::nullopt},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    Inputs in = viewer();
    in.sync_param_ms = c.param_ms;
    in.daw_sync_ms = c.daw_ms;
    in.low_delay = c.low_delay;
    in.i_am_host = c.host;
    EXPECT_EQ(build(in).host_voice_delay_ms, c.delay);
  }
}

}  // namespace
}  // namespace qv_engine::session::detail
