/*
 * Turns per-window speech probabilities into phrase boundaries, and recognises text that is the
 * dubbing heard back. Both cutters carry their run state from one push to the next, so batches
 * must arrive in order. A phrase opens above kStart, lasts until enough consecutive windows fall
 * below kSpeech or kLongest is reached, and needs 8 speech windows to be kept. The word helpers
 * serve the echo check.
 */
#include "qv_engine/translate/segment.hpp"

#include "base/text.hpp"
#include "qv_engine/translate/unicode.hpp"

namespace qv_engine::translate::segment {

namespace {

// Positions are unsigned, hence the clamp: three windows (1536 samples) ending at 1024 would
// otherwise wrap round.
uint64_t first_window(uint64_t end, size_t n) {
  const uint64_t span = kWindow * n;
  return end < span ? 0 : end - span;
}

uint64_t pre_rolled(uint64_t at) { return at < kPreRoll ? 0 : at - kPreRoll; }

}  // namespace

std::vector<Cut> Segmenter::push(uint64_t end, const std::vector<float>& probs) {
  std::vector<Cut> out;
  const uint64_t base = first_window(end, probs.size());
  for (size_t k = 0; k < probs.size(); ++k) {
    const uint64_t c = base + kWindow * k, h = c + kWindow;
    const float x = probs[k];
    if (!active) {
      // A window between kSpeech and kStart prolongs a run but cannot open one. `hold` blocks new
      // runs only; one already active goes on to its end.
      if (x > kStart && !hold) {
        active = true;
        start = last = c;
        speech = 1;
        silence = 0;
      }
      continue;
    }
    bool forced = false;
    if (x < kSpeech) {
      ++silence;
      if (silence >= 10) {
        if (h - start >= kLongest) {
          forced = true;
        } else {
          // A shorter run is dropped and its seq reused. No Interim can have carried that number,
          // since those need 8 speech windows too.
          if (speech >= 8) {
            out.push_back(Final{seq, pre_rolled(start), h});
            ++seq;
          }
          active = false;
          continue;
        }
      } else {
        forced = h - start >= kLongest;
      }
    } else {
      silence = 0;
      ++speech;
      forced = h - start >= kLongest;
    }
    if (forced) {
      if (speech >= 8) {
        out.push_back(Final{seq, pre_rolled(start), h});
        ++seq;
      }
      active = false;
      // Speech continues past the cut, so the next run starts at this window's end. A run from 0
      // is cut at 218 * 512 = 111616; the pre-roll then puts the next range's start at 108544,
      // overlapping the previous one.
      if (x > kStart && !hold) {
        active = true;
        start = last = h;
        speech = 1;
        silence = 0;
      }
      continue;
    }
    // Positions move by whole windows, so 16000 samples are reached at the 32nd window, 16384
    // samples after `last`.
    if (interim && speech >= 8 && h - last >= kInterimEvery) {
      out.push_back(Interim{seq, pre_rolled(start), h});
      last = h;
    }
  }
  return out;
}

void StreamSegmenter::begin_phrase(uint64_t at, std::vector<StreamCut>& out) {
  active = true;
  start = at;
  speech = 1;
  silence = 0;
  idle = 0;
  sentence_end = false;
  if (open) {
    out.push_back(stream::Resume{seq});
  } else {
    open = true;
    out.push_back(stream::Begin{seq, pre_rolled(at)});
  }
}

void StreamSegmenter::end_phrase(std::vector<StreamCut>& out) {
  const bool keep = speech >= 8;
  // Sent for a phrase too short to keep as well: 7 speech windows at seq 4 give Cut{false, 4}, and
  // the next phrase is 4 again.
  out.push_back(stream::Cut{keep, seq});
  if (keep) ++seq;
  active = false;
  sentence_end = false;
  idle = 0;
}

std::vector<StreamCut> StreamSegmenter::push(uint64_t end, const std::vector<float>& probs) {
  std::vector<StreamCut> out;
  const uint64_t base = first_window(end, probs.size());
  for (size_t k = 0; k < probs.size(); ++k) {
    const uint64_t c = base + kWindow * k, h = c + kWindow;
    const float x = probs[k];
    if (!active) {
      if (x > kStart && !hold) {
        begin_phrase(c, out);
      } else if (open && ++idle >= kIdleEnd) {
        // Loud windows count as idle too while `hold` is set, so a held stream also closes after
        // 47 windows, about 1.5 s.
        open = false;
        out.push_back(stream::End{});
      }
      continue;
    }
    bool too_long = false;
    if (x < kSpeech) {
      ++silence;
      // After a sentence end 160 ms of silence is enough, otherwise 320 ms.
      const uint32_t pause = sentence_end ? 5 : 10;
      if (silence >= pause) {
        end_phrase(out);
        continue;
      }
      too_long = h - start > kLongest - 1;
    } else {
      silence = 0;
      ++speech;
      too_long = h - start > kLongest - 1;
    }
    if (too_long) {
      end_phrase(out);
      if (x > kStart && !hold) begin_phrase(h, out);
    }
  }
  return out;
}

std::vector<StreamCut> StreamSegmenter::flush() {
  std::vector<StreamCut> out;
  // The phrase must be cut before End closes its stream; seq runs on afterwards.
  if (active) end_phrase(out);
  if (open) {
    open = false;
    out.push_back(stream::End{});
  }
  return out;
}

std::vector<std::string> words(std::string_view text) {
  std::vector<std::string> out;
  std::string cur;
  size_t pos = 0;
  auto finish = [&] {
    if (!cur.empty()) out.push_back(unicode::yo_to_ye(unicode::lower(cur)));
    cur.clear();
  };
  while (pos < text.size()) {
    const char32_t c = qv_base::next_char(text, pos);
    if (unicode::is_alnum(c)) qv_base::append_utf8(cur, c);
    else finish();
  }
  finish();
  return out;
}

float similarity(const std::vector<std::string>& a, const std::vector<std::string>& b) {
  if (a.empty() || b.empty()) return 0.0f;
  std::vector<bool> taken(b.size(), false);
  size_t matches = 0;
  for (const std::string& w : a) {
    for (size_t j = 0; j < b.size(); ++j) {
      // Each word of `b` pairs once, so repeats cannot inflate the score: "yes yes" against "yes"
      // gives 2 * 1 / 3.
      if (!taken[j] && b[j] == w) {
        taken[j] = true;
        ++matches;
        break;
      }
    }
  }
  return 2.0f * static_cast<float>(matches) / static_cast<float>(a.size() + b.size());
}

bool ends_sentence(std::string_view text) {
  const std::u32string cs = unicode::chars(text);
  size_t n = cs.size();
  while (n > 0 && qv_base::is_white_space(cs[n - 1])) --n;
  if (n == 0) return false;
  const char32_t last = cs[n - 1];
  return last == U'.' || last == U'!' || last == U'?' || last == U'\u2026';
}

void Echoes::spoke(std::string_view text, int64_t at_us) {
  entries_.push_back(Entry{at_us, words(text)});
  while (entries_.size() > 32) entries_.pop_front();
}

bool Echoes::is_echo(std::string_view text, int64_t now_us) {
  while (!entries_.empty()) {
    const int64_t at = entries_.front().at_us;
    if (at > now_us) break;
    const float age_s = static_cast<float>(static_cast<double>(now_us - at) / 1e6);
    // Stopping at the first fresh entry relies on texts being added in time order.
    if (age_s > 10.0f) entries_.pop_front();
    else break;
  }
  const std::vector<std::string> w = words(text);
  if (w.empty()) return false;
  // Two shared words out of three on each side give 0.67, an echo; two shared between three and
  // four give 0.57, not one.
  for (const Entry& e : entries_)
    if (similarity(w, e.words) > 0.6f) return true;
  return false;
}

}  // namespace qv_engine::translate::segment
