/*
 * Stands in for the parts a session talks to, so that a test can script their answers and read
 * back what the session asked. Fakes owns one object of each kind through shared pointers, and
 * neighbours() gives the session those same pointers, so the test and the session work on the same
 * objects. A callback installed with probe_with hears the calls of several fakes in one sequence,
 * which lets a test check their order. FakeE2e stands apart from that set, and Published gathers
 * the state copies the session sends out. Only some records are guarded by a mutex, so a test has
 * to know which thread writes a record before reading it during a live session.
 */
#pragma once
// Fakes of the session's neighbours that record what the session asked of them.

#include <algorithm>
#include <atomic>
#include <functional>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "qv_engine/proto/proto.hpp"
#include "qv_engine/session/session.hpp"

namespace qv_engine::session::fakes {

// Told the name of every call the session makes of the fakes that carry one.
struct Probe {
  // Empty unless a test sets it. The fakes call it before they record the call, so a callback that
  // looks at the fake still sees it as it was before.
  std::function<void(std::string_view)> on_call;
  void operator()(std::string_view what) const {
    if (on_call) on_call(what);
  }
};

struct FakeVoiceIn : VoiceIn {
  Probe probe;
  std::vector<std::pair<uint32_t, float>> talker_levels;
  std::vector<uint32_t> restarted;
  // One entry for each call, repeats included, so a test can tell one call from two with the same
  // peers.
  std::vector<std::vector<uint32_t>> kept;
  std::vector<std::pair<uint32_t, float>> levels() override { return talker_levels; }
  void keep_only(const std::vector<uint32_t>& peers) override {
    probe("voice.keep_only");
    kept.push_back(peers);
  }
  void restart(uint32_t peer) override {
    probe("voice.restart");
    restarted.push_back(peer);
  }
  // Keeps the last volume for each peer; earlier ones are overwritten.
  std::map<uint32_t, float> volumes;
  void set_volume(uint32_t peer, float volume) override {
    probe("voice.set_volume");
    volumes[peer] = volume;
  }
  std::vector<Talker> talker_figures;
  // A peer mapped to nullopt had its delay withdrawn by a call, whereas a peer missing from the
  // map was never mentioned.
  std::map<uint32_t, std::optional<uint32_t>> extra_delays;
  std::vector<Talker> talkers() override { return talker_figures; }
  void set_extra_delay(uint32_t peer, std::optional<uint32_t> delay_ms) override { extra_delays[peer] = delay_ms; }
};

struct FakeMixer : SoundMix {
  Probe probe;
  // Guards ticks alone; the lists and clears are written without it.
  std::mutex mutex;
  std::vector<std::tuple<uint32_t, std::string, std::string>> announced;
  int clears = 0;
  int ticks = 0;
  void clear_sources() override {
    probe("mixer.clear_sources");
    ++clears;
    // announced therefore holds just the sources named since the last clear, and clears tells how
    // many times that happened.
    announced.clear();
  }
  bool announce_src(uint32_t peer, const std::string& name, const std::string& label) override {
    probe("mixer.announce_src");
    announced.emplace_back(peer, name, label);
    return true;
  }
  void keep_only(const std::vector<uint32_t>&) override { probe("mixer.keep_only"); }
  void tick() override {
    std::lock_guard lock(mutex);
    ++ticks;
  }
  std::vector<SoundView> views() override { return {}; }
  std::vector<uint32_t> removed;
  std::vector<std::tuple<uint32_t, bool, float>> volumes;
  void remove_src(uint32_t peer) override {
    probe("mixer.remove_src");
    removed.push_back(peer);
  }
  void set_volume(uint32_t peer, bool muted, float volume) override {
    probe("mixer.set_volume");
    volumes.emplace_back(peer, muted, volume);
  }
};

struct FakeGains : Gains {
  Probe probe;
  uint32_t me = 0;
  std::string last_plan;
  void set_me(uint32_t peer) override {
    probe("gains.set_me");
    me = peer;
  }
  void apply(const nlohmann::json& plan, int64_t) override {
    probe("gains.apply");
    // nlohmann::json keeps object keys sorted, so the text compares equal whatever order the plan
    // was written in.
    last_plan = plan.dump();
  }
  FadeView view(int64_t) override {
    probe("gains.view");
    return {};
  }
  std::vector<bool> cues;
  void set_cue(bool on) override { cues.push_back(on); }
};

struct FakeProgram : ProgramMix {
  bool stopped = false;
  bool last_live = false;
  // Stays at 255 until the first update, so a test can see whether a code has arrived.
  uint8_t last_daw_code = 255;
  void update(bool live, bool, uint32_t, bool, uint8_t daw_code) override {
    last_live = live;
    last_daw_code = daw_code;
  }
  bool want_relay() override { return false; }
  ProgramView view() override { return ProgramView{.note = "fake"}; }
  void stop() override { stopped = true; }
  std::vector<bool> transports;
  void note_transport(bool playing) override { transports.push_back(playing); }
  // The voice steps pushed: (first voice sample, first microphone sample).
  std::mutex voice_mutex;
  // An empty span is noted as 0.0, so a step without voices still adds an entry but looks the same
  // as one whose first sample is silent.
  std::vector<std::pair<float, float>> voice_steps;  // guarded by voice_mutex
  void push_voice(std::span<const float> voices, std::span<const float> mic) override {
    std::lock_guard lock(voice_mutex);
    voice_steps.emplace_back(voices.empty() ? 0.0f : voices[0], mic.empty() ? 0.0f : mic[0]);
  }
};

// The control gate is part of the session's state: the session calls it with its lock held.
struct FakeGate : ControlGate {
  int resets = 0;
  bool is_sharing = false;
  uint32_t room_holder = 99;
  // Runs inside reset, after the count has gone up and under whatever locks the caller holds, so
  // calling back into the session from here can deadlock.
  std::function<void()> on_reset;
  void reset() override {
    ++resets;
    if (on_reset) on_reset();
  }
  void set_room_holder(uint32_t peer) override { room_holder = peer; }
  bool sharing() override { return is_sharing; }
  void set_sharing(bool on) override { is_sharing = on; }
  bool is_host = false;
  bool host() override { return is_host; }
  void set_host(bool on) override { is_host = on; }
  bool allow(uint32_t, bool) override { return false; }
  // Writes the same field as set_room_holder, so room_holder shows the latest of either call and
  // not which one made it.
  void relay_holder(uint32_t peer) override { room_holder = peer; }
  void set_geometry(uint16_t) override {}
  bool accepts(uint32_t) override { return false; }
  void on_input_at(uint32_t, ByteView, int64_t, std::optional<int64_t>) override {}
  bool poll_escape(int64_t) override { return false; }
};

struct FakeDawLink : DawLink {
  // Atomic so that a test may read it while another thread is leaving.
  std::atomic<bool> left{false};
  std::optional<Ui> view;
  std::optional<Ui> ui() override { return view; }
  bool asks_self_audio() override { return false; }
  void set_self_audio(bool, int64_t) override {}
  void leave() override { left = true; }
  std::optional<double> own_sync_ms;
  std::optional<double> sync_ms() override { return own_sync_ms; }
};

struct FakeTranslator : Translator {
  Probe probe;
  std::vector<std::pair<uint32_t, uint32_t>> identities;
  std::vector<std::vector<uint32_t>> rosters;
  void try_identity(uint32_t me, uint32_t conn) override {
    probe("translator.try_identity");
    identities.emplace_back(me, conn);
  }
  void try_roster(const std::vector<uint32_t>& peers) override {
    probe("translator.try_roster");
    rosters.push_back(peers);
  }
};

// An end-to-end link that "seals" by setting the sealed flag and appending one byte
// (0xEE), refuses everything while `refuse` is set, and records the rest.
struct FakeE2e : E2eLink {
  std::mutex mutex;
  uint64_t lost = 0;
  bool refuse = false;
  std::vector<Bytes> tick_out;  // what the next tick returns
  std::optional<E2eView> view_text;
  int views = 0;
  std::vector<bool> recs;
  std::vector<Bytes> on_welcome(const nlohmann::json&, const Roster&) override { return {}; }
  void on_peers(const Roster&) override {}
  Opened on_frame(Bytes) override { return {}; }
  std::optional<E2eView> view() override {
    std::lock_guard lock(mutex);
    ++views;
    return view_text;
  }
  std::optional<Bytes> protect_voice(ByteView message) override { return seal(message); }
  // Unlike protect_voice, whose message already begins with a header, this gets bare data and has
  // to put an application-data header in front before seal can parse it.
  std::optional<Bytes> protect_appdata(ByteView data) override {
    Bytes m;
    proto::Header{.kind = uint8_t(proto::Kind::kAppData)}.write(m);
    m.insert(m.end(), data.begin(), data.end());
    return seal(m);
  }
  // Builds its message itself instead of going through seal, so `refuse` does not stop it and no
  // 0xEE follows: the last byte is 1 for recording and 0 for not.
  std::vector<Bytes> send_rec(bool recording) override {
    std::lock_guard lock(mutex);
    recs.push_back(recording);
    Bytes m;
    proto::Header{.kind = uint8_t(proto::Kind::kAppData), .flags = proto::kFlagSealed}.write(m);
    m.push_back(recording ? 1 : 0);
    return {m};
  }
  std::vector<Bytes> tick() override {
    std::lock_guard lock(mutex);
    // The exchange empties the list, so the messages a test sets leave with one tick and are not
    // repeated by the next.
    return std::exchange(tick_out, {});
  }
  void outgoing_lost(uint64_t count) override { lost += count; }

 private:
  // Takes the lock itself, so callers must not hold it: std::mutex is not recursive. A message
  // whose header does not parse is refused just as when `refuse` is set. A payload of 3 bytes
  // leaves as 4 bytes after the header.
  std::optional<Bytes> seal(ByteView message) {
    std::lock_guard lock(mutex);
    auto h = proto::Header::parse(message);
    if (refuse || !h) return std::nullopt;
    h->flags |= proto::kFlagSealed;
    Bytes out;
    h->write(out);
    out.insert(out.end(), message.begin() + proto::kHeaderBytes, message.end());
    out.push_back(0xEE);
    return out;
  }
};

// A set of fakes and the Neighbours record that points at them.
struct Fakes {
  std::shared_ptr<FakeVoiceIn> voice = std::make_shared<FakeVoiceIn>();
  std::shared_ptr<FakeMixer> mixer = std::make_shared<FakeMixer>();
  std::shared_ptr<FakeGains> gains = std::make_shared<FakeGains>();
  std::shared_ptr<FakeProgram> program = std::make_shared<FakeProgram>();
  std::shared_ptr<FakeGate> gate = std::make_shared<FakeGate>();
  std::shared_ptr<FakeTranslator> translator = std::make_shared<FakeTranslator>();
  std::shared_ptr<FakeDawLink> daw = std::make_shared<FakeDawLink>();
  std::pair<bool, bool> media_locks{false, false};

  // Has every probing fake tell `on_call` of each call.
  void probe_with(const std::function<void(std::string_view)>& on_call) {
    // The program, the gate and the DAW link carry no probe and stay silent here. Install the
    // callback before the session starts, since replacing it while another thread calls a fake is
    // a data race.
    voice->probe.on_call = on_call;
    mixer->probe.on_call = on_call;
    gains->probe.on_call = on_call;
    translator->probe.on_call = on_call;
  }

  Neighbours neighbours() {
    Neighbours n;
    n.voice_in = voice;
    n.mixer = mixer;
    n.gains = gains;
    n.program = program;
    n.gate = gate;
    n.translator = translator;
    n.daw_link = daw;
    // Reads media_locks afresh at each call, so a test can change the locks midway. It captures
    // this, so the Fakes object must stay in place and outlive the session, even though the shared
    // pointers would keep the single fakes alive.
    n.locked_media = [this] { return media_locks; };
    return n;
  }
};

// Collects the notifier's copies.
struct Published {
  std::mutex mutex;
  std::vector<UiState> copies;
  Session::Notifier notifier() {
    // The returned function points back at this object, which must therefore outlive any session
    // that may still publish.
    return [this](const UiState& s) {
      std::lock_guard lock(mutex);
      copies.push_back(s);
    };
  }
  size_t count() {
    std::lock_guard lock(mutex);
    return copies.size();
  }
};

}  // namespace qv_engine::session::fakes
