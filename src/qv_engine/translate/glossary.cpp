/*
 * Turns a JSON glossary document into compiled patterns and uses them on the texts before and
 * after a machine translation. Loading runs from from_json through read_document into the record
 * and list readers; the first problem stops it and comes back as a Refused, which from_json turns
 * into one message. On the text side, a Russian source goes through prepare_ru, and restore_en
 * later prepares the same source again to learn which Latin words the English should contain. An
 * English source goes through prepare_en, and pick_en then scores the hypotheses and hands the
 * winner to repair_en. The order of rules in the document matters throughout, because each rule
 * works on the text the previous one left.
 */
#include "qv_engine/translate/glossary.hpp"

#include "base/text.hpp"
#include "support/json/strict.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <optional>

namespace qv_engine::translate::glossary {

namespace {

using qv_json::Field;
using qv_json::JsonError;
using qv_json::Presence;
using qv_json::Value;

// Why a document is refused, and where: the end of the value at fault (none for a
// pattern that does not compile, whose message says what is wrong with it).
struct Refused {
  std::string text;
  std::optional<size_t> end;
};
using Fail = std::unexpected<Refused>;

// A record's read failure with the path of the record. A missing field is placed at the
// record's end, a repeated one at its second value.
Refused at(std::string_view path, const JsonError& e, const Value& record) {
  std::optional<size_t> end = record.end;
  if (e.code == JsonError::Code::kDuplicate) {
    // The keys and items of a record run in parallel. The first value under the key is passed
    // over, so the place reported is that of a repetition and not of the value it repeats.
    bool first = true;
    for (size_t k = 0; k < record.keys.size(); ++k) {
      if (record.keys[k] != e.key) continue;
      if (!first) end = record.items[k].end;
      first = false;
    }
  }
  // The reader's own text goes out without a path or a place, so from_json appends no position to
  // it.
  if (e.code == JsonError::Code::kSyntax) return {e.text(), std::nullopt};
  std::string out(path);
  // The dot is left out when the path is empty: the key "version" at the top gives "version",
  // while "to" in the path "en_ru.terms[3]" gives "en_ru.terms[3].to".
  if (!e.key.empty()) out += (out.empty() ? "" : ".") + e.key;
  // With no key to name, the failure concerns the record itself, so the message gives its path and
  // the type expected there.
  if (e.code == JsonError::Code::kType && e.key.empty())
    return {out + ": invalid type, expected " + e.detail, end};
  return {out + ": " + e.text(), end};
}

// A value of the wrong type; `v` is the value (null: the field is absent from `record`).
Refused bad(std::string_view path, std::string_view expected, const Value* v, const Value* record = nullptr) {
  std::optional<size_t> end;
  if (v) end = v->end;
  else if (record) end = record->end;
  return {std::string(path) + ": invalid type, expected " + std::string(expected), end};
}

// Absent and JSON null are both refused here. An absent value has no place of its own, so the end
// of the record stands in for it.
std::expected<std::string, Refused> string_of(const Value* v, std::string_view path, const Value& record) {
  if (!v || v->type != Value::Type::kString) return Fail(bad(path, "a string", v, &record));
  return v->text;
}

std::expected<std::optional<std::string>, Refused> optional_string(const Value* v, std::string_view path) {
  // Absent and null mean the same, but an empty string stays a present value, which matters for
  // `to` in term_of.
  if (!v || v->type == Value::Type::kNull) return std::nullopt;
  if (v->type != Value::Type::kString) return Fail(bad(path, "a string or null", v));
  return v->text;
}

// Exactly `n` strings in an array.
std::expected<std::vector<std::string>, Refused> strings_n(const Value& v, size_t n, std::string_view path) {
  if (v.type != Value::Type::kArray || v.items.size() != n)
    return Fail(bad(path, "an array of " + std::to_string(n) + " strings", &v));
  std::vector<std::string> out;
  for (const Value& s : v.items) {
    if (s.type != Value::Type::kString)
      return Fail(bad(path, "an array of " + std::to_string(n) + " strings", &s));
    out.push_back(s.text);
  }
  return out;
}

// An absent list reads as an empty one. The pointer leads either to the static empty vector or
// into the parsed document, so the document must outlive its use.
std::expected<const std::vector<Value>*, Refused> list_of(const Value* v, std::string_view path) {
  static const std::vector<Value> kEmpty;
  if (!v) return &kEmpty;
  if (v->type != Value::Type::kArray) return Fail(bad(path, "an array", v));
  return &v->items;
}

std::expected<std::vector<Rewrite>, Refused> rewrites(const Value* v, std::string_view path, bool caseless) {
  const auto items = list_of(v, path);
  if (!items) return Fail(items.error());
  std::vector<Rewrite> out;
  out.reserve((*items)->size());
  for (size_t i = 0; i < (*items)->size(); ++i) {
    // The index counts from zero, so a fault in the third pair of "en_ru.slang" is reported under
    // "en_ru.slang[2]".
    const std::string here = std::string(path) + "[" + std::to_string(i) + "]";
    const auto pair = strings_n((**items)[i], 2, here);
    if (!pair) return Fail(pair.error());
    auto rx = Regex::compile((*pair)[0], caseless);
    if (!rx) return Fail(Refused{here + ": " + rx.error(), std::nullopt});
    out.push_back(Rewrite{std::move(*rx), (*pair)[1]});
  }
  return out;
}

// The term's stem: the first four characters of the lemma's last word, lower-cased.
std::string stem_of(std::string_view lemma) {
  const auto words = qv_base::split_white_space(lemma);
  // Walking from the back past empty pieces keeps white space after the last word from giving an
  // empty stem. For "прямая бочка" the last word is "бочка" and the stem "бочк", which also occurs
  // in inflected forms such as "бочку".
  for (auto it = words.rbegin(); it != words.rend(); ++it)
    if (!it->empty()) return lower(qv_base::first_chars(*it, 4));
  return {};
}

std::expected<EnTerm, Refused> term_of(const Value& v, std::string_view path) {
  // The order of this table fixes the indexes used below: 0 is the pattern, 1 to 5 are the
  // optional strings in the order of kNames, 6 is the forms and 7 the wrong words. It is also the
  // order of a record written as an array, so moving an entry changes the document format too.
  static constexpr Field kFields[] = {
      {"rx", Presence::kRequired},        {"after", Presence::kOptional},     {"not_after", Presence::kOptional},
      {"to", Presence::kOptional},        {"lemma", Presence::kOptional},     {"gender", Presence::kOptional},
      {"forms", Presence::kDefaultEmpty}, {"wrong", Presence::kDefaultEmpty},
  };
  const auto f = qv_json::match(v, kFields, /*may_stop_early=*/true);
  if (!f) return Fail(at(path, f.error(), v));
  const std::string p(path);
  const auto rx_text = string_of((*f)[0], p + ".rx", v);
  // A null pointer gets the missing-field message; a value that is present but not a string keeps
  // the type error from string_of.
  if (!rx_text) return Fail((*f)[0] ? rx_text.error() : Refused{p + ": missing field `rx`", v.end});
  std::optional<std::string> text[5];
  static constexpr const char* kNames[] = {"after", "not_after", "to", "lemma", "gender"};
  for (size_t i = 0; i < 5; ++i) {
    auto s = optional_string((*f)[i + 1], p + "." + kNames[i]);
    if (!s) return Fail(s.error());
    text[i] = std::move(*s);
  }
  auto rx = Regex::compile(*rx_text, true);
  if (!rx) return Fail(Refused{p + ".rx: " + rx.error(), std::nullopt});
  EnTerm t{.rx = std::move(*rx)};
  for (size_t i = 0; i < 2; ++i) {
    if (!text[i]) continue;
    // The group makes the anchor hold for the whole pattern: "a|b" becomes "^(?:a|b)", whereas
    // "^a|b" would let the second alternative match further along.
    auto c = Regex::compile("^(?:" + *text[i] + ")", true);
    if (!c) return Fail(Refused{p + "." + kNames[i] + ": " + c.error(), std::nullopt});
    (i == 0 ? t.after : t.not_after) = std::move(*c);
  }
  // Presence decides, not content: with an empty string the term is still a rewrite term, so
  // term_hits leaves it out and prepare_en applies it.
  t.to = text[2];
  t.lemma = text[3].value_or("");
  t.gender = text[4].value_or("masc");
  t.stem = stem_of(t.lemma);
  if (const Value* forms = (*f)[6]) {
    if (forms->type != Value::Type::kObject) return Fail(bad(p + ".forms", "an object", forms));
    for (size_t i = 0; i < forms->keys.size(); ++i) {
      const auto s = string_of(&forms->items[i], p + ".forms." + forms->keys[i], *forms);
      if (!s) return Fail(s.error());
      t.forms[forms->keys[i]] = *s;
    }
  }
  if (const Value* wrong = (*f)[7]) {
    if (wrong->type != Value::Type::kObject) return Fail(bad(p + ".wrong", "an object", wrong));
    // A key given twice keeps its later list; keys that differ only by "ё" are joined.
    std::map<std::string, std::vector<Reading>> raw;
    // The map sorts its keys, so this list remembers the order in which they first appear.
    // Readings joined under one folded key then follow the document.
    std::vector<std::string> order;
    for (size_t i = 0; i < wrong->keys.size(); ++i) {
      const std::string here = p + ".wrong." + wrong->keys[i];
      const Value& list = wrong->items[i];
      if (list.type != Value::Type::kArray) return Fail(bad(here, "an array", &list));
      std::vector<Reading> readings;
      for (const Value& r : list.items) {
        const auto three = strings_n(r, 3, here);
        if (!three) return Fail(three.error());
        readings.push_back(Reading{(*three)[0], (*three)[1], (*three)[2]});
      }
      // The test must come before the assignment below, since indexing the map inserts the key and
      // would make it look already seen.
      if (!raw.contains(wrong->keys[i])) order.push_back(wrong->keys[i]);
      raw[wrong->keys[i]] = std::move(readings);
    }
    for (const std::string& key : order) {
      // Different spellings can fold to one key, so readings are added to what is already there,
      // and one equal in number, case and gender is not added twice.
      std::vector<Reading>& into = t.wrong[fold(key)];
      for (Reading& r : raw[key])
        if (std::ranges::find(into, r) == into.end()) into.push_back(std::move(r));
    }
  }
  return t;
}

// A space is put before each non-empty piece but the first, so the ends come out bare: "  a   b "
// becomes "a b".
std::string collapse_white_space(std::string_view s) {
  std::string out;
  for (std::string_view piece : qv_base::split_white_space(s)) {
    if (piece.empty()) continue;
    if (!out.empty()) out += ' ';
    out.append(piece);
  }
  return out;
}

// The rules run in list order, each over the whole output of the one before, so a later rule can
// match text that an earlier one produced.
std::string apply(const std::vector<Rewrite>& list, std::string text) {
  for (const Rewrite& r : list) text = r.rx.replace_all(text, r.to);
  return text;
}

// Runs of ASCII letters, digits and "-" of at least four bytes, lower-cased.
std::vector<std::string> latin_words(std::string_view s) {
  std::vector<std::string> out;
  size_t i = 0;
  // Stepping by single bytes is enough, because the bytes of a multi-byte UTF-8 character are
  // never ASCII and simply end a run. From "hi-hat и 808" this takes "hi-hat" and drops "808",
  // which has three bytes.
  while (i < s.size()) {
    size_t j = i;
    while (j < s.size() && (qv_base::is_ascii_alnum(s[j]) || s[j] == '-')) ++j;
    if (j - i >= 4) out.push_back(qv_base::ascii_lower(s.substr(i, j - i)));
    i = j == i ? i + 1 : j;
  }
  return out;
}

// Decoding to code points makes a Cyrillic letter count as one character in edit_distance, not as
// two bytes.
std::u32string chars_of(std::string_view s) {
  std::u32string out;
  for (size_t pos = 0; pos < s.size();) out += qv_base::next_char(s, pos);
  return out;
}

// Levenshtein distance with a single row: before step i, row[j] is the distance from the first i -
// 1 characters of `a` to the first j of `b`. From "kik" to "kick" it is 1, and against an empty
// string it is the other string's length.
size_t edit_distance(std::string_view a, std::string_view b) {
  const std::u32string x = chars_of(a), y = chars_of(b);
  std::vector<size_t> row(y.size() + 1);
  for (size_t j = 0; j <= y.size(); ++j) row[j] = j;
  for (size_t i = 1; i <= x.size(); ++i) {
    size_t diag = row[0];
    row[0] = i;
    for (size_t j = 1; j <= y.size(); ++j) {
      // The old value is saved before it is overwritten, because the next column needs it as its
      // diagonal neighbour.
      const size_t up = row[j];
      row[j] = std::min({row[j] + 1, row[j - 1] + 1, diag + (x[i - 1] == y[j - 1] ? 0 : 1)});
      diag = up;
    }
  }
  return row[y.size()];
}

// The token without trailing white space and without non-alphanumeric characters at its ends.
std::string_view core_of(std::string_view token) {
  // The result is a view into the caller's token and is valid while that token stays unchanged.
  // Characters inside are kept, so "(hi-hat), " gives "hi-hat"; a token of punctuation alone gives
  // an empty view.
  std::string_view t = token;
  while (!t.empty()) {
    // Strip characters from the end one at a time (decoding from the back).
    size_t start = t.size() - 1;
    while (start > 0 && (static_cast<unsigned char>(t[start]) & 0xC0) == 0x80) --start;
    size_t pos = start;
    const char32_t c = qv_base::next_char(t, pos);
    if (qv_base::is_white_space(c)) {
      t = t.substr(0, start);
    } else {
      break;
    }
  }
  while (!t.empty()) {
    size_t pos = 0;
    if (is_alnum(qv_base::next_char(t, pos))) break;
    t.remove_prefix(pos);
  }
  while (!t.empty()) {
    size_t start = t.size() - 1;
    while (start > 0 && (static_cast<unsigned char>(t[start]) & 0xC0) == 0x80) --start;
    size_t pos = start;
    if (is_alnum(qv_base::next_char(t, pos))) break;
    t = t.substr(0, start);
  }
  return t;
}

// The compiled glossary of a parsed document.
std::expected<Glossary, Refused> read_document(const Value& doc) {
  static constexpr Field kRaw[] = {
      {"version", Presence::kRequired}, {"en_ru", Presence::kRequired}, {"ru_en", Presence::kRequired}};
  static constexpr Field kEnRu[] = {{"slang", Presence::kDefaultEmpty},
                                    {"terms", Presence::kDefaultEmpty},
                                    {"omitted", Presence::kDefaultEmpty}};
  static constexpr Field kRuEn[] = {{"asr_fix", Presence::kDefaultEmpty},
                                    {"slang", Presence::kDefaultEmpty},
                                    {"terms", Presence::kDefaultEmpty}};
  const auto raw = qv_json::match(doc, kRaw);
  if (!raw) return Fail(at("", raw.error(), doc));
  // The version must fit 32 bits and is stored as given; no particular value is required here.
  const auto version = qv_json::as_u32((*raw)[0]);
  if (!version) return Fail(bad("version", "an unsigned 32-bit integer", (*raw)[0]));
  // Both language records are required in kRaw, which is why their pointers are followed without a
  // check.
  const auto en = qv_json::match(*(*raw)[1], kEnRu, true);
  if (!en) return Fail(at("en_ru", en.error(), *(*raw)[1]));
  const auto ru = qv_json::match(*(*raw)[2], kRuEn, true);
  if (!ru) return Fail(at("ru_en", ru.error(), *(*raw)[2]));

  Glossary g;
  g.version = *version;
  const auto terms = list_of((*en)[1], "en_ru.terms");
  if (!terms) return Fail(terms.error());
  g.terms.reserve((*terms)->size());
  for (size_t i = 0; i < (*terms)->size(); ++i) {
    auto t = term_of((**terms)[i], "en_ru.terms[" + std::to_string(i) + "]");
    if (!t) return Fail(t.error());
    g.terms.push_back(std::move(*t));
  }
  struct List {
    std::vector<Rewrite>* into;
    const Value* from;
    const char* path;
    bool caseless;
  };
  // The Russian slang list is the one compiled case-sensitively, so its patterns must spell out
  // the capital forms they are meant to catch.
  const List lists[] = {
      {&g.en_slang, (*en)[0], "en_ru.slang", true},  {&g.omitted, (*en)[2], "en_ru.omitted", true},
      {&g.asr_fix, (*ru)[0], "ru_en.asr_fix", true}, {&g.ru_slang, (*ru)[1], "ru_en.slang", false},
      {&g.ru_terms, (*ru)[2], "ru_en.terms", true},
  };
  for (const List& l : lists) {
    auto r = rewrites(l.from, l.path, l.caseless);
    if (!r) return Fail(r.error());
    *l.into = std::move(*r);
  }
  return g;
}

}  // namespace

std::expected<Glossary, std::string> Glossary::from_json(std::string_view text) {
  const auto doc = qv_json::parse(text);
  if (!doc) return std::unexpected(doc.error().text());
  auto g = read_document(*doc);
  if (!g) {
    const Refused& r = g.error();
    // The offset is turned into a line and column against the original text. A pattern that does
    // not compile has no offset, and its message goes out alone.
    return std::unexpected(r.end ? r.text + " at " + qv_json::line_and_column(text, *r.end) : r.text);
  }
  return std::move(*g);
}

const Glossary& builtin() {
  static const Glossary g = [] {
    auto r = Glossary::from_json(builtin_json());
    if (!r) {
      std::fprintf(stderr, "built-in glossary: %s\n", r.error().c_str());
      std::abort();
    }
    return std::move(*r);
  }();
  return g;
}

const Regex& cyrillic_word() {
  static const Regex rx = [] {
    // "Ё" and "ё" lie outside the range from "А" to "я" in Unicode, so they are named separately.
    // "хай-хэт" is one match, while a hyphen with no letter after it is left out.
    auto r = Regex::compile("[А-Яа-яЁё]+(?:-[А-Яа-яЁё]+)*");
    if (!r) {
      std::fprintf(stderr, "Cyrillic word pattern: %s\n", r.error().c_str());
      std::abort();
    }
    return std::move(*r);
  }();
  return rx;
}

bool term_allowed_at(std::string_view text, const EnTerm& term, const Match& m) {
  // The start is clamped because substr throws when it lies past the end. An occurrence at the
  // very end leaves an empty rest, which the two conditions are still tested against.
  const std::string_view rest = text.substr(std::min(m.end(), text.size()));
  if (term.after && !term.after->matches_prefix(rest)) return false;
  if (term.not_after && term.not_after->matches_prefix(rest)) return false;
  return true;
}

bool term_hits(std::string_view text, const EnTerm& term) {
  // Rewrite terms are handled by prepare_en, and without a lemma there is no Russian rendering to
  // look for.
  if (term.to || term.lemma.empty()) return false;
  for (const Match& m : term.rx.find_all(text))
    if (term_allowed_at(text, term, m)) return true;
  return false;
}

// The pointers lead into `terms`, so they hold as long as the Glossary lives and that vector is
// not changed.
std::vector<const EnTerm*> Glossary::hits(std::string_view en) const {
  std::vector<const EnTerm*> out;
  for (const EnTerm& t : terms)
    if (term_hits(en, t)) out.push_back(&t);
  return out;
}

std::string Glossary::fix_ru_asr(std::string_view ru) const { return apply(asr_fix, std::string(ru)); }

// Recognition errors are corrected first so that the slang and term patterns meet the corrected
// words. White space is collapsed last, which also closes gaps left by the rewrites.
std::string Glossary::prepare_ru(std::string_view ru) const {
  std::string text = fix_ru_asr(ru);
  text = apply(ru_slang, std::move(text));
  text = apply(ru_terms, std::move(text));
  return collapse_white_space(text);
}

std::string Glossary::restore_en(std::string_view ru, std::string_view en) const {
  // The Latin words of the prepared source are the ones expected in the translation; with none of
  // them, the English comes back unchanged.
  const std::vector<std::string> latin = latin_words(prepare_ru(ru));
  const std::string en_lower = lower(en);
  std::string out;
  out.reserve(en.size());
  size_t start = 0;
  while (start < en.size()) {
    // A token runs up to and including the next white-space character.
    size_t pos = start, end = en.size();
    while (pos < en.size()) {
      const char32_t c = qv_base::next_char(en, pos);
      if (qv_base::is_white_space(c)) {
        end = pos;
        break;
      }
    }
    // The token keeps its closing white-space character, so joining the tokens again reproduces
    // the spacing of the translation exactly.
    std::string token(en.substr(start, end - start));
    start = end;
    const std::string_view core = core_of(token);
    if (core.size() > 2 && !latin.empty()) {
      const std::string core_lower = lower(core);
      if (std::ranges::find(latin, core_lower) == latin.end()) {
        for (const std::string& w : latin) {
          // A word the translation already contains somewhere is not missing, so it must not
          // displace a similar token.
          if (en_lower.find(w) != std::string::npos) continue;
          const size_t d = edit_distance(core_lower, w);
          // Short words tolerate less: four or five bytes allow one edit, six or more allow two.
          // "kik" becomes "kick" (1 < 2), but "back" stays, being two edits away. The first word
          // in source order that passes is taken, even if a later one is nearer.
          if (d <= 2 && d < w.size() / 2) {
            // The copy is needed because `core` is a view into `token`, which the loop below
            // modifies.
            const std::string c(core);
            // The search resumes after the inserted word. Otherwise a core contained in its
            // replacement, such as "kic" in "kick", would be found again without end.
            for (size_t at = token.find(c); at != std::string::npos; at = token.find(c, at + w.size()))
              token.replace(at, c.size(), w);
            break;
          }
        }
      }
    }
    out += token;
  }
  return out;
}

std::string Glossary::prepare_en(std::string_view en) const {
  std::string text = apply(en_slang, std::string(en));
  for (const EnTerm& t : terms) {
    if (!t.to) continue;
    // The occurrences are collected and checked against the text before this term changes it, so
    // one replacement cannot affect whether another is allowed.
    std::vector<Match> kept;
    for (Match& m : t.rx.find_all(text))
      if (term_allowed_at(text, t, m)) kept.push_back(std::move(m));
    // Going from last to first keeps the remaining offsets valid: replacing bytes 10 to 14 with a
    // longer text does not move an occurrence at 3 to 7.
    for (auto it = kept.rbegin(); it != kept.rend(); ++it) {
      const std::string piece = text.substr(it->begin(), it->end() - it->begin());
      Match once;
      // The pattern is matched again within the piece so that the offsets in `once` refer to the
      // piece expand reads. If it does not match without its surroundings, the occurrence is left
      // as it was.
      if (!t.rx.search(piece, 0, once)) continue;
      // Whatever the second match does not cover at either end of the piece is kept.
      const std::string replaced =
          piece.substr(0, once.begin()) + t.rx.expand(piece, once, *t.to) + piece.substr(once.end());
      text.replace(it->begin(), it->end() - it->begin(), replaced);
    }
  }
  return text;
}

std::optional<std::string> Glossary::retry_en(std::string_view en) const {
  const std::string prepared = prepare_en(en);
  std::string second = apply(omitted, prepared);
  // The comparison is with the prepared text, not with `en`, so changes made by prepare_en alone
  // do not call for a second attempt.
  if (second == prepared) return std::nullopt;
  return second;
}

// Counts the source's terms whose stem is nowhere in the folded translation. For a term with the
// stem "бочк", "добавь бочку" adds nothing and "добавь удар" adds one. Known wrong words count as
// missing here, unlike in pick_en.
size_t Glossary::missing_en(std::string_view en, std::string_view ru) const {
  const std::string folded = fold(ru);
  size_t n = 0;
  for (const EnTerm* t : hits(en))
    if (folded.find(t->stem) == std::string::npos) ++n;
  return n;
}

std::string Glossary::pick_en(std::string_view en, const std::vector<std::string>& hypotheses) const {
  const std::vector<const EnTerm*> found = hits(en);
  // A later hypothesis must score strictly higher to win, so scores of 1, 2, 2 choose the second.
  // With no terms in the source the loop is skipped and the first one stands.
  size_t best = 0, best_score = 0;
  for (size_t i = 0; i < hypotheses.size() && !found.empty(); ++i) {
    const std::string folded = fold(hypotheses[i]);
    std::vector<std::string> words;
    for (const Match& m : cyrillic_word().find_all(hypotheses[i]))
      words.push_back(fold(m.group(hypotheses[i], 0)));
    size_t score = 0;
    for (const EnTerm* t : found) {
      // A known wrong form earns the same point as the right stem, since repair_en can still
      // replace it. The stem may occur anywhere in the text, but a wrong form must equal a whole
      // folded word.
      if (folded.find(t->stem) != std::string::npos ||
          std::ranges::any_of(words, [&](const std::string& w) { return t->wrong.contains(w); }))
        ++score;
    }
    if (score > best_score) {
      best = i;
      best_score = score;
    }
  }
  // The winner still goes through repair_en, and an empty list of hypotheses is passed on as an
  // empty string.
  return repair_en(en, hypotheses.empty() ? std::string() : hypotheses[best]);
}

}  // namespace qv_engine::translate::glossary
