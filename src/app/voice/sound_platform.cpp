// The sound share's platform on Linux: the applications playing through the sound server
// and their captures, feeding the session's sound sender through the share's rings.
#include <utility>

#include "app/voice/sound_share.hpp"
#include "qv_engine/audio/sound_send.hpp"
#include "qv_platform/app_audio.hpp"

namespace qv_app::voice {
namespace {

namespace app_audio = qv_platform::app_audio;

// Dropping it stops the capture; the callback is not called afterwards.
class ServerSoundCapture final : public SoundCapture {
 public:
  explicit ServerSoundCapture(std::unique_ptr<app_audio::AudioCapture> c) : c_(std::move(c)) {}
  ~ServerSoundCapture() override { c_->stop(); }

 private:
  std::unique_ptr<app_audio::AudioCapture> c_;
};

class LinuxSoundPlatform final : public SoundPlatform {
 public:
  // Reaching the sound server needs no permission of its own.
  bool access() override { return true; }
  std::expected<std::vector<AudioApp>, std::string> apps() override {
    std::vector<AudioApp> out;
    for (auto& a : app_audio::list_audio_apps())
      out.push_back(AudioApp{std::move(a.id), std::move(a.name), a.pid});
    return out;
  }
  std::expected<std::unique_ptr<SoundCapture>, std::string> start(const SoundTarget& target,
                                                                  std::shared_ptr<SoundRing> ring) override {
    if (target.computer)
      return std::unexpected(
          std::string("Sharing the whole computer's sound is not available on this system; pick an app"));
    auto c = app_audio::start_audio_capture(app_audio::AudioTarget{.app = target.app},
                                            [input = ring->input()](std::span<const float> s) { input->push(s); });
    if (!c) return std::unexpected(c.error());
    return std::make_unique<ServerSoundCapture>(std::move(*c));
  }
};

}  // namespace

SoundRing::SoundRing(float gain) : gain_(gain), input_(std::make_shared<qv_engine::musicsend::InputRing>()) {
  input_->gain.store(gain, std::memory_order_relaxed);
}

std::unique_ptr<SoundPlatform> make_linux_sound_platform() { return std::make_unique<LinuxSoundPlatform>(); }

}  // namespace qv_app::voice
