#pragma once
// A private sound server for the tests: pulseaudio with one null sink, started once per
// test process in a temporary runtime folder and stopped at exit; and players that play a
// sine tone into it as separate client processes (paplay), each under an application id.

#include <sys/types.h>

#include <string>

namespace qv_test {

// Starts the server on first use and points $PULSE_SERVER at it. False, with the reason
// in `why`, when no server can run here.
bool start_pulse(std::string& why);

// A paplay process playing a 30 s stereo sine of `hz` at 44.1 kHz under `app_id`.
class TonePlayer {
 public:
  TonePlayer(const std::string& app_id, const std::string& name, double hz);
  ~TonePlayer();
  TonePlayer(const TonePlayer&) = delete;
  TonePlayer& operator=(const TonePlayer&) = delete;
  bool running() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }
  // Ends the player and waits for it.
  void quit();

 private:
  pid_t pid_ = 0;
  std::string wav_;
};

}  // namespace qv_test
