// The Russian agreement repair: a lemma term of the English source that the Russian
// translation renders by a known wrong word gets its own form in that word's place, and the
// words that must agree with it take its gender.

#include "base/text.hpp"
#include "qv_engine/translate/glossary.hpp"

#include <algorithm>
#include <array>

namespace qv_engine::translate::glossary {

namespace {

// The position in this list is the column index into each Row below, and the position in kGenders
// is the row index into a Paradigm. Reordering either list without the tables would silently hand
// out wrong endings.
constexpr std::array<std::string_view, 6> kCases = {"nomn", "gent", "datv", "accs", "ablt", "loct"};
constexpr std::array<std::string_view, 3> kGenders = {"masc", "femn", "neut"};

using Row = std::array<std::string_view, 6>;
using Paradigm = std::array<Row, 3>;  // masc, femn, neut

// Whole words, since these do not follow the ending tables. In the masculine and neuter rows the
// accusative repeats the nominative, so "этого" is matched as a genitive and not as an accusative.
constexpr Paradigm kPronouns[] = {
    {{{"этот", "этого", "этому", "этот", "этим", "этом"},
      {"эта", "этой", "этой", "эту", "этой", "этой"},
      {"это", "этого", "этому", "это", "этим", "этом"}}},
    {{{"тот", "того", "тому", "тот", "тем", "том"},
      {"та", "той", "той", "ту", "той", "той"},
      {"то", "того", "тому", "то", "тем", "том"}}},
    {{{"мой", "моего", "моему", "мой", "моим", "моём"},
      {"моя", "моей", "моей", "мою", "моей", "моей"},
      {"моё", "моего", "моему", "моё", "моим", "моём"}}},
    {{{"твой", "твоего", "твоему", "твой", "твоим", "твоём"},
      {"твоя", "твоей", "твоей", "твою", "твоей", "твоей"},
      {"твоё", "твоего", "твоему", "твоё", "твоим", "твоём"}}},
    {{{"свой", "своего", "своему", "свой", "своим", "своём"},
      {"своя", "своей", "своей", "свою", "своей", "своей"},
      {"своё", "своего", "своему", "своё", "своим", "своём"}}},
    {{{"наш", "нашего", "нашему", "наш", "нашим", "нашем"},
      {"наша", "нашей", "нашей", "нашу", "нашей", "нашей"},
      {"наше", "нашего", "нашему", "наше", "нашим", "нашем"}}},
    {{{"ваш", "вашего", "вашему", "ваш", "вашим", "вашем"},
      {"ваша", "вашей", "вашей", "вашу", "вашей", "вашей"},
      {"ваше", "вашего", "вашему", "ваше", "вашим", "вашем"}}},
    {{{"один", "одного", "одному", "один", "одним", "одном"},
      {"одна", "одной", "одной", "одну", "одной", "одной"},
      {"одно", "одного", "одному", "одно", "одним", "одном"}}},
    {{{"весь", "всего", "всему", "весь", "всем", "всём"},
      {"вся", "всей", "всей", "всю", "всей", "всей"},
      {"всё", "всего", "всему", "всё", "всем", "всём"}}},
};

// Endings after a stem in к, г or х: "русский" is "русск" + "ий" and becomes "русск" + "ая".
constexpr Paradigm kSetA = {{{"ий", "ого", "ому", "ий", "им", "ом"},
                             {"ая", "ой", "ой", "ую", "ой", "ой"},
                             {"ое", "ого", "ому", "ое", "им", "ом"}}};
// Differs from kSetA in the masculine nominative and accusative alone, as in "другой".
constexpr Paradigm kSetB = {{{"ой", "ого", "ому", "ой", "им", "ом"},
                             {"ая", "ой", "ой", "ую", "ой", "ой"},
                             {"ое", "ого", "ому", "ое", "им", "ом"}}};
// For stems such as "хорош": "хорошего" in the masculine genitive, "хорошей" in the feminine.
constexpr Paradigm kSetC = {{{"ий", "его", "ему", "ий", "им", "ем"},
                             {"ая", "ей", "ей", "ую", "ей", "ей"},
                             {"ее", "его", "ему", "ее", "им", "ем"}}};
// The soft endings, as in "синий", "синяя", "синее".
constexpr Paradigm kSetD = {{{"ий", "его", "ему", "ий", "им", "ем"},
                             {"яя", "ей", "ей", "юю", "ей", "ей"},
                             {"ее", "его", "ему", "ее", "им", "ем"}}};
// The hard endings, as in "новый", "новая", "новое".
constexpr Paradigm kSetE = {{{"ый", "ого", "ому", "ый", "ым", "ом"},
                             {"ая", "ой", "ой", "ую", "ой", "ой"},
                             {"ое", "ого", "ому", "ое", "ым", "ом"}}};
constexpr Paradigm kSetF = {{{"ой", "ого", "ому", "ой", "ым", "ом"},
                             {"ая", "ой", "ой", "ую", "ой", "ой"},
                             {"ое", "ого", "ому", "ое", "ым", "ом"}}};

// The last letter of the stem decides which ending sets may apply, because several sets share
// endings and the ending by itself would be ambiguous.
constexpr std::u32string_view kVelar = U"кгх";
constexpr std::u32string_view kSibilant = U"жшчщ";
constexpr std::u32string_view kHard = U"бвдзлмнпрстфц";

// An ending set together with the letters its stem may end in; both must fit before the set is
// used.
struct Candidate {
  const Paradigm* set;
  std::u32string_view stem_ends;
};
// Order matters: agree takes the first entry that fits. kSetE and kSetF differ just in the
// masculine nominative and accusative, so for a shared ending such as "ая" after a hard stem kSetE
// wins, and "новая" turns into "новый".
constexpr Candidate kAdjectives[] = {
    {&kSetA, kVelar}, {&kSetB, kVelar}, {&kSetC, kSibilant}, {&kSetB, kSibilant},
    {&kSetD, kHard},  {&kSetE, kHard},  {&kSetF, kHard},
};

constexpr std::u32string_view kPunctuation = U",;:.!?-–()";
constexpr std::u32string_view kVowels = U"аеиоуыяэ";
// Last letters accepted for the base of a short form after a past-tense verb, such as the "т" of
// "закрыт".
constexpr std::u32string_view kShortFormEnds = U"швртдз";
constexpr std::string_view kVerbEndings[] = {"ть", "ти", "те", "ю",  "ем", "ешь", "ет", "ит", "ат",
                                             "ят", "ут", "ют", "ай", "уй", "ей",  "ой", "ь",  "и"};

int index_of(auto& list, std::string_view v) {
  for (size_t i = 0; i < list.size(); ++i)
    if (list[i] == v) return int(i);
  return -1;
}

// Compares bytes. With valid UTF-8 on both sides a match still starts on a character boundary, so
// its result can be used to cut the string by `e.size()`.
bool ends_with(std::string_view s, std::string_view e) {
  return s.size() >= e.size() && s.substr(s.size() - e.size()) == e;
}

// Steps back over UTF-8 continuation bytes (10xxxxxx) to the start of the last character and
// decodes from there. Empty input gives 0, which is in none of the letter sets here.
char32_t last_char(std::string_view s) {
  if (s.empty()) return 0;
  size_t start = s.size() - 1;
  while (start > 0 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
  size_t pos = start;
  return qv_base::next_char(s, pos);
}

bool contains_char(std::u32string_view set, char32_t c) { return set.find(c) != std::u32string_view::npos; }

// Judges by spelling alone: three characters or more and a listed ending, so "читать" passes
// through "ть".
bool verb_like(std::string_view g) {
  return qv_base::char_count(g) >= 3 &&
         std::ranges::any_of(kVerbEndings, [&](std::string_view e) { return ends_with(g, e); });
}

// A replacement for the bytes begin..end of the text as it stood when its words were found; the
// offsets are wrong once that text changes.
struct Edit {
  size_t begin, end;
  std::string text;
};

// The first reading whose case is `c`, or nullptr.
const Reading* with_case(const std::vector<Reading>& rs, std::string_view c) {
  for (const Reading& r : rs)
    if (r.gram_case == c) return &r;
  return nullptr;
}

// Picks the reading whose case suits the governing word before the term. `rs` must not be empty,
// because the first reading is the answer when there is no governing word or its case is not
// listed.
const Reading& choose(const std::vector<Reading>& rs, const std::optional<std::string>& g) {
  const Reading* r = nullptr;
  if (g) {
    const std::string& w = *g;
    // These prepositions take either case, so the locative is tried first and the accusative
    // serves when no locative reading is listed.
    if (w == "в" || w == "на") {
      r = with_case(rs, "loct");
      if (!r) r = with_case(rs, "accs");
    } else if (w == "о" || w == "во" || w == "об" || w == "обо" || w == "при") {
      r = with_case(rs, "loct");
      if (!r && verb_like(w)) r = with_case(rs, "accs");
    } else if (w == "за" || w == "про" || w == "под" || w == "через" || w == "сквозь" || verb_like(w)) {
      r = with_case(rs, "accs");
    }
  }
  return r ? *r : rs.front();
}

// The past-tense form of `f` in `to` when `f` is a past-tense verb of gender `g`.
std::optional<std::string> past_verb(std::string_view f, std::string_view g, std::string_view to) {
  if (qv_base::char_count(f) < 3 || index_of(kGenders, g) < 0) return std::nullopt;
  std::string v = lower(f);
  std::string reflexive;
  // The two letters take four bytes. The suffix comes off so that the gender ending is last:
  // "закрылась" becomes "закрыла", stem "закры", and for the masculine ends up as "закрылся".
  if (v.size() >= 4 && (ends_with(v, "ся") || ends_with(v, "сь"))) {
    reflexive = v.substr(v.size() - std::string_view("ся").size());
    v.resize(v.size() - reflexive.size());
  }
  // Lets "шёл" meet the "шел" test below; the form returned is therefore spelt with "е" as well.
  v = yo_to_ye(v);
  std::string_view ending;
  if (g == "femn") {
    ending = "ла";
  } else if (g == "neut") {
    ending = "ло";
  } else {
    // Verbs in "шел" lose the "е" in other genders, so two letters are cut: "пришел" leaves
    // "приш", which gives "пришла". Other masculine forms lose just the "л".
    ending = ends_with(v, "шел") && v.size() >= 6 ? "ел" : "л";
  }
  if (!ends_with(v, ending) || v.size() == ending.size()) return std::nullopt;
  const std::string stem = v.substr(0, v.size() - ending.size());
  const char32_t last = last_char(stem);
  std::array<std::string, 3> forms;
  if (contains_char(kVowels, last)) {
    forms = {stem + "л", stem + "ла", stem + "ло"};
  } else if (last == U'ш') {
    // The way back for the same verbs: "пришла" has the stem "приш" and gets "ел" in the
    // masculine.
    forms = {stem + "ел", stem + "ла", stem + "ло"};
  } else {
    return std::nullopt;
  }
  const int t = index_of(kGenders, to);
  // The empty string differs from nullopt: repair_en still counts the verb as seen but makes no
  // edit.
  if (t < 0) return std::string();  // a verb, but no form to give it
  std::string out = forms[size_t(t)];
  // After the masculine "л" the suffix is "ся"; after the vowel of "ла" or "ло" it is "сь".
  if (!reflexive.empty()) out += to == "masc" ? "ся" : "сь";
  return out;
}

}  // namespace

// Reads `word` as a singular form of gender `from` in the given case and returns the `to` form.
// Nothing comes back when the word does not fit that reading, which repair_en also uses as a test
// for agreeing words. "новый", nominative, masculine to feminine: "ый" leaves "нов", "в" is a hard
// letter, result "новая".
std::optional<std::string> agree(std::string_view word, std::string_view number, std::string_view gram_case,
                                 std::string_view from, std::string_view to) {
  const int c = index_of(kCases, gram_case), f = index_of(kGenders, from), t = index_of(kGenders, to);
  if (number != "sing" || c < 0 || f < 0 || t < 0) return std::nullopt;
  // Both sides of the pronoun comparison are folded, so the table spelling need not match the text
  // exactly. The adjective stem below is cut from the folded word too, and repair_en restores a
  // leading capital through match_case.
  const std::string w = fold(word);
  for (const Paradigm& p : kPronouns)
    if (w == fold(p[size_t(f)][size_t(c)])) return std::string(p[size_t(t)][size_t(c)]);
  // Comes after the pronouns, which may be as short as "та"; the ending rules are too loose for
  // words under four characters.
  if (qv_base::char_count(word) < 4) return std::nullopt;
  for (const Candidate& cand : kAdjectives) {
    const std::string_view ending = (*cand.set)[size_t(f)][size_t(c)];
    if (!ends_with(w, ending)) continue;
    const std::string_view stem = std::string_view(w).substr(0, w.size() - ending.size());
    // A stem that is too short or has the wrong last letter rules out this set alone; the next one
    // is still tried.
    if (qv_base::char_count(stem) < 2 || !contains_char(cand.stem_ends, last_char(stem))) continue;
    return std::string(stem) + std::string((*cand.set)[size_t(t)][size_t(c)]);
  }
  return std::nullopt;
}

// Looks at the first character of `old` and nothing else, so a word in capitals passes on just its
// initial one.
std::string match_case(std::string_view old, std::string_view replacement) {
  if (replacement.empty() || old.empty()) return std::string(replacement);
  size_t pos = 0;
  if (!is_upper_letter(qv_base::next_char(old, pos))) return std::string(replacement);
  return upper_first(replacement);
}

// Works term by term on one growing result: find a known wrong word, choose its case from the
// words before it, put the term's form there, then bring neighbours into the term's gender.
std::string Glossary::repair_en(std::string_view en, std::string_view ru) const {
  std::string out(ru);
  for (const EnTerm* t : hits(en)) {
    // The translation already holds the term, so there is nothing to repair. `out` is searched,
    // not `ru`, so the repairs of earlier terms count.
    if (lower(out).find(t->stem) != std::string::npos) continue;
    if (t->wrong.empty()) continue;
    // Searched afresh for each term because earlier edits moved the offsets. `text_of` returns
    // views into `out`, so `out` must stay untouched until the edits are applied at the end of the
    // round.
    const std::vector<Match> words = cyrillic_word().find_all(out);
    auto text_of = [&](size_t i) {
      return std::string_view(out).substr(words[i].begin(), words[i].end() - words[i].begin());
    };
    std::vector<Edit> edits;
    for (size_t i = 0; i < words.size(); ++i) {
      const auto found = t->wrong.find(fold(text_of(i)));
      // A wrong form listed without readings has nothing to choose from.
      if (found == t->wrong.end() || found->second.empty()) continue;

      std::optional<std::string> governing;
      // Walks left past words that read as masculine nominative modifiers to the word that governs
      // the case: in "в новый ..." it passes "новый" and stops at "в".
      for (size_t j = i; j-- > 0;) {
        if (agree(text_of(j), "sing", "nomn", "masc", "femn")) continue;
        // Punctuation between the governing word and its right-hand neighbour breaks the tie;
        // `governing` then stays empty and choose falls back to the first reading.
        const std::string_view between =
            std::string_view(out).substr(words[j].end(), words[j + 1].begin() - words[j].end());
        bool punct = false;
        for (size_t pos = 0; pos < between.size();)
          if (contains_char(kPunctuation, qv_base::next_char(between, pos))) punct = true;
        if (!punct) governing = lower(text_of(j));
        break;
      }
      const Reading& r = choose(found->second, governing);
      // Forms are keyed by number and case, for example "sing/gent". Without that form this
      // occurrence is left alone and the search goes on to the next word.
      const auto form = t->forms.find(r.number + "/" + r.gram_case);
      if (form == t->forms.end()) continue;
      edits.push_back({words[i].begin(), words[i].end(), match_case(text_of(i), form->second)});

      // Neighbours need a change only when the genders differ, and just in the singular, where
      // these endings show gender.
      if (r.number == "sing" && r.gender != t->gender) {
        // Up to two words directly before the term, ending at the first that does not agree with
        // the replaced word, since a modifier beyond it may belong to something else.
        for (size_t k = i, n = 0; k-- > 0 && n < 2; ++n) {
          const auto a = agree(text_of(k), r.number, r.gram_case, r.gender, t->gender);
          if (!a) break;
          edits.push_back({words[k].begin(), words[k].end(), match_case(text_of(k), *a)});
        }
        // A verb agrees with its subject, so the words after the term are examined for a
        // nominative reading alone.
        if (r.gram_case == "nomn") {
          bool verb_done = false;
          // Looks at no more than three following words. A verb does not end the walk, because a
          // predicate that must agree may follow it; changing such a predicate does.
          for (size_t k = i + 1; k < words.size() && k <= i + 3; ++k) {
            const std::string_view f = text_of(k);
            if (const auto v = past_verb(f, r.gender, t->gender)) {
              if (!v->empty()) edits.push_back({words[k].begin(), words[k].end(), match_case(f, *v)});
              verb_done = true;
              continue;
            }
            // Short predicate after the verb: the old gender's ending is removed and the new one
            // added, so after "был" the masculine "закрыт" becomes "закрыта". The index check also
            // protects the kShortEnd lookup.
            if (verb_done && index_of(kGenders, t->gender) >= 0) {
              const std::string lf = lower(f);
              std::optional<std::string> base;
              if (r.gender == "femn") {
                if (ends_with(lf, "а")) base = lf.substr(0, lf.size() - std::string_view("а").size());
              } else if (r.gender == "neut") {
                if (ends_with(lf, "о")) base = lf.substr(0, lf.size() - std::string_view("о").size());
              } else {
                base = lf;
              }
              if (base && qv_base::char_count(*base) >= 3 && contains_char(kShortFormEnds, last_char(*base))) {
                // In the order of kGenders: masculine without an ending, feminine "а", neuter "о".
                static constexpr std::string_view kShortEnd[] = {"", "а", "о"};
                edits.push_back({words[k].begin(), words[k].end(),
                                 match_case(f, *base + std::string(kShortEnd[index_of(kGenders, t->gender)]))});
                break;
              }
            }
            // After a past-tense verb a full adjective is read as instrumental first: "была новой"
            // gives "новым" for a masculine term. The nominative is the second attempt.
            auto a = agree(f, "sing", verb_done ? "ablt" : "nomn", r.gender, t->gender);
            if (!a) a = agree(f, "sing", "nomn", r.gender, t->gender);
            if (a) {
              edits.push_back({words[k].begin(), words[k].end(), match_case(f, *a)});
              break;
            }
          }
        }
      }
      // One occurrence per term is repaired; later ones keep their wording.
      break;
    }
    // Applied from the end of the text backwards, so a replacement of another length does not
    // shift the offsets of edits still to come.
    std::ranges::sort(edits, [](const Edit& a, const Edit& b) { return a.begin > b.begin; });
    for (const Edit& e : edits) out.replace(e.begin, e.end - e.begin, e.text);
  }
  return out;
}

}  // namespace qv_engine::translate::glossary
