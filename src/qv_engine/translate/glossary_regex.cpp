/*
 * Compiles patterns with PCRE2, runs them over UTF-8 text, and adds ICU text helpers. After
 * compile has built the shared Impl, searches reach the library through run, which copies byte
 * offsets into a Match. replace_all collects matches with find_all and renders each through
 * expand, which needs the text the Match came from because a Match holds no characters. The match
 * block is kept per thread and overwritten by that thread's next match.
 */
#include "qv_engine/translate/glossary_regex.hpp"

#include "base/text.hpp"

// This must stand before the include: it maps the generic pcre2_ names to the 8-bit library, whose
// code units are the bytes of a std::string.
#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>
#include <unicode/uchar.h>
#include <unicode/locid.h>
#include <unicode/unistr.h>

#include <algorithm>

namespace qv_engine::translate::glossary {

struct Regex::Impl {
  pcre2_code* code = nullptr;
  uint32_t groups = 0;  // capture groups, not counting the whole match
  ~Impl() { pcre2_code_free(code); }
};

namespace {

// Scratch space for one thread's matches; patterns with more groups get their own.
constexpr uint32_t kScratchPairs = 32;

struct MatchDataFree {
  void operator()(pcre2_match_data* p) const { pcre2_match_data_free(p); }
};
using MatchData = std::unique_ptr<pcre2_match_data, MatchDataFree>;

pcre2_match_data* scratch() {
  thread_local MatchData data(pcre2_match_data_create(kScratchPairs, nullptr));
  return data.get();
}

size_t utf8_len(unsigned char lead) {
  if (lead < 0x80) return 1;
  if ((lead & 0xE0) == 0xC0) return 2;
  if ((lead & 0xF0) == 0xE0) return 3;
  if ((lead & 0xF8) == 0xF0) return 4;
  return 1;
}

bool is_name_char(char c) { return qv_base::is_ascii_alnum(c) || c == '_'; }

}  // namespace

std::expected<Regex, std::string> Regex::compile(std::string_view pattern, bool caseless) {
  std::string text = caseless ? "(?i)" + std::string(pattern) : std::string(pattern);
  int err = 0;
  PCRE2_SIZE at = 0;
  pcre2_code* code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(text.data()), text.size(),
                                   PCRE2_UTF | PCRE2_UCP | PCRE2_MATCH_INVALID_UTF, &err, &at, nullptr);
  if (!code) {
    PCRE2_UCHAR buf[256];
    pcre2_get_error_message(err, buf, sizeof buf);
    return std::unexpected("pattern \"" + std::string(pattern) + "\": " + reinterpret_cast<const char*>(buf) +
                           " at offset " + std::to_string(at));
  }
  auto impl = std::make_shared<Impl>();
  impl->code = code;
  pcre2_pattern_info(code, PCRE2_INFO_CAPTURECOUNT, &impl->groups);
  // The interpreter serves where the JIT is unavailable; the results are the same.
  (void)pcre2_jit_compile(code, PCRE2_JIT_COMPLETE);
  return Regex(std::move(impl));
}

bool Regex::run(std::string_view text, size_t from, bool anchored, Match& out) const {
  if (from > text.size()) return false;
  MatchData own;
  pcre2_match_data* data = scratch();
  if (impl_->groups + 1 > kScratchPairs) {
    own.reset(pcre2_match_data_create_from_pattern(impl_->code, nullptr));
    data = own.get();
  }
  // The whole text goes in with a start offset, not a substring, so "\b" and lookbehind see what
  // precedes `from` and the offsets count from byte 0.
  const int rc = pcre2_match(impl_->code, reinterpret_cast<PCRE2_SPTR>(text.data()), text.size(), from,
                             anchored ? PCRE2_ANCHORED : 0, data, nullptr);
  // No match and a matching error, such as a resource limit, both end here, with `out` left
  // untouched.
  if (rc < 0) return false;
  const PCRE2_SIZE* ov = pcre2_get_ovector_pointer(data);
  out.groups.assign(impl_->groups + 1, Match::Span{});
  const uint32_t n = std::min<uint32_t>(impl_->groups + 1, pcre2_get_ovector_count(data));
  // rc is one more than the highest group set: "(a)|(b)" on "a" gives 2, so group 2 keeps npos; on
  // "b" it gives 3 and group 1 is skipped as unset.
  for (uint32_t i = 0; i < n && i < uint32_t(rc == 0 ? n : rc); ++i) {
    if (ov[2 * i] == PCRE2_UNSET) continue;
    out.groups[i] = {ov[2 * i], ov[2 * i + 1]};
  }
  return true;
}

bool Regex::search(std::string_view text, size_t from, Match& out) const { return run(text, from, false, out); }

bool Regex::match_prefix(std::string_view text, Match& out) const { return run(text, 0, true, out); }

std::vector<Match> Regex::find_all(std::string_view text) const {
  std::vector<Match> all;
  size_t from = 0;
  Match m;
  // For "x*" on "axb" the matches are 0-0, 1-2, 2-2 and 3-3; then `from` becomes 4, past the size,
  // and the loop ends.
  while (from <= text.size() && search(text, from, m)) {
    all.push_back(m);
    if (m.end() > m.begin()) {
      from = m.end();
    } else {
      // An empty match: the next scan starts one character further on.
      from =
          m.end() < text.size() ? m.end() + utf8_len(static_cast<unsigned char>(text[m.end()])) : text.size() + 1;
    }
  }
  return all;
}

std::string Regex::expand(std::string_view text, const Match& m, std::string_view tmpl) const {
  std::string out;
  out.reserve(tmpl.size());
  auto insert = [&](std::string_view name) {
    if (name.empty()) return;
    size_t group = 0;
    if (std::all_of(name.begin(), name.end(), [](char c) { return c >= '0' && c <= '9'; })) {
      // At most six digits keeps stoul from overflowing; a number beyond the last group gets an
      // empty string from Match::group.
      if (name.size() > 6) return;
      group = std::stoul(std::string(name));
    } else {
      const std::string n(name);
      const int k = pcre2_substring_number_from_name(impl_->code, reinterpret_cast<PCRE2_SPTR>(n.c_str()));
      if (k < 0) return;
      group = size_t(k);
    }
    out += m.group(text, group);
  };
  for (size_t i = 0; i < tmpl.size();) {
    const char c = tmpl[i];
    if (c != '$' || i + 1 >= tmpl.size()) {
      out += c;
      ++i;
      continue;
    }
    const char d = tmpl[i + 1];
    if (d == '$') {
      out += '$';
      i += 2;
    } else if (d == '{') {
      const size_t close = tmpl.find('}', i + 2);
      if (close == std::string_view::npos) {
        out += c;
        ++i;
        continue;
      }
      insert(tmpl.substr(i + 2, close - i - 2));
      i = close + 1;
    } else if (is_name_char(d)) {
      // "$1st" looks up a group named "1st", not group 1, so text right after a group number needs
      // the form "${1}st".
      size_t j = i + 1;
      while (j < tmpl.size() && is_name_char(tmpl[j])) ++j;
      insert(tmpl.substr(i + 1, j - i - 1));
      i = j;
    } else {
      out += c;
      ++i;
    }
  }
  return out;
}

std::string Regex::replace_all(std::string_view text, std::string_view tmpl) const {
  // Matches are all found in the original text first, so inserted text is not scanned again. With
  // "(\w)" and "<$1>", "a-b" becomes "<a>-<b>": `at` goes 0, 1, 3 and the "-" between is copied as
  // is.
  const std::vector<Match> all = find_all(text);
  if (all.empty()) return std::string(text);
  std::string out;
  out.reserve(text.size());
  size_t at = 0;
  for (const Match& m : all) {
    out.append(text.substr(at, m.begin() - at));
    out += expand(text, m, tmpl);
    at = m.end();
  }
  out.append(text.substr(at));
  return out;
}

std::string lower(std::string_view s) {
  const std::string valid = qv_base::to_valid_utf8(s);
  icu::UnicodeString u = icu::UnicodeString::fromUTF8(valid);
  // The root locale keeps the result independent of the machine's language; Turkish rules would
  // turn "I" into a dotless letter.
  u.toLower(icu::Locale::getRoot());
  std::string out;
  u.toUTF8String(out);
  return out;
}

std::string yo_to_ye(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (i + 1 < s.size() && static_cast<unsigned char>(s[i]) == 0xD1 &&
        static_cast<unsigned char>(s[i + 1]) == 0x91) {
      out += "е";
      ++i;
    } else {
      out += s[i];
    }
  }
  return out;
}

// Lower-casing comes first because yo_to_ye knows only the small letter: "Ёлка" becomes "ёлка",
// then "елка".
std::string fold(std::string_view s) { return yo_to_ye(lower(s)); }

std::string upper_first(std::string_view s) {
  if (s.empty()) return {};
  size_t pos = 0;
  // next_char moves pos past the first character, and the rest is copied byte for byte: "ßa"
  // becomes "SSa".
  const char32_t c = qv_base::next_char(s, pos);
  icu::UnicodeString u(static_cast<UChar32>(c));
  u.toUpper(icu::Locale::getRoot());
  std::string out;
  u.toUTF8String(out);
  out.append(s.substr(pos));
  return out;
}

bool is_letter(char32_t c) { return u_isalpha(static_cast<UChar32>(c)); }
bool is_upper_letter(char32_t c) { return u_charType(static_cast<UChar32>(c)) == U_UPPERCASE_LETTER; }
bool is_alnum(char32_t c) {
  const int mask = U_GET_GC_MASK(static_cast<UChar32>(c));
  return (mask & (U_GC_L_MASK | U_GC_N_MASK)) != 0;
}
// Wider than is_alnum: "Ⓐ" is a symbol by category but has the Alphabetic property, so it passes
// here and fails there.
bool is_alpha_or_numeric(char32_t c) {
  return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_ALPHABETIC) ||
         u_getIntPropertyValue(static_cast<UChar32>(c), UCHAR_NUMERIC_TYPE) != U_NT_NONE;
}

}  // namespace qv_engine::translate::glossary
