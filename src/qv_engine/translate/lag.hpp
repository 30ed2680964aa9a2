#pragma once
// translate::lag: how dubbing keeps up with the captions: the short wait for a server
// translation and the splitting of a translated line into sentences and clauses, which
// are rendered and queued one after another. Pure functions.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace qv_engine::translate::lag {

inline constexpr int64_t kServerWaitUs = 800'000;

// True while less than 800 ms have passed since `since_us` (or the clock reads earlier).
bool wait_for_server(int64_t since_us, int64_t now_us);
std::vector<std::string> sentences(std::string_view text);
std::vector<std::string> clauses(std::string_view text);

}  // namespace qv_engine::translate::lag
