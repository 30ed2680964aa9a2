// The glossary: reading and compiling a document, the pattern engine's templates, and the
// operations around a machine translation with the built-in glossary.

#include "qv_engine/translate/glossary.hpp"

#include <gtest/gtest.h>

namespace qv_engine::translate::glossary {
namespace {

const Glossary& g() { return builtin(); }

// Wraps the two sides in a document that is otherwise valid, always with version 3, so a test
// spells out just the part it is about.
std::expected<Glossary, std::string> load(const std::string& en_ru, const std::string& ru_en = "{}") {
  return Glossary::from_json(R"({"version": 3, "en_ru": )" + en_ru + R"(, "ru_en": )" + ru_en + "}");
}

// In a template "$name" takes the longest run of name characters, so "${1}a" needs its braces to
// put a letter after group 1. A group that does not exist inserts nothing, "$$" is a plain dollar
// sign, and a dollar sign that begins no valid reference stays in the text.
TEST(Regex, Templates) {
  struct Case {
    const char* pattern;
    const char* text;
    const char* tmpl;
    const char* want;
  };
  const Case cases[] = {
      {"(a)(b)?", "a", "[$1|$2]", "[a|]"},  // an unset group inserts nothing
      {"(a)", "a", "$1a", ""},              // "$1a" names the group "1a"
      {"(a)", "a", "${1}a", "aa"},
      {"(a)", "a", "$$1", "$1"},
      {"(?<x>a)", "a", "<$x>", "<a>"},
      {"(?<x>a)", "a", "<${x}>", "<a>"},
      {"(a)", "a", "$9", ""},
      {"(a)", "a", "${1", "${1"},
      {"(a)", "a", "$-", "$-"},
      {"(a)", "a", "cost $", "cost $"},
  };
  for (const Case& c : cases) {
    const auto rx = Regex::compile(c.pattern);
    ASSERT_TRUE(rx) << c.pattern;
    EXPECT_EQ(rx->replace_all(c.text, c.tmpl), c.want) << c.pattern << " " << c.tmpl;
  }
}

TEST(Regex, UnicodeDialect) {
  // The second argument turns case off, Cyrillic included. The word boundary also treats Cyrillic
  // as letters, so "басист" does not contain the word.
  const auto word = Regex::compile(R"(\bбас\b)", true);
  ASSERT_TRUE(word);
  EXPECT_TRUE(word->contains("Громкий БАС."));
  EXPECT_FALSE(word->contains("басист"));
  const auto digits = Regex::compile(R"(\d+)");
  ASSERT_TRUE(digits);
  EXPECT_EQ(digits->find_all("1 22 333").size(), 3u);
  // Leftmost-first alternation, and invalid UTF-8 never matching nor crashing.
  const auto alt = Regex::compile("a|ab");
  ASSERT_TRUE(alt);
  // The first alternative that fits wins, not the longest: "a" is replaced and "b" is left. The
  // order of alternatives in a glossary pattern therefore matters.
  EXPECT_EQ(alt->replace_all("ab", "X"), "Xb");
  // The broken byte passes through unchanged and the digits after it are still found. The literal
  // is split because "\xff12" would be read as one long hex escape.
  EXPECT_EQ(digits->replace_all("\xff"
                                "12",
                                "n"),
            "\xff"
            "n");
  EXPECT_FALSE(Regex::compile("(").has_value());
}

// Both sides have to be present, but every list inside them may be missing and then counts as
// empty.
TEST(FromJson, EmptySidesCompile) {
  const auto r = load("{}");
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->version, 3u);
  EXPECT_TRUE(r->en_slang.empty() && r->terms.empty() && r->omitted.empty() && r->asr_fix.empty() &&
              r->ru_slang.empty() && r->ru_terms.empty());
}

TEST(FromJson, Refusals) {
  struct Case {
    std::string doc;
    std::string mentions;
  };
  // 4294967296 is 2^32, one more than the version's 32 bits can hold. A field given twice is
  // refused even when both values agree. Patterns are compiled while the document is read, so a
  // lone "(" is refused here, with the name of its field, and not at first use.
  const Case cases[] = {
      {"not json", ""},
      {R"({"version": 1, "en_ru": {}})", "ru_en"},
      {R"({"en_ru": {}, "ru_en": {}})", "version"},
      {R"({"version": -1, "en_ru": {}, "ru_en": {}})", "version"},
      {R"({"version": 1.5, "en_ru": {}, "ru_en": {}})", "version"},
      {R"({"version": 4294967296, "en_ru": {}, "ru_en": {}})", "version"},
      {R"({"version": 1, "version": 1, "en_ru": {}, "ru_en": {}})", "version"},
      {R"({"version": 1, "en_ru": {"terms": [{"lemma": "x"}]}, "ru_en": {}})", "rx"},
      {R"({"version": 1, "en_ru": {"slang": [["a", "b", "c"]]}, "ru_en": {}})", "en_ru.slang[0]"},
      {R"({"version": 1, "en_ru": {"slang": [["a", 1]]}, "ru_en": {}})", "en_ru.slang[0]"},
      {R"({"version": 1, "en_ru": {"terms": [{"rx": "x", "wrong": {"y": [["sing", "nomn"]]}}]}, "ru_en": {}})",
       "wrong"},
      {R"({"version": 1, "en_ru": {"terms": [{"rx": "x", "rx": "y"}]}, "ru_en": {}})", "rx"},
      {R"({"version": 1, "en_ru": {}, "ru_en": {"terms": [["(", "x"]]}})", "ru_en.terms[0]"},
      {R"({"version": 1, "en_ru": {"terms": [{"rx": "x", "after": "("}]}, "ru_en": {}})", "after"},
  };
  for (const Case& c : cases) {
    const auto r = Glossary::from_json(c.doc);
    ASSERT_FALSE(r) << c.doc;
    // An empty string is found in any text, so for the row without a name only the refusal itself
    // is checked.
    EXPECT_NE(r.error().find(c.mentions), std::string::npos) << c.doc << " -> " << r.error();
  }
}

// A refused document names the field and the place: the line and column of the value at
// fault, of the record that lacks a field, or of a field given twice.
TEST(FromJson, RefusalsSayWhere) {
  struct Case {
    const char* name;
    std::string doc;
    std::string says;
  };
  // Columns count from 1 and point at the last character read: the value "3" fills columns 13 to
  // 15, so 15 is reported. A missing field is placed at the closing brace of its record. The pair
  // with a number points at that number, and the reading of two strings at the bracket where the
  // third should have been.
  const Case cases[] = {
      {"a version of the wrong type", "{\"version\": \"3\",\n \"en_ru\": {}, \"ru_en\": {}}",
       "version: invalid type, expected an unsigned 32-bit integer at line 1 column 15"},
      {"no ru_en", "{\"version\": 1,\n \"en_ru\": {}\n}", "missing field `ru_en` at line 3 column 1"},
      {"a term without rx", "{\"version\": 1, \"ru_en\": {},\n \"en_ru\": {\"terms\": [\n  {\"lemma\": \"x\"}]}}",
       "missing field `rx` at line 3 column 16"},
      {"a term's rx of the wrong type",
       "{\"version\": 1, \"ru_en\": {},\n \"en_ru\": {\"terms\": [{\"rx\": 12}]}}",
       "en_ru.terms[0].rx: invalid type, expected a string at line 2 column 30"},
      {"a pair with a number", "{\"version\": 1, \"ru_en\": {},\n \"en_ru\": {\"slang\": [[\"a\", 1]]}}",
       "en_ru.slang[0]: invalid type, expected an array of 2 strings at line 2 column 28"},
      {"a key given twice", "{\"version\": 1, \"version\": 2, \"en_ru\": {}, \"ru_en\": {}}",
       "duplicate field `version` at line 1 column 27"},
      {"a reading of two strings",
       "{\"version\": 1, \"ru_en\": {},\n\"en_ru\": {\"terms\": [{\"rx\": \"x\",\n \"wrong\": {\"y\": [[\"sing\", "
       "\"nomn\"]]}}]}}",
       "en_ru.terms[0].wrong.y: invalid type, expected an array of 3 strings at line 3 column 33"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto r = Glossary::from_json(c.doc);
    ASSERT_FALSE(r) << c.doc;
    EXPECT_NE(r.error().find(c.says), std::string::npos) << r.error();
  }
}

TEST(FromJson, TermsAndRecordForms) {
  // A term may be an object or an array with fixed positions, and both kinds can stand in one
  // list. Unknown keys such as "note" and "junk" are skipped.
  const auto r = load(R"({"note": "skipped", "extra": [1, {"deep": null}], "terms": [
      {"rx": "\\bsnares?\\b", "lemma": "малый барабан", "gender": null, "junk": 1,
       "forms": {"sing/nomn": "a", "sing/nomn": "b"},
       "wrong": {"Западнёй": [["sing", "ablt", "femn"]], "западней": [["plur", "gent", "femn"]]}},
      ["\\btakes?\\b", null, " (it|the)\\b", null, "дубль", "masc", {}, {}],
      {"rx": "x"},
      {"rx": "y", "to": "z", "after": " a"}]})",
                      R"({"slang": [["\\bНе парься\\b", "ok"]], "terms": [["\\bбочк\\w*", "kick"]]})");
  ASSERT_TRUE(r) << r.error();
  ASSERT_EQ(r->terms.size(), 4u);
  const EnTerm& snare = r->terms[0];
  // A null gender reads the same as the default, masculine.
  EXPECT_EQ(snare.gender, "masc");
  EXPECT_EQ(snare.stem, "бара");
  // Inside the forms table a repeated key is allowed and the last value wins, unlike a repeated
  // field of a record, which is refused.
  EXPECT_EQ(snare.forms.at("sing/nomn"), "b");
  ASSERT_TRUE(snare.wrong.contains("западней"));
  // The two spellings differ in a capital and in "ё". Keys are stored in lower case with "е" for
  // "ё", so both land on one key and their readings are joined.
  EXPECT_EQ(snare.wrong.at("западней").size(), 2u);
  EXPECT_EQ(r->terms[1].stem, "дубл");
  // In the array form the third position is the pattern that must not follow the term.
  EXPECT_TRUE(r->terms[1].not_after);
  EXPECT_EQ(r->terms[2].lemma, "");
  EXPECT_EQ(r->terms[2].stem, "");
  EXPECT_EQ(r->terms[3].to, "z");
  EXPECT_TRUE(r->terms[3].after);
  // The Russian slang is case-sensitive, the Russian terms are not.
  EXPECT_EQ(r->ru_slang[0].rx.replace_all("не парься", "ok"), "не парься");
  EXPECT_EQ(r->ru_slang[0].rx.replace_all("Не парься", "ok"), "ok");
  EXPECT_EQ(r->ru_terms[0].rx.replace_all("БОЧКА", "kick"), "kick");
}

// The stem is the first four letters of the last word of the lemma, in lower case. "малый барабан"
// gives "бара", "сет" is shorter and stays whole, and a hyphen does not split a word, so "хай-хэт"
// gives "хай-".
TEST(FromJson, Stems) {
  for (const auto& [lemma, stem] : std::vector<std::pair<std::string, std::string>>{
           {"бочка", "бочк"}, {"малый барабан", "бара"}, {"хай-хэт", "хай-"}, {"сет", "сет"}, {"Дубль", "дубл"}}) {
    const auto r = load(R"({"terms": [{"rx": "x", "lemma": ")" + lemma + R"("}]})");
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->terms[0].stem, stem) << lemma;
  }
}

// Pins the size and order of the built-in lists. Other tests here address terms by index, such as
// terms[3], so inserting a term before them means changing those tests too.
TEST(Builtin, Shape) {
  EXPECT_EQ(g().version, 1u);
  EXPECT_EQ(g().en_slang.size(), 15u);
  EXPECT_EQ(g().terms.size(), 60u);
  EXPECT_EQ(g().omitted.size(), 2u);
  EXPECT_EQ(g().asr_fix.size(), 4u);
  EXPECT_EQ(g().ru_slang.size(), 27u);
  EXPECT_EQ(g().ru_terms.size(), 63u);
  // Every call gives the same object, so references and pointers into it stay good between calls.
  EXPECT_EQ(&builtin(), &g());
  EXPECT_EQ(g().terms[0].lemma, "бочка");
  EXPECT_EQ(g().terms[0].gender, "femn");
  // Keys the repair relies on.
  const auto& kick = g().terms[0].wrong;
  ASSERT_TRUE(kick.contains("пинок"));
  // The order of readings matters: the first is used when no governing word decides, and here that
  // is the nominative.
  EXPECT_EQ(kick.at("пинок"), (std::vector<Reading>{{"sing", "nomn", "masc"}, {"sing", "accs", "masc"}}));
  EXPECT_TRUE(kick.contains("удар"));
  EXPECT_TRUE(g().terms[1].wrong.contains("капля"));
  EXPECT_TRUE(g().terms[1].wrong.contains("капле"));
  EXPECT_TRUE(g().terms[11].wrong.contains("подъем"));
  // Lookups have to fold "ё" to "е" first, since the spelling with "ё" is never a key.
  EXPECT_FALSE(g().terms[11].wrong.contains("подъём"));
  // One spelling can belong to two genders: "дубле" is a form of a masculine and of a feminine
  // noun, and the readings of both are kept.
  EXPECT_EQ(g().terms[3].wrong.at("дубле"),
            (std::vector<Reading>{{"sing", "loct", "masc"}, {"sing", "datv", "femn"}, {"sing", "loct", "femn"}}));
  EXPECT_EQ(g().terms[25].wrong.size(), 10u);
  size_t keys = 0;
  for (const EnTerm& t : g().terms) keys += t.wrong.size();
  EXPECT_GT(keys, 1500u);
}

TEST(Builtin, Rewrites) {
  struct Case {
    const char* in;
    const char* want;
  };
  // Longer phrases win over their parts: "slaps so hard" becomes "so powerful", while "slaps"
  // alone becomes "great". "bounce" is replaced as a command at the start, but "a bounce" is a
  // noun and stays.
  const Case en[] = {
      {"it slaps so hard", "it is so powerful"},
      {"no cap,   it slaps", "honestly, it is great"},
      {"bro", "Bro"},
      {"BRO", "Bro"},
      {"Bounce the track", "export the track"},
      {"a bounce", "a bounce"},
      {"bounce it now", "export it now"},
      {"cue up the drop", "prepare in headphones up the drop"},
      {"no cap, we dropped the tune", "honestly, we played the track"},
      {"we dropped the tune", "we played the track"},
  };
  for (const Case& c : en) EXPECT_EQ(g().prepare_en(c.in), c.want) << c.in;
  // Spaces are trimmed and runs of them reduced to one. "Короче" is replaced only with its
  // capital, where it opens a sentence.
  const Case ru[] = {
      {"  бочка   громче ", "kick громче"},
      {"Короче, давай", "В общем, давай"},
      {"короче, давай", "короче, давай"},
      {"Сведение готово", "mix готово"},
      {"низы", "Low end"},
      {"4-й такт", "4-й bar"},
      {"ещё дуб", "ещё take"},
  };
  for (const Case& c : ru) EXPECT_EQ(g().prepare_ru(c.in), c.want) << c.in;
  // This step repairs misheard words but stays in Russian: "ещё дуб" becomes "ещё дубль" here,
  // while prepare_ru above turns it into "ещё take".
  EXPECT_EQ(g().fix_ru_asr("ревепом"), "реверб");
  EXPECT_EQ(g().fix_ru_asr("ещё дуб"), "ещё дубль");
  EXPECT_EQ(g().fix_ru_asr("куплитом"), "куплетом");
}

TEST(Builtin, RestoreEn) {
  struct Case {
    const char* ru;
    const char* en;
    const char* want;
  };
  // A term is restored only if the Russian text names it and the English one lacks it, so a
  // correct "kick" leaves "kik" alone. The allowed distance depends on length: "sampel" is two
  // edits from "sample" and is repaired, but two edits are too many for "kcik". Spaces and tabs
  // around the word are kept.
  const Case cases[] = {
      {"бочка громче", "The kik is louder.", "The kick is louder."},
      {"бочка громче", "The kik is louder than the kick.", "The kik is louder than the kick."},
      {"бочка громче", "ki k", "ki k"},
      {"бочка громче", "The kcik is loud", "The kcik is loud"},  // distance 2 on a four-letter word
      {"сэмпл громче", "the sampel  is\tloud ", "the sample  is\tloud "},
      {"громче", "The kik is louder.", "The kik is louder."},
      {"бочка громче", "", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(g().restore_en(c.ru, c.en), c.want) << c.en;
}

TEST(Builtin, RetryMissingHits) {
  EXPECT_EQ(g().retry_en("the drop is huge"), "the peak is huge");
  // With no rule that applies there is nothing to try again, and the caller gets no text instead
  // of an unchanged one.
  EXPECT_EQ(g().retry_en("drop it"), std::nullopt);
  // Counts the terms of the English text whose stem is not found in the Russian one, ignoring
  // case: "бочк" is in "бочка" but not in "удар".
  EXPECT_EQ(g().missing_en("the kick is loud", "бочка громкая"), 0u);
  EXPECT_EQ(g().missing_en("the kick is loud", "удар громкий"), 1u);
  EXPECT_EQ(g().missing_en("the kick is loud", "Бочка"), 0u);
  const EnTerm* sample = nullptr;
  for (const EnTerm& t : g().terms)
    if (t.lemma == "сэмпл") sample = &t;
  ASSERT_NE(sample, nullptr);
  // What follows can rule an occurrence out, as "rate" does here. A single occurrence that is not
  // ruled out is enough, as the sentence with both shows.
  EXPECT_FALSE(term_hits("the sample rate", *sample));
  EXPECT_TRUE(term_hits("the sample is long", *sample));
  EXPECT_TRUE(term_hits("the sample rate and the sample", *sample));
  // "take" before "the" is a verb and not the recorded take, so the term does not count.
  EXPECT_FALSE(term_hits("take the mic", g().terms[3]));
  EXPECT_TRUE(term_hits("one more take", g().terms[3]));
}

TEST(Builtin, PickEn) {
  // Equal scores: the first is chosen (a known wrong form counts as present) and repaired.
  EXPECT_EQ(g().pick_en("the kick is loud", {"удар громкий!", "бочка громкая"}), "бочка громкая!");
  // "громко" has no form of the term at all, right or wrong, so the second candidate scores
  // better.
  EXPECT_EQ(g().pick_en("the kick is loud", {"громко", "бочка громкая"}), "бочка громкая");
  EXPECT_EQ(g().pick_en("the kick is loud", {}), "");
  // Without a glossary term in the English text the candidates tie, and the translator's own first
  // choice stands.
  EXPECT_EQ(g().pick_en("hello there", {"привет", "здравствуй"}), "привет");
}

}  // namespace
}  // namespace qv_engine::translate::glossary
