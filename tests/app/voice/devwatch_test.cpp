/*
 * Checks how reopen_reason turns one snapshot of device facts into the text of a reason to reopen
 * the audio, or into no value when the open devices should stay. The rows of one table use a
 * healthy base snapshot or an edited copy of it, so an unexpected answer points to the edited
 * facts. Together they fix the order and limits of the rules: a disconnect wins over idle time,
 * idle speakers count from 3000 ms on, and a changed system default matters only while no device
 * is chosen.
 */
#include "app/voice/devwatch.hpp"

#include <gtest/gtest.h>

namespace qv_app::voice::devwatch {
namespace {

using std::chrono::milliseconds;

TEST(ReopenReason, Cases) {
  // Open on "Speakers" and "Mic", nothing chosen, defaults unchanged.
  const DeviceFacts base{
      .open_speakers = "Speakers", .open_mic = "Mic", .system_speakers = "Speakers", .system_mic = "Mic"};
  struct Case {
    const char* name;
    DeviceFacts facts;
    std::optional<std::string_view> reason;
  };
  // Edits a copy, so one row's changes never leak into base or another row.
  auto with = [&](auto edit) {
    DeviceFacts f = base;
    edit(f);
    return f;
  };
  const Case kCases[] = {
      {"all well", base, std::nullopt},
      {"disconnected beats everything", with([](DeviceFacts& f) {
         f.disconnected = true;
         // Far over the 3000 ms limit, so this alone would give "speakers stopped"; the row proves
         // which check comes first.
         f.speakers_idle = milliseconds(9000);
       }),
       "audio device disconnected"},
      {"speakers idle 2.999 s", with([](DeviceFacts& f) { f.speakers_idle = milliseconds(2999); }), std::nullopt},
      {"speakers idle 3 s", with([](DeviceFacts& f) { f.speakers_idle = milliseconds(3000); }),
       "speakers stopped"},
      {"microphone idle 3 s", with([](DeviceFacts& f) { f.mic_idle = milliseconds(3000); }), "microphone stopped"},
      {"chosen speakers back", with([](DeviceFacts& f) {
         f.chosen_speakers = "Headset";
         f.chosen_speakers_present = true;
       }),
       "chosen speakers are back"},
      {"chosen speakers absent: the fallback stays, the default is not looked at", with([](DeviceFacts& f) {
         f.chosen_speakers = "Headset";
         f.system_speakers = "Other";
       }),
       std::nullopt},
      {"chosen microphone back", with([](DeviceFacts& f) {
         f.chosen_mic = "USB Mic";
         f.chosen_mic_present = true;
       }),
       "chosen microphone is back"},
      {"system speakers changed", with([](DeviceFacts& f) { f.system_speakers = "HDMI"; }),
       "system speakers changed"},
      {"system microphone changed", with([](DeviceFacts& f) { f.system_mic = "Webcam"; }),
       "system microphone changed"},
      {"empty default name", with([](DeviceFacts& f) { f.system_speakers = ""; }), std::nullopt},
      {"missing default name", with([](DeviceFacts& f) { f.system_speakers.reset(); }), std::nullopt},
      {"names differ in case only", with([](DeviceFacts& f) { f.system_speakers = "speakers"; }),
       "system speakers changed"},
      {"a chosen device overrides the default", with([](DeviceFacts& f) {
         // The choice equals the open device, so the differing default HDMI gives no reason.
         f.chosen_speakers = "Speakers";
         f.system_speakers = "HDMI";
       }),
       std::nullopt},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(reopen_reason(c.facts), c.reason);
  }
}

}  // namespace
}  // namespace qv_app::voice::devwatch
