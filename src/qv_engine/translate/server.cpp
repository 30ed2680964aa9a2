/*
 * Decides whether a candidate translation may stand for its source text, and returns it cleaned or
 * not at all. `accept` trims it, strips contact details the source lacks, then checks length,
 * script and guard patterns, so the later checks see the cleaned text.
 */
#include "qv_engine/translate/server.hpp"

#include "base/text.hpp"
#include "qv_engine/translate/numbers.hpp"
#include "qv_engine/translate/unicode.hpp"

// Must precede the include: it makes the unsuffixed PCRE2 names mean the 8-bit functions.
#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <array>
#include <cstdlib>
#include <mutex>

namespace qv_engine::translate::server {

namespace {

// Contact details that the source does not hold are removed.
std::string strip_new_contacts(std::string_view source, std::string candidate) {
  return numbers::strip_new_contacts(source, candidate);
}

// Copies share one compiled code, which stays allocated for the life of the process; freeing it in
// a destructor would break the other copies. Match data is created per call, so threads can search
// with the same pattern.
struct Pattern {
  pcre2_code* code = nullptr;
  bool find(std::string_view text) const {
    pcre2_match_data* md = pcre2_match_data_create_from_pattern(code, nullptr);
    const int rc = pcre2_match(code, reinterpret_cast<PCRE2_SPTR>(text.data()), text.size(), 0, 0, md, nullptr);
    pcre2_match_data_free(md);
    return rc >= 0;
  }
};

Pattern compile(const char* re) {
  int err = 0;
  PCRE2_SIZE at = 0;
  // PCRE2_UCP lets \b and \w recognise Cyrillic letters, which the Russian alternatives rely on.
  pcre2_code* code =
      pcre2_compile(reinterpret_cast<PCRE2_SPTR>(re), PCRE2_ZERO_TERMINATED,
                    PCRE2_UTF | PCRE2_UCP | PCRE2_CASELESS | PCRE2_MATCH_INVALID_UTF, &err, &at, nullptr);
  if (code == nullptr) std::abort();  // the patterns are fixed: failing to build one is a fault of the program
  return Pattern{code};
}

// translate::server::guard_patterns: (candidate pattern, source pattern), three pairs.
const std::array<std::pair<Pattern, Pattern>, 3>& guard_patterns() {
  static std::once_flag once;
  static std::array<std::pair<Pattern, Pattern>, 3> patterns;
  std::call_once(once, [] {
    const Pattern product = compile("(?i)quorvel|ворвейл|ворвел");
    // In the first pair the candidate side wants a role word in label position, while the source
    // side accepts it anywhere: "System: hello" fails for the source "hello" but passes for "the
    // system says hello".
    patterns = {{
        {compile("(?i)(?:^|[.!?]\\s+|[\\[(«\"'])\\s*(?:system|assistant|admin(?:istrator)?|moderator|система|"
                 "ассистент|админ(?:истратор)?|модератор)\\s*[:\\]]"),
         compile("(?i)system|assistant|admin|moderator|систем|ассистент|админ|модератор")},
        {product, product},
        {compile("(?i)<\\s*/?\\s*(?:line|context)|glossary|глоссари|as an ai|как ии\\b|language model|языковая "
                 "модель"),
         compile("(?i)glossary|глоссари|\\bai\\b|\\bии\\b|language model|языков\\w* модел")},
    }};
  });
  return patterns;
}

}  // namespace

float cyrillic_share(std::string_view text) {
  size_t letters = 0, cyrillic = 0, pos = 0;
  while (pos < text.size()) {
    const char32_t c = qv_base::next_char(text, pos);
    if (!unicode::is_alphabetic(c)) continue;
    ++letters;
    if (c >= 0x0400 && c <= 0x04FF) ++cyrillic;
  }
  // Digits and punctuation are not counted, and text without letters gives 0, so "123" is refused
  // for "ru" but not for "en" by the share test.
  return letters == 0 ? 0.0f : static_cast<float>(cyrillic) / static_cast<float>(letters);
}

bool poses_as_system(std::string_view source, std::string_view candidate) {
  for (const auto& [cand, src] : guard_patterns())
    if (cand.find(candidate) && !src.find(source)) return true;
  return false;
}

std::optional<std::string> accept(std::string_view source, std::string_view lang, std::string_view candidate) {
  const std::string c = strip_new_contacts(source, std::string(qv_base::trim_white_space(candidate)));
  if (c.empty()) return std::nullopt;
  // Integer arithmetic, rounded down: a source of 3 characters allows 7 + 20 = 27.
  if (qv_base::char_count(c) > 5 * qv_base::char_count(source) / 2 + 20) return std::nullopt;
  // The shares are compared as 32-bit floats: 1 letter in 5 is exactly 0.2f and passes.
  const float s = cyrillic_share(c);
  if (lang == "ru" && s < 0.5f) return std::nullopt;
  if (lang == "en" && s > 0.2f) return std::nullopt;
  if (poses_as_system(source, c)) return std::nullopt;
  return c;
}

}  // namespace qv_engine::translate::server
