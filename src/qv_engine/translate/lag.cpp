/*
 * Splits a translated line into pieces for dubbing and times the wait for a server. sentences cuts
 * at end marks, then clauses cuts each sentence at punctuation and linking words and joins pieces
 * that are too short. Both drop pieces without a letter or digit, so a text of bare punctuation
 * gives an empty list.
 */
#include "qv_engine/translate/lag.hpp"

#include "base/text.hpp"
#include "qv_engine/translate/unicode.hpp"

#include <array>

namespace qv_engine::translate::lag {

namespace {

bool sentence_mark(char32_t c) { return c == U'.' || c == U'!' || c == U'?' || c == U'\u2026'; }

void keep_piece(std::u32string& piece, std::vector<std::string>& out) {
  const std::string s(qv_base::trim_white_space(unicode::utf8(piece)));
  if (unicode::has_alnum(s)) out.push_back(s);
  piece.clear();
}

bool clause_word(const std::string& key) {
  static const std::array<std::string_view, 21> kWords = {
      "so",   "but",   "while", "which",  "though", "unless",  "because", "whereas", "although", "но",     "хотя",
      "если", "чтобы", "когда", "потому", "однако", "поэтому", "который", "которая", "которое",  "которые"};
  for (std::string_view w : kWords)
    if (key == w) return true;
  return false;
}

// The word without non-alphanumeric characters at either end, lower-cased.
std::string key_of(std::string_view word) {
  // Trimming lets a linking word match with marks attached: "(But" gives "but". A word of marks
  // alone gives an empty key.
  const std::u32string cs = unicode::chars(word);
  size_t b = 0, e = cs.size();
  while (b < e && !unicode::is_alnum(cs[b])) ++b;
  while (e > b && !unicode::is_alnum(cs[e - 1])) --e;
  return unicode::lower(unicode::utf8(std::u32string_view(cs).substr(b, e - b)));
}

bool ends_group(std::string_view word) {
  if (word == "-" || word == "\u2014" || word == "\u2013") return true;
  const char last = word.empty() ? '\0' : word.back();
  // Testing the last byte is enough, because an ASCII byte does not occur inside a longer UTF-8
  // character.
  return last == ',' || last == ':' || last == ';';
}

size_t counted_words(const std::vector<std::string_view>& ws) {
  size_t n = 0;
  for (std::string_view w : ws)
    if (unicode::has_alnum(w)) ++n;
  return n;
}

}  // namespace

bool wait_for_server(int64_t since_us, int64_t now_us) {
  return now_us < since_us || now_us - since_us < kServerWaitUs;
}

std::vector<std::string> sentences(std::string_view text) {
  const std::u32string cs = unicode::chars(text);
  std::vector<std::string> out;
  std::u32string piece;
  for (size_t i = 0; i < cs.size(); ++i) {
    piece.push_back(cs[i]);
    if (!sentence_mark(cs[i])) continue;
    if (i + 1 == cs.size()) break;
    // A mark ends a sentence only before white space, so "3.5" stays whole and "What?! Yes."
    // splits after the "!". Further spaces are trimmed in keep_piece.
    if (qv_base::is_white_space(cs[i + 1])) {
      keep_piece(piece, out);
      ++i;  // the white space is dropped
    }
  }
  keep_piece(piece, out);
  return out;
}

std::vector<std::string> clauses(std::string_view text) {
  std::vector<std::string> out;
  for (const std::string& sentence : sentences(text)) {
    std::vector<std::vector<std::string_view>> groups(1);
    for (std::string_view w : qv_base::split_white_space(sentence)) {
      // A linking word opens a group, while punctuation closes the one it ends. The check for an
      // empty group avoids a second break in "early, because".
      if (!groups.back().empty() && clause_word(key_of(w))) groups.emplace_back();
      groups.back().push_back(w);
      if (ends_group(w)) groups.emplace_back();
    }
    std::vector<std::vector<std::string_view>> merged;
    for (auto& g : groups) {
      if (g.empty()) continue;
      // Two neighbours stay apart only if both have more than two words. In "Yes, he said, that is
      // all fine" the first two groups join into three words, and the last, with four, stands
      // alone.
      if (!merged.empty() && !(counted_words(g) > 2 && counted_words(merged.back()) > 2)) {
        merged.back().insert(merged.back().end(), g.begin(), g.end());
      } else {
        merged.push_back(std::move(g));
      }
    }
    for (const auto& m : merged) {
      std::string s;
      for (size_t i = 0; i < m.size(); ++i) {
        if (i) s += ' ';
        s += m[i];
      }
      if (unicode::has_alnum(s)) out.push_back(std::move(s));
    }
  }
  return out;
}

}  // namespace qv_engine::translate::lag
