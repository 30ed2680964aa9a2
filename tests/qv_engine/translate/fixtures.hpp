#pragma once
// Shared fixtures of the translation tests: a scratch folder, the tiny test pack laid out
// as an installed language pack, and an event queue reader with a safety cap.

#include "qv_engine/translate/engine.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <poll.h>

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace translate_test {

namespace fs = std::filesystem;
using qv_engine::translate::engine::PackFile;

// Only a guard against a broken engine; waits normally end on the event itself.
inline constexpr std::chrono::seconds kSafetyCap{120};

inline std::string engine_exe() { return std::string(QV_BINARY_DIR) + "/quorvel-voice-translate"; }

// The tiny test pack's files under the folder names an installed pack uses; gives the
// manifest entries (the contents, hence the digests, are unchanged).
inline std::vector<PackFile> lay_out_pack(const fs::path& to) {
  const fs::path from = fs::path(QV_BINARY_DIR) / "testpacks" / "pack";
  std::ifstream in(from / "pack.json");
  const nlohmann::json manifest = nlohmann::json::parse(in);
  const std::pair<std::string, std::string> kMap[] = {{"vad/vad.onnx", "vad/silero_vad.onnx"},
                                                      {"asr/", "asr/parakeet/"},
                                                      {"asr_stream/", "asr/nemotron-streaming/"},
                                                      {"mt-en-ru/", "mt/en-ru/"},
                                                      {"mt-ru-en/", "mt/ru-en/"}};
  std::vector<PackFile> files;
  for (const auto& f : manifest.at("files")) {
    const std::string path = f.at("path");
    for (const auto& [old_prefix, new_prefix] : kMap) {
      if (!path.starts_with(old_prefix)) continue;
      const std::string dest = new_prefix + path.substr(old_prefix.size());
      fs::create_directories((to / dest).parent_path());
      fs::copy_file(from / path, to / dest);
      files.push_back(PackFile{dest, f.at("sha256")});
      break;
    }
  }
  return files;
}

// The next event of the queue that matches, skipping others; nothing at the safety cap.
template <class T>
std::optional<T> next_of(qv_engine::translate::engine::EventReceiver& rx,
                         std::vector<qv_engine::translate::engine::Event>* skipped = nullptr) {
  const auto deadline = std::chrono::steady_clock::now() + kSafetyCap;
  while (std::chrono::steady_clock::now() < deadline) {
    std::optional<qv_engine::translate::engine::Event> ev;
    const auto got = rx.recv_for(std::chrono::milliseconds(500), ev);
    if (got == qv_engine::translate::channel::RecvStatus::kClosed) return std::nullopt;
    if (!ev) continue;
    if (auto* v = std::get_if<T>(&*ev)) return std::move(*v);
    if (skipped) skipped->push_back(std::move(*ev));
  }
  return std::nullopt;
}

using namespace qv_engine::translate::engine;  // NOLINT: test fixtures only
using nlohmann::json;

// A process stand-in: ends after a number of looks, or never.
class FakeProc final : public Proc {
 public:
  FakeProc(std::atomic<int>& looks, std::atomic<int>& kills, int exit_after)
      : looks_(looks), kills_(kills), exit_after_(exit_after) {}
  bool exited() override { return ++looks_ > exit_after_ && exit_after_ >= 0; }
  void kill() override { ++kills_; }

 private:
  std::atomic<int>& looks_;
  std::atomic<int>& kills_;
  int exit_after_;
};

// An Engine attached to two pipes: the test reads the command lines and writes event lines.
struct PipeEngine {
  explicit PipeEngine(int exit_after = 0) {
    int cmd[2], ev[2];
    EXPECT_EQ(::pipe2(cmd, O_CLOEXEC), 0);
    EXPECT_EQ(::pipe2(ev, O_CLOEXEC), 0);
    cmd_r = cmd[0];
    ev_w = ev[1];
    auto [tx, r] = qv_engine::translate::channel::make_channel<Event>();
    rx = std::move(r);
    auto e = Engine::attach(std::make_unique<FakeProc>(looks, kills, exit_after), cmd[1], ev[0], std::move(tx));
    EXPECT_TRUE(e);
    engine = std::move(*e);
  }
  ~PipeEngine() {
    engine.reset();
    if (cmd_r >= 0) ::close(cmd_r);
    if (ev_w >= 0) ::close(ev_w);
  }
  // The next command line written to the engine.
  std::string line() {
    for (;;) {
      const size_t nl = buf.find('\n');
      if (nl != std::string::npos) {
        std::string l = buf.substr(0, nl);
        buf.erase(0, nl + 1);
        return l;
      }
      pollfd p{cmd_r, POLLIN, 0};
      if (::poll(&p, 1, 60'000) <= 0) return "<timeout>";
      char b[65536];
      const ssize_t n = ::read(cmd_r, b, sizeof b);
      if (n <= 0) return "<eof>";
      buf.append(b, size_t(n));
    }
  }
  json command() { return json::parse(line()); }
  void write_events(const std::string& bytes) {
    size_t done = 0;
    while (done < bytes.size()) {
      const ssize_t n = ::write(ev_w, bytes.data() + done, bytes.size() - done);
      ASSERT_GT(n, 0);
      done += size_t(n);
    }
  }
  std::atomic<int> looks{0}, kills{0};
  int cmd_r = -1, ev_w = -1;
  std::string buf;
  EventReceiver rx;
  std::unique_ptr<Engine> engine;
};

}  // namespace translate_test
