/*
 * Measures a microphone's level on a thread of its own and plays a two-beep chime, each through a
 * stream opened for that one check. start_mic_test launches mic_test_thread and waits for its
 * report; from then on the stream's callback raises the shared level and the thread lets it sink
 * until the stop flag or the time limit. play_tone works in the caller's thread: it computes the
 * chime, then holds the stream open while the callback reads it out.
 */
#include "app/voice/devtest.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <future>

#include "base/log.hpp"
#include "base/thread.hpp"

namespace qv_app::voice::devtest {

namespace dev = qv_platform::audio_device;
namespace log = qv_base::log;

std::atomic<bool> tone_playing{false};

// A name that isn't listed, a failed listing and an empty name end at the same default lookup, so
// callers report the name of the device found, not the wanted one.
std::optional<dev::Device> find_device(std::string_view wanted, bool input) {
  if (!wanted.empty()) {
    if (auto all = dev::list_devices())
      for (const dev::Device& d : *all)
        if ((input ? d.can_input : d.can_output) && d.name == wanted) return d;
  }
  return dev::default_device(input ? dev::Direction::kInput : dev::Direction::kOutput);
}

size_t chime_len(uint32_t rate_hz) { return size_t(float(rate_hz) * 1.1f); }

// Beeps fill 0 to 0.35 s and 0.6 to 0.95 s, the rest is silence. w is the time within the beep,
// and env ramps over 20 ms at both ends to avoid clicks: at 48000 Hz sample 480 has t = 0.01, so
// env = 0.5, and full strength comes at sample 960.
void chime(uint32_t rate_hz, size_t first, std::span<float> out) {
  const float r = float(rate_hz);
  for (size_t j = 0; j < out.size(); ++j) {
    const float t = float(first + j) / r;
    float w;
    if (t >= 0.0f && t < 0.35f) {
      w = t;
    } else if (t >= 0.6f && t < 0.95f) {
      w = t - 0.6f;
    } else {
      out[j] = 0.0f;
      continue;
    }
    const float env = std::clamp(std::min(w / 0.02f, (0.35f - w) / 0.02f), 0.0f, 1.0f);
    out[j] = std::sin(t * 4146.9023f) * 0.125f * env;  // 2 pi x 660 Hz
  }
}

void on_meter_data(std::atomic<float>& level, const dev::Buffer& block) {
  const size_t n = block.frames * std::max<uint16_t>(block.channels, 1);
  float peak = 0.0f;
  if (block.format == dev::SampleFormat::kI16) {
    const auto* s = static_cast<const int16_t*>(block.data);
    for (size_t i = 0; i < n; ++i) peak = std::max(peak, std::fabs(float(s[i]) * (1.0f / 32768.0f)));
  } else {
    const auto* s = static_cast<const float*>(block.data);
    for (size_t i = 0; i < n; ++i)
      if (std::isfinite(s[i])) peak = std::max(peak, std::fabs(s[i]));
  }
  peak = std::min(peak, 1.0f);
  // With level 0.8 and blocks peaking at 0.5 the level goes 0.68, 0.578, then 0.5, since 0.491 is
  // below the peak.
  const float decayed = level.load(std::memory_order_relaxed) * 0.85f;
  level.store(std::isnan(decayed) ? peak : std::max(peak, decayed), std::memory_order_relaxed);
}

float next_tone_sample(ToneState& st) {
  // The position keeps counting past the end, so hold can tell from it that the chime was
  // consumed.
  const size_t i = st.position.fetch_add(1, std::memory_order_relaxed);
  return i < st.samples->size() ? (*st.samples)[i] : 0.0f;
}

void fill_tone(ToneState& st, const dev::Buffer& out) {
  const size_t c = std::max<uint16_t>(out.channels, 1);
  for (size_t f = 0; f < out.frames; ++f) {
    const float s = next_tone_sample(st);
    if (out.format == dev::SampleFormat::kI16) {
      const auto v = int16_t(std::clamp(s * 32767.0f, -32768.0f, 32767.0f));
      for (size_t ch = 0; ch < c; ++ch) static_cast<int16_t*>(out.data)[f * c + ch] = v;
    } else {
      for (size_t ch = 0; ch < c; ++ch) static_cast<float*>(out.data)[f * c + ch] = s;
    }
  }
}

namespace {

bool usable_format(dev::SampleFormat f) { return f == dev::SampleFormat::kF32 || f == dev::SampleFormat::kI16; }

std::string unsupported(dev::SampleFormat f) {
  return "unsupported sample format " + std::string(dev::format_name(f));
}

// The callback keeps only the view, so label must outlive the stream; the callers pass string
// literals.
dev::ErrorCallback logged(std::string_view label) {
  return [label](const dev::DeviceError& e) { log::warn(kTarget, "{}: {}", label, e.text); };
}

}  // namespace

MicTest::~MicTest() {
  // The thread's body ignores its stop token and watches this flag, so the flag is set before the
  // join, which could otherwise last until the time limit. It is null in a MicTest that
  // start_mic_test hasn't filled.
  if (stop) stop->store(true, std::memory_order_release);
  thread.stop_and_join();
}

// Reports once on each path that returns: a failure ends the body with its report, success reports
// and goes on to the loop. The starter's promise accepts only one value.
void mic_test_thread(std::string wanted, std::shared_ptr<std::atomic<float>> level,
                     std::shared_ptr<std::atomic<bool>> stop,
                     std::function<void(std::expected<std::string, std::string>)> report,
                     const qv_base::Clock& clock) {
  const auto device = find_device(wanted, true);
  if (!device) return report(std::unexpected(std::string(kNoMicrophone)));
  auto cfg = dev::default_config(*device, dev::Direction::kInput);
  if (!cfg) return report(std::unexpected(cfg.error().text));
  if (!usable_format(cfg->format)) return report(std::unexpected(unsupported(cfg->format)));
  auto stream = dev::build_stream(
      *device, dev::Direction::kInput, *cfg, [level](const dev::Buffer& b) { on_meter_data(*level, b); },
      logged("mic test"));
  if (!stream) return report(std::unexpected(stream.error().text));
  if (auto started = (*stream)->start(); !started) return report(std::unexpected(started.error().text));
  report(device->name);

  const int64_t t0 = clock.now_us();
  const int64_t limit_us = std::chrono::microseconds(kMicTestLimit).count();
  // A stop set while the device was still opening skips the loop and closes the stream at once;
  // otherwise it is noticed within about one 50 ms step.
  while (!stop->load(std::memory_order_acquire)) {
    if (clock.now_us() - t0 >= limit_us) break;
    qv_base::sleep_until_us(clock, clock.now_us() + std::chrono::microseconds(kDecayStep).count());
    level->store(level->load(std::memory_order_relaxed) * 0.9f, std::memory_order_relaxed);
  }
  // Closed before the zero is written: in the other order a block arriving in between would leave
  // the meter above zero.
  stream->reset();
  level->store(0.0f, std::memory_order_relaxed);
}

std::expected<std::unique_ptr<MicTest>, std::string> start_mic_test(std::string wanted,
                                                                    qv_base::ThreadGroup& keeper,
                                                                    const qv_base::Clock& clock,
                                                                    std::chrono::milliseconds report_wait) {
  auto test = std::make_unique<MicTest>();
  test->stop = std::make_shared<std::atomic<bool>>(false);
  test->level = std::make_shared<std::atomic<float>>(0.0f);
  // Shared with the thread, so a report that comes after the wait ran out still has a place to go.
  // The clock is captured by reference and must outlive the thread, even one handed to the keeper.
  auto promise = std::make_shared<std::promise<std::expected<std::string, std::string>>>();
  auto future = promise->get_future();
  try {
    // The body watches its own flag: a check left running ends by itself after its limit.
    test->thread = qv_base::NamedThread(
        "qv-devtest", [wanted, level = test->level, stop = test->stop, promise, &clock](std::stop_token) {
          mic_test_thread(
              wanted, level, stop, [promise](auto r) { promise->set_value(std::move(r)); }, clock);
        });
  } catch (const std::system_error& e) {
    return std::unexpected(std::string("failed to start qv-devtest: ") + e.what());
  }
  if (future.wait_for(report_wait) != std::future_status::ready) {
    // Stuck in a device call: the keeper joins it once the call returns (it then ends at
    // once), so the command answers now without leaving the thread unowned.
    test->stop->store(true, std::memory_order_release);
    (void)keeper.adopt(std::move(test->thread));
    return std::unexpected(std::string(kDidNotStart));
  }
  std::expected<std::string, std::string> r = std::unexpected(std::string(kDidNotStart));
  try {
    r = future.get();
  } catch (const std::future_error&) {  // ended without a report
  }
  if (!r) {
    test->thread.stop_and_join();
    return std::unexpected(r.error());
  }
  test->name = *r;
  return test;
}

std::expected<std::string, std::string> play_tone(std::string_view wanted,
                                                  const std::function<void(const ToneState&)>& hold) {
  if (tone_playing.exchange(true, std::memory_order_acq_rel)) return std::unexpected(std::string(kAlreadyPlaying));
  // Made only after the exchange succeeded, so a refused call can't clear the flag of the chime
  // that is playing. Declared before the stream, it is destroyed after it, so the flag drops once
  // the stream is gone.
  struct Clear {
    ~Clear() { tone_playing.store(false, std::memory_order_release); }
  } clear;
  const auto device = find_device(wanted, false);
  if (!device) return std::unexpected(std::string(kNoSpeakers));
  auto cfg = dev::default_config(*device, dev::Direction::kOutput);
  if (!cfg) return std::unexpected(cfg.error().text);
  if (!usable_format(cfg->format)) return std::unexpected(unsupported(cfg->format));
  auto samples = std::make_shared<std::vector<float>>(chime_len(cfg->rate_hz));
  chime(cfg->rate_hz, 0, *samples);
  auto st = std::make_shared<ToneState>();
  st->samples = std::move(samples);
  auto stream = dev::build_stream(
      *device, dev::Direction::kOutput, *cfg, [st](const dev::Buffer& b) { fill_tone(*st, b); }, logged("tone"));
  if (!stream) return std::unexpected(stream.error().text);
  if (auto started = (*stream)->start(); !started) return std::unexpected(started.error().text);
  // The chime lasts 1.1 s, so the default hold leaves 0.15 s to spare.
  if (hold) hold(*st);
  else std::this_thread::sleep_for(kToneHold);
  stream->reset();
  return device->name;
}

}  // namespace qv_app::voice::devtest
