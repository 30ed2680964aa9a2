/*
 * Commits the leading words on which two successive hypotheses agree. Each push compares with the
 * previous one and returns the whole agreed text, not just its new words: "a b c" then "a b d"
 * gives "a b".
 */
#include "qv_engine/translate/agree.hpp"

#include "base/text.hpp"
#include "qv_engine/translate/unicode.hpp"

namespace qv_engine::translate::agree {

namespace {

// The word without non-alphanumeric characters at either end, lower-cased, "ё" as "е".
std::string norm(std::string_view w) {
  std::u32string cs = unicode::chars(w);
  size_t b = 0, e = cs.size();
  while (b < e && !unicode::is_alnum(cs[b])) ++b;
  while (e > b && !unicode::is_alnum(cs[e - 1])) --e;
  return unicode::yo_to_ye(unicode::lower(unicode::utf8(std::u32string_view(cs).substr(b, e - b))));
}

}  // namespace

std::optional<std::string> LocalAgreement::push(std::string_view hypothesis) {
  std::vector<std::string> next;
  for (std::string_view w : qv_base::split_white_space(hypothesis)) next.emplace_back(w);
  size_t i = 0;
  while (i < next.size() && i < prev.size() && norm(next[i]) == norm(prev[i])) ++i;
  // Replaced even when nothing agrees, so the next push compares with this hypothesis.
  prev = next;
  if (i == 0) return std::nullopt;
  // An agreement that only repeats the start of the committed words reports nothing; a differing
  // one replaces them, even if shorter.
  if (i <= committed.size()) {
    bool same = true;
    for (size_t k = 0; k < i && same; ++k) same = norm(next[k]) == norm(committed[k]);
    if (same) return std::nullopt;
  }
  committed.assign(next.begin(), next.begin() + static_cast<std::ptrdiff_t>(i));
  std::string out;
  for (size_t k = 0; k < i; ++k) {
    if (k) out += ' ';
    out += committed[k];
  }
  return out;
}

}  // namespace qv_engine::translate::agree
