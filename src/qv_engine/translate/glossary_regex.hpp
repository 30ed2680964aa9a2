#pragma once
// translate::glossary::Regex: the pattern engine of the glossary and the number checks.
// Patterns are UTF-8 and Unicode-aware ("\b", "\w", "\d", "\s" know every script, "(?i)"
// folds case over all of Unicode); alternation is leftmost-first, quantifiers are greedy,
// and a scan for all matches returns non-overlapping matches from left to right.
// Replacement templates are expanded here rather than by the engine: "$1", "${1}", "$name"
// and "${name}" insert a group ("$" takes the longest run of letters, digits and "_"), an
// unknown or unset group inserts nothing, "$$" inserts "$", everything else is literal.
//
// Also the Unicode text helpers that both modules share: full lower-casing, folding
// (lower-casing, then "ё" to "е"), character classes and the first-letter capital.
//
// A compiled Regex is immutable and may be matched from any number of threads at once
// (each match takes its own scratch space). Copies share the compiled pattern. A text
// that is not valid UTF-8 never matches.

#include <cstddef>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace qv_engine::translate::glossary {

// One match: byte offsets of the whole match (group 0) and of each group; a group that
// took no part is {npos, npos}.
struct Match {
  struct Span {
    size_t begin = std::string_view::npos;
    size_t end = std::string_view::npos;
    bool set() const { return begin != std::string_view::npos; }
  };
  std::vector<Span> groups;
  size_t begin() const { return groups[0].begin; }
  size_t end() const { return groups[0].end; }
  std::string_view group(std::string_view text, size_t i) const {
    if (i >= groups.size() || !groups[i].set()) return {};
    return text.substr(groups[i].begin, groups[i].end - groups[i].begin);
  }
};

class Regex {
 public:
  // The pattern compiled with UTF and Unicode properties; `caseless` prefixes "(?i)".
  // The error is the compiler's message with the offset where it stopped.
  [[nodiscard]] static std::expected<Regex, std::string> compile(std::string_view pattern, bool caseless = false);

  // The first match starting at or after byte `from`.
  bool search(std::string_view text, size_t from, Match& out) const;
  // A match that begins exactly at byte 0 of the text.
  bool match_prefix(std::string_view text, Match& out) const;
  bool matches_prefix(std::string_view text) const {
    Match m;
    return match_prefix(text, m);
  }
  bool contains(std::string_view text) const {
    Match m;
    return search(text, 0, m);
  }
  // Every non-overlapping match, left to right.
  std::vector<Match> find_all(std::string_view text) const;
  // The template with the groups of `m` (a match in `text`) filled in.
  std::string expand(std::string_view text, const Match& m, std::string_view tmpl) const;
  // Every match replaced by its expanded template.
  std::string replace_all(std::string_view text, std::string_view tmpl) const;

  struct Impl;

 private:
  explicit Regex(std::shared_ptr<const Impl> impl) : impl_(std::move(impl)) {}
  bool run(std::string_view text, size_t from, bool anchored, Match& out) const;
  std::shared_ptr<const Impl> impl_;
};

// Full Unicode lower-casing (invalid UTF-8 is first made valid).
std::string lower(std::string_view s);
// Lower-cased, then every "ё" replaced by "е".
std::string fold(std::string_view s);
// Every "ё" replaced by "е".
std::string yo_to_ye(std::string_view s);
// The text with its first character upper-cased (full mapping, may grow).
std::string upper_first(std::string_view s);

bool is_letter(char32_t c);            // general category L
bool is_upper_letter(char32_t c);      // general category Lu
bool is_alnum(char32_t c);             // general category L or N
bool is_alpha_or_numeric(char32_t c);  // Alphabetic property, or a numeric value

}  // namespace qv_engine::translate::glossary
