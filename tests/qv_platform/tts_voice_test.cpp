// Whether a voice exists is learnt once per voice: the checks the pages make many times a
// second must not load the voice again (each load costs time and leaks in the library).
//
// This program's own definition of the library's voice call stands in front of the
// library's (the static link binds our code to it) and counts the calls before passing
// them on.

#include <dlfcn.h>
#include <espeak-ng/speak_lib.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>

#include "qv_platform/tts.hpp"

namespace {
std::atomic<int> g_voice_loads{0};
}

extern "C" espeak_ERROR espeak_SetVoiceByName(const char* name) {
  using Fn = espeak_ERROR (*)(const char*);
  static const Fn next = reinterpret_cast<Fn>(::dlsym(RTLD_NEXT, "espeak_SetVoiceByName"));
  ++g_voice_loads;
  return next ? next(name) : EE_INTERNAL_ERROR;
}

namespace qv_platform::tts {
namespace {

TEST(EspeakVoices, EachVoiceIsLoadedOnceToAnswerWhetherItExists) {
  EspeakSynth synth;
  const bool en = synth.has_voice("en");
  const bool ru = synth.has_voice("ru");
  const int after_first = g_voice_loads.load();
  for (int i = 0; i < 200; ++i) {
    EXPECT_EQ(synth.has_voice("en"), en);
    EXPECT_EQ(synth.has_voice("ru"), ru);
    EXPECT_EQ(synth.has_voice("de"), en);  // every other code is the English voice
  }
  EXPECT_EQ(g_voice_loads.load(), after_first);
  // Another synthesiser shares the answer: the engine is one per process.
  EspeakSynth other;
  EXPECT_EQ(other.has_voice("ru"), ru);
  EXPECT_EQ(g_voice_loads.load(), after_first);
  // The count sees the library's voice loads (a render still loads its voice).
  if (en) {
    EXPECT_TRUE(synth.render("one", "en", 1.0f).has_value());
    EXPECT_GT(g_voice_loads.load(), after_first);
  }
}

}  // namespace
}  // namespace qv_platform::tts
