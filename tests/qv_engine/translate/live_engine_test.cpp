// The bridge and the compute backend against the real engine program with the tiny test
// pack laid out as an installed pack.

#include "qv_engine/translate/engine.hpp"
#include "qv_engine/translate/lazy.hpp"

#include "qv_engine/translate/fixtures.hpp"
#include "temp_dir.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <numbers>
#include <thread>

namespace qv_engine::translate::engine {
namespace {

using qv_test::TempDir;
using translate_test::next_of;

TEST(LiveEngine, LoadsLazilyRecognisesATakeAndTranslates) {
  ignore_sigpipe();
  TempDir dir;
  const auto files = translate_test::lay_out_pack(dir.path());
  ASSERT_FALSE(files.empty());
  auto [tx, rx] = channel::make_channel<Event>();
  auto spawned = Engine::spawn(translate_test::engine_exe(), dir.path(), 1, std::move(tx));
  ASSERT_TRUE(spawned) << spawned.error();
  auto lazy = std::make_unique<Lazy>(files, std::move(*spawned));
  ASSERT_TRUE(next_of<Ready>(rx));

  lazy->ensure(true, "en-ru");
  std::vector<std::string> models;
  std::vector<Event> other;
  for (int i = 0; i < 2; ++i) {
    const auto loaded = next_of<Loaded>(rx, &other);
    ASSERT_TRUE(loaded) << "errors before: " << other.size();
    models.insert(models.end(), loaded->models.begin(), loaded->models.end());
  }
  for (const Event& e : other) EXPECT_FALSE(std::holds_alternative<Error>(e));

  // One second of a voice-like take at 48 kHz through the filter, in 100 ms batches.
  Down3 down;
  std::vector<int16_t> pending;
  uint64_t sent = 0;
  for (int frame = 0; frame < 50; ++frame) {
    std::vector<float> pcm(960);
    for (int i = 0; i < 960; ++i) {
      const double t = (frame * 960 + i) / 48'000.0;
      pcm[size_t(i)] = float(0.3 * std::sin(2 * std::numbers::pi * 220 * t) * std::sin(std::numbers::pi * t));
    }
    down.process(pcm, pending);
    if (pending.size() >= 1600) {
      ASSERT_TRUE(lazy->audio(pending));
      sent += pending.size();
      pending.clear();
    }
  }
  EXPECT_EQ(sent, 16'000u);
  ASSERT_TRUE(lazy->asr(5, 0, sent));
  const auto asr = next_of<Asr>(rx);
  ASSERT_TRUE(asr);
  EXPECT_EQ(asr->id, 5u);

  ASSERT_TRUE(lazy->mt(6, "en-ru", "hello", 2));
  const auto mt = next_of<Mt>(rx);
  ASSERT_TRUE(mt);
  EXPECT_EQ(mt->id, 6u);
  EXPECT_FALSE(mt->hyps.empty());

  // Dropping the backend says "quit": the engine leaves and its output ends.
  lazy.reset();
  EXPECT_TRUE(next_of<Exited>(rx));
}

TEST(LiveEngine, AKilledEngineEndsItsOutputAndLaterWritesFail) {
  ignore_sigpipe();
  TempDir dir;
  const auto files = translate_test::lay_out_pack(dir.path());
  auto [tx, rx] = channel::make_channel<Event>();
  auto spawned = Engine::spawn(translate_test::engine_exe(), dir.path(), 1, std::move(tx));
  ASSERT_TRUE(spawned) << spawned.error();
  ASSERT_TRUE(next_of<Ready>(rx));
  // A load of a file outside the manifest is refused with a pack error.
  const PackFile bad[] = {{"../etc/passwd", std::string(64, '0')}};
  (*spawned)->load_with(1, bad, true, AsrChoice::kOffline, {});
  const auto err = next_of<Error>(rx);
  ASSERT_TRUE(err);
  EXPECT_EQ(err->code, "bad_path");
  (*spawned)->send(R"({"cmd":"quit"})");
  ASSERT_TRUE(next_of<Exited>(rx));
  // The engine has gone: a write fails (SIGPIPE ignored) instead of ending this process.
  // Its output can close a moment before the process has ended, so writes may still land
  // in the pipe until then; the deadline is only a safety cap.
  bool wrote = true;
  const auto cap = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (wrote && std::chrono::steady_clock::now() < cap) {
    wrote = (*spawned)->stream_end();
    if (wrote) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_FALSE(wrote);
}

}  // namespace
}  // namespace qv_engine::translate::engine
