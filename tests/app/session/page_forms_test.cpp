/*
 * Pins the exact text of the JSON records for screen sources, audio apps, permissions, recording
 * state, sessions and translation events. Each test fills records in memory, passes them to their
 * writer and compares the result as a string with a golden file or a short literal. Because
 * nothing is parsed back, a change in key order, spacing, number format or escaping fails a test
 * even when the JSON means the same. The tests share only the golden reader and keep no state
 * between them, so they can run in any order.
 */
#include "app/session/page_forms.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <limits>
#include <nlohmann/json.hpp>

#include "app/record/commands.hpp"
#include "app/session/context.hpp"
#include "app/session/sessions.hpp"
#include "qv_engine/signin/records.hpp"
#include "qv_engine/translate/pipeline.hpp"

namespace {

namespace signin = qv_engine::signin;
namespace forms = qv_app::session::page_forms;

// Trailing newlines are dropped so that a golden may end with one, as editors like to leave it,
// while the writers' text has none. A file that cannot be opened reads as an empty string, so a
// wrong name shows up as a text mismatch and not as an open error.
std::string data(const std::string& name) {
  std::ifstream in(std::string(QV_SOURCE_DIR) + "/tests/data/app/" + name, std::ios::binary);
  // Stream buffer iterators copy each byte, whereas formatted extraction would skip the spaces
  // inside titles and names.
  std::string s{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  while (!s.empty() && s.back() == '\n') s.pop_back();
  return s;
}

// The goldens were written by hand from the records' field tables.
TEST(Records, SourcesAndPermissionsKeepTheirFieldOrder) {
  // The second entry holds the awkward values: a negative fractional position and a NaN width, for
  // which JSON has no number.
  const std::vector<qv_platform::Monitor> monitors = {
      {.id = "1",
       .name = "Display 1",
       .width = 2560,
       .height = 1440,
       .x = 0,
       .y = 0,
       .w = 1280,
       .h = 720,
       .primary = true},
      {.id = "w:77",
       .name = "Editor - notes.txt",
       .width = 800,
       .height = 600,
       .x = -10.5,
       .y = 20,
       .w = std::numeric_limits<double>::quiet_NaN(),
       .h = 300,
       .window = true,
       .app = "Editor"},
  };
  EXPECT_EQ(forms::monitors_text(monitors), data("records_monitors.json"));

  // The quotes in the second name must be escaped, and 4294967295 is the largest 32-bit unsigned
  // value, which would turn negative if written as a signed 32-bit number.
  const std::vector<qv_app::voice::AudioApp> apps = {{"org.example.player", "Player", 4242},
                                                     {"synth", "Synth \"2\"", 4294967295u}};
  EXPECT_EQ(forms::audio_apps_text(apps), data("records_audio_apps.json"));

  EXPECT_EQ(forms::permission_status_text({.screen = true, .accessibility = false}),
            R"({"required":true,"screen":true,"accessibility":false})");
}

TEST(Records, RecordingStateListsItsKeysAlphabetically) {
  // With no status at all, the text shrinks to the single key.
  EXPECT_EQ(qv_app::record::rec_status_text(std::nullopt), R"({"on":false})");
  const qv_app::record::recorder::RecStatus s{.dir = "/home/ada/Music/Quorvel Session",
                                              .error = "",
                                              .secs = 61,
                                              .bytes = 1234567,
                                              .dropped = 2,
                                              .on = true,
                                              .paused = true};
  EXPECT_EQ(qv_app::record::rec_status_text(s), data("records_rec_status.json"));
}

TEST(Records, SessionsWriteAbsentPartsAsNull) {
  signin::SessionInfo bare;
  bare.sid = "AAAAAAAAAAAAAAAAAAAAAA";
  bare.title = "Friday jam";
  bare.role = "musician";
  bare.status = "upcoming";
  EXPECT_EQ(qv_app::core::session_json(bare).dump(), data("records_session_bare.json"));

  // Starting from the bare record keeps its sid, title and "upcoming" status; the role is
  // overwritten.
  signin::SessionInfo full = bare;
  full.role = "owner";
  full.owner = signin::User{.uid = 42, .name = "Ada", .handle = "ada", .avatar = "/a/42.png"};
  full.members = 3;
  full.live = true;
  full.invite_url = "https://quorvel.example/j/x";
  full.starts_at = "2026-12-18T20:00:00Z";
  full.duration_min = 90;
  full.open_door = true;
  full.ready = true;
  full.allowed =
      signin::Allowed{.daw_audio = true, .mic = true, .camera = false, .screen = true, .control = false};
  full.files = "members";
  full.relay_epoch = 7;
  full.broadcast =
      signin::BroadcastInfo{.id = "b1", .started_at = "2026-12-18T20:01:00Z", .live = true, .page = false};
  EXPECT_EQ(qv_app::core::session_json(full).dump(), data("records_session_full.json"));
}

TEST(Records, TranslationEventsKeepTheirFieldOrder) {
  const qv_engine::translate::pipeline::TrLine line{.peer = 3,
                                                    .seq = 12,
                                                    .orig = "privet",
                                                    .orig_lang = "ru",
                                                    .text = "hello",
                                                    .lang = "en",
                                                    .fin = true,
                                                    .via = "server",
                                                    .check = false,
                                                    .spoken = true,
                                                    .skipped = false};
  EXPECT_EQ(line.to_json(), data("records_tr_line.json"));
  // Fields not assigned here keep their defaults.
  qv_engine::translate::pipeline::TrStatus status;
  status.engine = "ready";
  status.voice = true;
  status.server_on = true;
  status.server_peers = {2, 3};
  status.capable_peers = {4};
  status.asr = "streaming";
  EXPECT_EQ(status.to_json(), data("records_tr_status.json"));
}

}  // namespace
