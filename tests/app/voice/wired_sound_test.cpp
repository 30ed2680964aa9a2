// The session's sound as the program wires it: two application cores join one room through
// the join command against the local service and relay, each with its voice audio on
// sound devices. What is checked is what a member's speakers play and what a viewer of the
// room receives as the host's program mix (the program audio packets the relay carries,
// decoded as a viewer would).
//
// There is no sound card here. The devices are ALSA file devices over the null device whose
// files are named pipes; the test is the sound card's clock, feeding the microphones and
// draining the speakers 10 ms at a time, so the voice audio runs at the pace real devices
// would set. The machine's per-application capture is a stand-in that plays a tone into the
// share's ring at the same pace.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <mutex>
#include <numbers>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/session/joining.hpp"
#include "app/core/settings.hpp"
#include "app/voice/program.hpp"
#include "app/record/recording.hpp"
#include "app/voice/sound_share.hpp"
#include "app/live_room.hpp"
#include "qv_engine/audio/daw.hpp"
#include "qv_engine/audio/sound_send.hpp"
#include "qv_engine/proto/proto.hpp"
#include "qv_engine/session/session.hpp"
#include "app/paced_sound_card.hpp"
#include "temp_dir.hpp"
#include "testkit/relay.hpp"
#include "tone_meter.hpp"
#include "app/joined_slot.hpp"

namespace qv_app {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Json = nlohmann::json;
using testkit::Relay;

constexpr char kSid[] = "WiredSoundSession00001";  // 22 characters
constexpr uint32_t kRate = 44100;                  // the null device's default rate
constexpr uint32_t kChannels = 2;
constexpr double kVoiceHz = 440.0;
constexpr double kSoundHz = 660.0;

// The machine's application capture: every application it lists plays a steady tone,
// pushed into the share's ring 10 ms at a time. Counts the captures that are running.
class TonePlatform final : public voice::SoundPlatform {
 public:
  bool access() override { return true; }
  std::expected<std::vector<voice::AudioApp>, std::string> apps() override {
    return std::vector<voice::AudioApp>{{.id = "tone.player", .name = "Tone Player", .pid = 1}};
  }
  std::expected<std::unique_ptr<voice::SoundCapture>, std::string> start(
      const voice::SoundTarget&, std::shared_ptr<voice::SoundRing> ring) override {
    return std::make_unique<Capture>(ring->input(), running_);
  }
  int running() const { return running_->load(); }

 private:
  class Capture final : public voice::SoundCapture {
   public:
    Capture(std::shared_ptr<qv_engine::musicsend::InputRing> ring, std::shared_ptr<std::atomic<int>> running)
        : running_(std::move(running)) {
      ++*running_;
      thread_ = std::thread([this, ring = std::move(ring)] {
        constexpr size_t kFrames = 480;  // 10 ms at 48 kHz
        std::vector<float> block(kFrames * 2);
        const double w = 2 * std::numbers::pi * kSoundHz / 48000.0;
        uint64_t n = 0;
        const auto start = std::chrono::steady_clock::now();
        for (uint64_t tick = 0; !stop_; ++tick) {
          std::this_thread::sleep_until(start + tick * 10ms);
          for (size_t i = 0; i < kFrames; ++i, ++n)
            block[2 * i] = block[2 * i + 1] = float(0.3 * std::sin(w * double(n)));
          ring->push(block);
        }
      });
    }
    ~Capture() override {
      stop_ = true;
      thread_.join();
      --*running_;
    }

   private:
    std::shared_ptr<std::atomic<int>> running_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
  };
  std::shared_ptr<std::atomic<int>> running_ = std::make_shared<std::atomic<int>>(0);
};

// A viewer of the room: decodes the host's program audio packets (kind 7) in the order the
// relay carried them, as one stream of mono samples at 48 kHz.
class ProgramListener {
 public:
  explicit ProgramListener(const Relay& relay) : relay_(relay) {}
  // Takes what arrived since the last call; the decoded samples so far.
  const std::vector<float>& heard() {
    const auto all = relay_.binaries();
    std::vector<float> out(1920);
    for (; seen_ < all.size(); ++seen_) {
      const auto& m = all[seen_];
      const auto h = qv_engine::proto::Header::parse(m);
      if (!h || h->kind != 7 || m.size() <= 44) continue;
      ++packets_;
      std::fill(out.begin(), out.end(), 0.0f);
      if (!decoder_->decode(qv_base::ByteView(m).subspan(44), out)) continue;
      for (size_t i = 0; i < 960; ++i) samples_.push_back(0.5f * (out[2 * i] + out[2 * i + 1]));
    }
    return samples_;
  }
  size_t packets() const { return packets_; }

 private:
  const Relay& relay_;
  std::unique_ptr<qv_engine::daw::Decoder> decoder_ = qv_engine::daw::make_decoder(2);
  size_t seen_ = 0, packets_ = 0;
  std::vector<float> samples_;
};

// The share of a tone in the last `window` samples and their mean power, measured in 10 ms
// pieces so that the joins the codecs and jitter buffers make do not count against it.
struct Measure {
  double share = 0, power = 0;
};
Measure measure(const std::vector<float>& x, size_t window, double hz, double rate_hz) {
  if (x.size() < window) return {};
  const size_t piece = size_t(rate_hz / 100);
  qv_test::ToneMeter meter{.hz = hz};
  for (size_t at = x.size() - window; at + piece <= x.size(); at += piece) {
    const std::span<const float> s(x.data() + at, piece);
    const qv_test::ToneEnergy t = qv_test::tone_energy(s, hz, rate_hz);
    meter.tone += t.tone;
    meter.total += t.total;
  }
  return {meter.share(), meter.total / double(window)};
}

using Member = testing::LiveMember;

class WiredSound : public testing::LiveRoom {
 protected:
  void SetUp() override {
    open_room(kSid, "Wired sound");
    make(ann_, {.token = "tok-ann",
                .name = "Ann",
                .mic = "qvquiet",
                .output = "qvann",
                .sound = &platform_,
                .pages = true});
    make(bea_, {.token = "tok-bea",
                .name = "Bea",
                .mic = "qvtalk",
                .output = "qvbea",
                .sound = &platform_,
                .pages = true});
  }

  void TearDown() override {
    // A recording a failed check left running is finished before its session goes.
    if (const auto r = qv_app::testing::recording_of(*ann_.app)) record::recorder::stop(*r);
    LiveRoom::TearDown();
  }

  // Both join through the command; Ann hosts, and one viewer watches the room.
  void join_both() {
    ASSERT_EQ(session::join(*ann_.ctx, kSid, "Wired sound"), core::dispatch::reply_null());
    ASSERT_TRUE(Relay::wait_until([&] { return ann_.state().status == "live" && ann_.state().i_am_host; }));
    ASSERT_EQ(session::join(*bea_.ctx, kSid, "Wired sound"), core::dispatch::reply_null());
    ASSERT_TRUE(
        Relay::wait_until([&] { return ann_.state().peers.size() == 2 && bea_.state().peers.size() == 2; }));
    relay_.send_text_all(Json{{"t", "watchers"}, {"n", 1}}.dump());
  }

  // Bea shares the tone player's sound through the command.
  void bea_shares() {
    core::dispatch::SoundSpec spec{.mode = "app", .app = "tone.player", .app_name = "Tone Player"};
    ASSERT_EQ(session::sound_start(*bea_.ctx, spec), core::dispatch::reply_null());
    ASSERT_TRUE(Relay::wait_until([&] { return ann_.session()->state().sounds.size() == 1; }));
  }

  // The program's note as the page shows it.
  std::string program_note() const {
    const Json p = Json::parse(qv_engine::session::state_json(ann_.state()))["program"];
    return p.is_object() ? p.value("note", "") : "";
  }

  qv_test::PacedSoundCard card_{
      {"ann", "bea"},
      kVoiceHz,
      "qv-wired-alsa"};  // made before the members, gone after them: the devices keep their pace to the end
  TonePlatform platform_;
  Member ann_, bea_;
};

// The page's audio status names the devices the join's voice audio opened, as the settings
// name them, with the output's format; none is missing, none is a headset.
TEST_F(WiredSound, ThePageNamesTheDevicesTheVoiceOpened) {
  join_both();
  const Json status = ann_.page().ok("audio_status");
  ASSERT_TRUE(status.is_object()) << status.dump();
  EXPECT_EQ(status.value("mic", ""), "qvquiet");
  EXPECT_EQ(status.value("output", ""), "qvann");
  EXPECT_FALSE(status.value("mic_missing", true));
  EXPECT_FALSE(status.value("out_missing", true));
  EXPECT_EQ(status.value("out_channels", 0), int(kChannels));
  EXPECT_EQ(status.value("out_rate", 0u), kRate);
  EXPECT_FALSE(status.value("out_bluetooth", true));
  EXPECT_FALSE(status.value("bt_mono", true));
}

// A viewer of a room without DAW audio hears the members' voices in the host's program:
// Bea talks (a tone on her microphone), and the program Ann sends carries it.
TEST_F(WiredSound, AViewerHearsAMembersVoiceInTheProgram) {
  join_both();
  ASSERT_TRUE(Relay::wait_until([&] {
    return program_note() == "voices and sounds (no DAW audio in the session)";
  })) << program_note();
  bea_.session()->set_muted(false);
  ProgramListener viewer(relay_);
  Measure m;
  const bool heard = Relay::wait_until(
      [&] {
        m = measure(viewer.heard(), 48000, kVoiceHz, 48000);  // the last second
        return m.share > 0.4 && m.power > 1e-4;
      },
      30s);
  EXPECT_TRUE(heard) << "tone share " << m.share << ", power " << m.power << ", program packets "
                     << viewer.packets();
}

// A member's shared sound reaches the listener's speakers and the viewers through the
// host's program, each at its hand-over gain: off air it is silent in both; with the cue
// switch on, the performer hears it again while the viewers still do not.
TEST_F(WiredSound, SharedSoundsFollowTheHandOverAtTheListenerAndInTheProgram) {
  join_both();
  bea_shares();
  const uint32_t ann = ann_.state().me, bea = bea_.state().me;
  ProgramListener viewer(relay_);
  // Half a second of each: Ann's speakers (44.1 kHz) and the program (48 kHz).
  const auto speakers = [&] { return measure(card_.heard(0), kRate / 2, kSoundHz, kRate); };
  const auto program = [&] { return measure(viewer.heard(), 24000, kSoundHz, 48000); };
  const auto plays = [](Measure m) { return m.share > 0.4 && m.power > 1e-4; };
  const auto silent = [](Measure m) { return m.power < 1e-6; };

  EXPECT_TRUE(Relay::wait_until([&] { return plays(speakers()); }, 30s)) << "Ann's speakers: " << speakers().power;
  EXPECT_TRUE(Relay::wait_until([&] { return plays(program()); }, 30s)) << "the program: " << program().power;

  // The room puts Ann on air and Bea off it.
  relay_.send_text_all(Json{{"t", "b2b"}, {"on", true}, {"a", ann}, {"b", bea}, {"air", ann}}.dump());
  EXPECT_TRUE(Relay::wait_until([&] { return silent(speakers()); }, 30s))
      << "Ann's speakers: " << speakers().power;
  EXPECT_TRUE(Relay::wait_until([&] { return silent(program()); }, 30s)) << "the program: " << program().power;

  // Ann cues: she hears Bea's deck again; the viewers still hear the plan's gains.
  EXPECT_TRUE(ann_.page().ok("b2b_cue", {{"on", true}}).is_null());
  EXPECT_TRUE(Relay::wait_until([&] { return plays(speakers()); }, 30s)) << "Ann's speakers: " << speakers().power;
  EXPECT_TRUE(silent(program())) << "the program: " << program().power;
}

// A listener turns a member's voice down from the page: at the listener's speakers the
// member falls silent, and turned back up is heard again.
TEST_F(WiredSound, AListenersPageTurnsAMembersVoiceDownAndUp) {
  join_both();
  EXPECT_TRUE(bea_.page().ok("set_muted", {{"muted", false}}).is_null());
  const uint32_t bea = bea_.state().me;
  const auto speakers = [&] { return measure(card_.heard(0), kRate / 2, kVoiceHz, kRate); };
  const auto heard = [&] {
    return Relay::wait_until(
        [&] {
          const Measure m = speakers();
          return m.share > 0.4 && m.power > 1e-4;
        },
        30s);
  };
  const auto silent = [&] { return Relay::wait_until([&] { return speakers().power < 1e-6; }, 30s); };

  EXPECT_TRUE(heard()) << "Ann's speakers: " << speakers().power;
  EXPECT_TRUE(ann_.page().ok("set_volume", {{"peer", bea}, {"volume", 0}}).is_null());
  EXPECT_TRUE(silent()) << "Ann's speakers: " << speakers().power;
  EXPECT_TRUE(ann_.page().ok("set_volume", {{"peer", bea}, {"volume", 1}}).is_null());
  EXPECT_TRUE(heard()) << "Ann's speakers: " << speakers().power;
}

// The sharer's page sets the level of its shared sound's input: at 0 the sound is silent
// at the listener's speakers and in the host's program; back at 1 both play it again.
TEST_F(WiredSound, ASharersPageSetsItsSoundsLevel) {
  join_both();
  bea_shares();
  ProgramListener viewer(relay_);
  const auto speakers = [&] { return measure(card_.heard(0), kRate / 2, kSoundHz, kRate); };
  const auto program = [&] { return measure(viewer.heard(), 24000, kSoundHz, 48000); };
  const auto plays = [](const auto& at) {
    return Relay::wait_until(
        [&] {
          const Measure m = at();
          return m.share > 0.4 && m.power > 1e-4;
        },
        30s);
  };
  const auto silent = [](const auto& at) { return Relay::wait_until([&] { return at().power < 1e-6; }, 30s); };

  EXPECT_TRUE(plays(speakers)) << "Ann's speakers: " << speakers().power;
  EXPECT_TRUE(plays(program)) << "the program: " << program().power;
  EXPECT_TRUE(bea_.page().ok("sound_level", {{"input", 0}, {"level", 0}}).is_null());
  EXPECT_TRUE(silent(speakers)) << "Ann's speakers: " << speakers().power;
  EXPECT_TRUE(silent(program)) << "the program: " << program().power;
  EXPECT_TRUE(bea_.page().ok("sound_level", {{"input", 0}, {"level", 1}}).is_null());
  EXPECT_TRUE(plays(speakers)) << "Ann's speakers: " << speakers().power;
  EXPECT_TRUE(plays(program)) << "the program: " << program().power;
}

// A session that the relay ends takes the sound share with it: the sender thread ends and
// the application capture stops, without any command.
TEST_F(WiredSound, ASessionTheRelayEndsEndsItsSoundShare) {
  join_both();
  bea_shares();
  ASSERT_EQ(platform_.running(), 1);
  std::weak_ptr<qv_engine::session::SoundSend> sender = bea_.session()->my_sound();
  ASSERT_FALSE(sender.expired());
  relay_.close_all(4011);  // the session has ended
  ASSERT_TRUE(Relay::wait_until([&] { return bea_.state().status == "stopped"; }));
  // The session ends its own sound as it closes, just after it says "stopped".
  EXPECT_TRUE(Relay::wait_until([&] { return bea_.session()->my_sound() == nullptr; }));
  // The sender's thread held the last reference; the capture is stopped on a thread of its own.
  EXPECT_TRUE(Relay::wait_until([&] { return sender.expired(); }));
  EXPECT_TRUE(Relay::wait_until([&] { return platform_.running() == 0; }));
  std::lock_guard lock(bea_.ctx->sound->spec_mutex);
  EXPECT_FALSE(bea_.ctx->sound->spec);
}

// A shared sound outlives a dropped connection: once the relay welcomes the sharer back,
// the room hears the share announced again with its label, and the listener lists it.
TEST_F(WiredSound, ASharedSoundIsAnnouncedAgainAfterAReconnect) {
  join_both();
  bea_shares();
  const auto announced = [&] {
    size_t n = 0;
    for (const std::string& text : relay_.texts()) {
      const Json j = Json::parse(text, nullptr, false);
      if (j.is_object() && j.value("t", "") == "sound" && j.value("on", false) &&
          j.value("label", "") == "Tone Player")
        ++n;
    }
    return n;
  };
  ASSERT_TRUE(Relay::wait_until([&] { return announced() >= 1; }));
  const size_t before = announced();
  const uint32_t first_me = bea_.state().me;

  relay_.drop_all();
  ASSERT_TRUE(
      Relay::wait_until([&] { return bea_.state().me != first_me && bea_.state().status == "live"; }, 30s));
  EXPECT_TRUE(Relay::wait_until([&] { return announced() > before; })) << "the share was not announced again";
  EXPECT_NE(bea_.session()->my_sound(), nullptr);
  EXPECT_TRUE(Relay::wait_until([&] {
    const auto sounds = ann_.session()->state().sounds;
    return sounds.size() == 1 && sounds[0].peer == bea_.state().me;
  })) << "Ann does not list Bea's sound";
}

// The settings' DAW switch and volume: the join starts the DAW link with them, and a change
// reaches the running link at once. Checked where the output callback reads them and where
// the page sees them.
TEST_F(WiredSound, TheDawSwitchAndVolumeReachThePlayout) {
  ann_.app->settings.daw_audio = false;
  ann_.app->settings.daw_volume = 3.0f;
  ASSERT_EQ(session::join(*ann_.ctx, kSid, "Wired sound"), core::dispatch::reply_null());
  const auto daw_view = [&] { return Json::parse(qv_engine::session::state_json(ann_.state()))["daw"]; };
  const auto page_shows = [&](bool enabled, double volume) {
    return Relay::wait_until([&] {
      ann_.session()->notify_ui();
      const Json d = daw_view();
      return d.is_object() && d.value("enabled", !enabled) == enabled &&
             std::abs(d.value("volume", -1.0) - volume) < 1e-6;
    });
  };
  EXPECT_TRUE(page_shows(false, 2.0)) << daw_view().dump();
  auto out = voice::program::daw_output(*ann_.session(), 48000);
  ASSERT_TRUE(out);
  EXPECT_FALSE(out->enabled());
  EXPECT_FLOAT_EQ(out->volume(), 2.0f);

  EXPECT_FALSE(core::settings_set(*ann_.app, R"({"daw_audio": true, "daw_volume": 0.5})"));
  EXPECT_TRUE(out->enabled());
  EXPECT_FLOAT_EQ(out->volume(), 0.5f);
  EXPECT_TRUE(page_shows(true, 0.5)) << daw_view().dump();
  EXPECT_FALSE(core::settings_set(*ann_.app, R"({"daw_audio": false, "daw_volume": -1})"));
  EXPECT_FALSE(out->enabled());
  EXPECT_FLOAT_EQ(out->volume(), 0.0f);
}

// The file's 24-bit samples as floats, and its header's figures, or nothing when the
// header does not describe the file as a whole.
struct Wav {
  uint16_t channels = 0;
  uint32_t rate_hz = 0;
  std::vector<float> samples;  // interleaved
};
std::optional<Wav> read_wav(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  const std::vector<uint8_t> b((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (b.size() < 44) return std::nullopt;
  const auto u16 = [&](size_t at) { return uint16_t(b[at] | b[at + 1] << 8); };
  const auto u32 = [&](size_t at) { return uint32_t(u16(at) | uint32_t(u16(at + 2)) << 16); };
  const auto tag = [&](size_t at) {
    return std::string(b.begin() + ptrdiff_t(at), b.begin() + ptrdiff_t(at + 4));
  };
  Wav w{.channels = u16(22), .rate_hz = u32(24)};
  const uint32_t data = u32(40);
  if (tag(0) != "RIFF" || tag(8) != "WAVE" || tag(12) != "fmt " || tag(36) != "data" || u32(16) != 16 ||
      u16(20) != 1 || u16(34) != 24 || w.channels == 0 || u16(32) != w.channels * 3 ||
      u32(28) != w.rate_hz * w.channels * 3 || data % (w.channels * 3) != 0)
    return std::nullopt;
  // An odd data chunk is followed by the pad byte RIFF asks for, which the RIFF size counts.
  const uint32_t pad = data & 1;
  if (u32(4) != data + 36 + pad || b.size() != 44 + size_t(data) + pad) return std::nullopt;
  for (size_t at = 44; at + 3 <= 44 + size_t(data); at += 3) {
    const int32_t v = int32_t(uint32_t(b[at]) << 8 | uint32_t(b[at + 1]) << 16 | uint32_t(b[at + 2]) << 24) >> 8;
    w.samples.push_back(float(v) / 8388607.0f);
  }
  return w;
}

// Ann records her session's sound with stems from her page while Bea talks: each stem is a
// whole WAV file of its own channel count, Bea's voice is in the mix and in the other
// voices' stem, and the DAW stem stays silent.
TEST_F(WiredSound, ARecordingsStemsHoldEachSourceOfTheSession) {
  // The relay keeps the room as the service's does: it confirms Ann's ask to record and
  // marks her in every later roster. A roster that forgot her (a link joining late on a
  // loaded machine sends one) would take her confirmation back.
  // Ann joins first: the first relay token seen is hers, and she owns the session.
  relay_.keep_room([first = std::make_shared<std::string>()](const std::string& token) {
    if (first->empty()) *first = token;
    const bool ann = token == *first;
    return std::optional<testkit::RelayMember>(testkit::RelayMember{
        .uid = ann ? 101 : 102, .name = ann ? "Ann" : "Bea", .role = ann ? "owner" : "musician"});
  });
  join_both();
  bea_.session()->set_muted(false);
  const Json start = ann_.page().ok("rec_start", {{"picture", false}, {"stems", true}, {"stamp", "stems"}});
  ASSERT_TRUE(start.is_object()) << start.dump();

  // Bea's voice plays on Ann's speakers; then one more second of the card's clock is recorded.
  ASSERT_TRUE(
      Relay::wait_until([&] { return measure(card_.heard(0), kRate / 2, kVoiceHz, kRate).share > 0.4; }, 30s));
  const size_t then = card_.heard(0).size();
  ASSERT_TRUE(Relay::wait_until([&] { return card_.heard(0).size() >= then + kRate; }, 30s));
  const Json stopped = ann_.page().ok("rec_stop");
  ASSERT_TRUE(stopped.is_object()) << stopped.dump();
  EXPECT_EQ(stopped.value("error", "?"), "");

  std::map<std::string, fs::path> files;
  for (const Json& f : stopped["files"]) {
    const fs::path p = f.get<std::string>();
    for (const char* kind :
         {" - mix.wav", " - DAW and app audio.wav", " - other voices.wav", " - my microphone.wav"})
      if (p.filename().string().ends_with(kind)) files[kind] = p;
  }
  ASSERT_EQ(files.size(), 4u) << stopped.dump();
  const std::map<std::string, uint16_t> channels = {
      {" - mix.wav", 2}, {" - DAW and app audio.wav", 2}, {" - other voices.wav", 1}, {" - my microphone.wav", 1}};
  std::map<std::string, Wav> wavs;
  for (const auto& [kind, path] : files) {
    auto w = read_wav(path);
    ASSERT_TRUE(w) << path << " is not a whole 24-bit WAV file";
    EXPECT_EQ(w->channels, channels.at(kind)) << kind;
    wavs[kind] = std::move(*w);
  }
  const uint32_t rate = wavs[" - mix.wav"].rate_hz;
  for (const auto& [kind, w] : wavs) {
    EXPECT_EQ(w.rate_hz, rate) << kind;
    // Every stem covers the same stretch of time.
    EXPECT_EQ(w.samples.size() / w.channels, wavs[" - mix.wav"].samples.size() / 2) << kind;
  }

  // The clearest half second of the tone in a file's first channel (a loaded machine may
  // leave gaps in what the speakers played, and so in what was recorded).
  const auto tone_in = [&](const Wav& w) {
    std::vector<float> mono;
    for (size_t i = 0; i + w.channels <= w.samples.size(); i += w.channels) mono.push_back(w.samples[i]);
    Measure best;
    for (size_t end = rate / 2; end <= mono.size(); end += rate / 10) {
      const Measure m =
          measure(std::vector<float>(mono.begin(), mono.begin() + ptrdiff_t(end)), rate / 2, kVoiceHz, rate);
      if (m.share > best.share) best = m;
      best.power = std::max(best.power, m.power);
    }
    return best;
  };
  // The recorder lets go of blocks it cannot take at once, so a loaded machine leaves gaps
  // in the tone; noise alone would give a share near 0.01.
  const Measure voices = tone_in(wavs[" - other voices.wav"]);
  EXPECT_GT(voices.share, 0.15) << "power " << voices.power;
  EXPECT_GT(voices.power, 1e-5);
  const Measure mix = tone_in(wavs[" - mix.wav"]);
  EXPECT_GT(mix.share, 0.15) << "power " << mix.power;
  EXPECT_LT(tone_in(wavs[" - DAW and app audio.wav"]).power, 1e-6);
}

}  // namespace
}  // namespace qv_app
