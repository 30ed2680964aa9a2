/*
 * Keeps the process-wide list of application names and decides whether a given application is on
 * it. Names are cleaned on the way in, while matching normalises both sides again, so it also
 * works on lists that were never cleaned. Stored entries keep their spelling; case is folded just
 * for comparing.
 */
#include "qv_platform/veil.hpp"

#include <unicode/uchar.h>

#include <mutex>
#include <shared_mutex>

#include "base/text.hpp"

namespace qv_platform::veil {
namespace {

std::shared_mutex g_mutex;
std::vector<std::string> g_list;  // guarded by g_mutex; always a cleaned list

bool is_space(char32_t c) { return u_isUWhiteSpace(UChar32(c)); }

// Trims Unicode white space at both ends. Invalid bytes decode as U+FFFD, which is not
// white space, so they stay (and the character rule then drops the entry).
std::string_view trim(std::string_view s) {
  size_t begin = 0;
  while (begin < s.size()) {
    size_t next = begin;
    if (!is_space(qv_base::next_char(s, next))) break;
    begin = next;
  }
  size_t end = s.size();
  while (end > begin) {
    size_t start = end - 1;  // back to the lead byte of the last character
    while (start > begin && (uint8_t(s[start]) & 0xC0) == 0x80) --start;
    size_t pos = start;
    const char32_t c = qv_base::next_char(s, pos);
    // If the decoded character does not end exactly at the end, the tail holds stray continuation
    // bytes, so trimming stops there.
    if (pos != end || !is_space(c)) break;
    end = start;
  }
  return s.substr(begin, end - begin);
}

bool allowed_char(char32_t c) {
  if (c == U' ' || c == U'.' || c == U'_' || c == U'-') return true;
  if (c == qv_base::kReplacement) return false;
  // Covers letters of every script, so names need not be Latin.
  if (u_isUAlphabetic(UChar32(c))) return true;
  const int8_t type = u_charType(UChar32(c));
  return type == U_DECIMAL_DIGIT_NUMBER || type == U_LETTER_NUMBER || type == U_OTHER_NUMBER;
}

bool allowed_text(std::string_view s) {
  if (!qv_base::valid_utf8(s)) return false;
  for (size_t pos = 0; pos < s.size();)
    if (!allowed_char(qv_base::next_char(s, pos))) return false;
  return true;
}

bool equal_ascii_fold(std::string_view a, std::string_view b) {
  return a.size() == b.size() && qv_base::ascii_lower(a) == qv_base::ascii_lower(b);
}

// " Slack.EXE " becomes "slack". Case is lowered first so that the suffix is found in any
// spelling.
std::string normal_form(std::string_view s) {
  std::string out = qv_base::ascii_lower(trim(s));
  if (out.size() >= 4 && out.compare(out.size() - 4, 4, ".exe") == 0) out.resize(out.size() - 4);
  return out;
}

}  // namespace

std::vector<std::string> sanitize(std::span<const std::string> list) {
  std::vector<std::string> out;
  for (const std::string& raw : list) {
    // The cap counts kept entries, so dropped ones do not use up places.
    if (out.size() >= kMaxEntries) break;
    const std::string_view entry = trim(raw);
    if (entry.empty() || entry.size() > kMaxEntryBytes || !allowed_text(entry)) continue;
    bool seen = false;
    for (const std::string& kept : out) seen = seen || equal_ascii_fold(kept, entry);
    if (!seen) out.emplace_back(entry);
  }
  return out;
}

void set(std::span<const std::string> list) {
  // Cleaning happens before the lock is taken, so readers wait just for the swap. The old list
  // ends up in this local, which is destroyed after the lock and so is freed outside it.
  std::vector<std::string> clean = sanitize(list);
  std::unique_lock lock(g_mutex);
  g_list.swap(clean);
}

std::vector<std::string> current() {
  std::shared_lock lock(g_mutex);
  return g_list;
}

bool matches(std::span<const std::string> list, std::span<const std::string> candidates) {
  for (const std::string& candidate : candidates) {
    // Without this, a blank candidate would equal a blank entry in an uncleaned list.
    if (trim(candidate).empty()) continue;
    const std::string want = normal_form(candidate);
    for (const std::string& entry : list)
      if (normal_form(entry) == want) return true;
  }
  return false;
}

std::vector<std::string> defaults() { return {std::begin(DEFAULTS), std::end(DEFAULTS)}; }

}  // namespace qv_platform::veil
