#pragma once
// translate::glossary: the English-Russian glossary that tunes live translation to studio,
// DJ and street talk. A Glossary is compiled once from a JSON document (from_json) and then
// acts on the texts around every machine translation: slang and rewrite terms reshape the
// source, Russian music terms become their English words, hypotheses are chosen by how
// many of the source's music terms they render, garbled English terms are put back, and a
// Russian rendering that uses a known wrong word is repaired with the term's own form in
// the right number and case (repair_en, with its neighbours made to agree).
//
// The document: {"version": u32, "en_ru": {"slang", "terms", "omitted"}, "ru_en":
// {"asr_fix", "slang", "terms"}}; lists of [pattern, template] pairs and term records
// (each record may also be written as an array of its fields in order); unknown keys are
// skipped at every level, a key given twice in one record refuses the document.
//
// A compiled Glossary never changes and may be read from any thread. builtin() and
// cyrillic_word() are built on first use under a once-only guard and live until exit.

#include "qv_engine/translate/glossary_regex.hpp"

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qv_engine::translate::glossary {

// A compiled pattern with its replacement template.
struct Rewrite {
  Regex rx;
  std::string to;
};

// One grammatical reading of a wrong word form: number ("sing", "plur"), case ("nomn",
// "gent", "datv", "accs", "ablt", "loct") and the gender of the wrong word.
struct Reading {
  std::string number;
  std::string gram_case;
  std::string gender;
  bool operator==(const Reading&) const = default;
};

// One English music term.
struct EnTerm {
  std::string lemma;                         // the Russian rendering it must have; empty for none
  std::string gender = "masc";               // the lemma's gender
  std::string stem;                          // first four characters of the lemma's last word, lower-cased
  std::optional<std::string> to;             // English rewrite: set for a rewrite term
  Regex rx;                                  // where it occurs, case-insensitive
  std::map<std::string, std::string> forms;  // "sing/accs" -> "бочку"
  std::map<std::string, std::vector<Reading>> wrong;  // folded wrong form -> readings
  std::optional<Regex> after;                         // must match at the start of the text after an occurrence
  std::optional<Regex> not_after;                     // must not match there
};

struct Glossary {
  std::vector<Rewrite> en_slang;
  std::vector<EnTerm> terms;
  std::vector<Rewrite> omitted;
  std::vector<Rewrite> asr_fix;
  std::vector<Rewrite> ru_slang;
  std::vector<Rewrite> ru_terms;
  uint32_t version = 0;

  // The compiled document, or the JSON reader's or the pattern compiler's message.
  [[nodiscard]] static std::expected<Glossary, std::string> from_json(std::string_view text);

  // Russian speaker, English translation.
  std::string fix_ru_asr(std::string_view ru) const;
  std::string prepare_ru(std::string_view ru) const;
  std::string restore_en(std::string_view ru, std::string_view en) const;
  // English speaker, Russian translation.
  std::string prepare_en(std::string_view en) const;
  std::string pick_en(std::string_view en, const std::vector<std::string>& hypotheses) const;
  std::optional<std::string> retry_en(std::string_view en) const;
  size_t missing_en(std::string_view en, std::string_view ru) const;
  // The chosen Russian translation with the source's terms put in and agreed.
  std::string repair_en(std::string_view en, std::string_view ru) const;

  // The lemma terms with an allowed occurrence in the text, in list order.
  std::vector<const EnTerm*> hits(std::string_view en) const;
};

// Whether the occurrence `m` of the term's pattern in `text` counts.
bool term_allowed_at(std::string_view text, const EnTerm& term, const Match& m);
// Whether the term is a lemma term with an allowed occurrence in the text.
bool term_hits(std::string_view text, const EnTerm& term);

// The built-in glossary, compiled on the first call; a failure ends the process.
const Glossary& builtin();
// The built-in document's text.
std::string_view builtin_json();
// A run of Russian letters with inner hyphens: "[А-Яа-яЁё]+(?:-[А-Яа-яЁё]+)*".
const Regex& cyrillic_word();

// The form of a singular pronoun or adjective in gender `to`, same case; nothing when the
// word is not a form of `from` that the tables know. Lower case.
std::optional<std::string> agree(std::string_view word, std::string_view number, std::string_view gram_case,
                                 std::string_view from, std::string_view to);
// `replacement`, with a capital first letter when `old` has one.
std::string match_case(std::string_view old, std::string_view replacement);

}  // namespace qv_engine::translate::glossary
