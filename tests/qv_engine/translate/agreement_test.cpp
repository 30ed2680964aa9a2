// The Russian agreement repair with the built-in glossary, and its word-form helpers.

#include "qv_engine/translate/glossary.hpp"

#include <gtest/gtest.h>

namespace qv_engine::translate::glossary {
namespace {

// The English sentence decides which terms may be repaired, and the Russian one is searched for
// their known wrong forms. The replacement takes the case of the word it replaces, and
// neighbouring words follow its gender.
TEST(RepairEn, Examples) {
  struct Case {
    const char* en;
    const char* ru;
    const char* want;
  };
  // "пинок" can be nominative or accusative. After "люблю" it is read as accusative and gives "эту
  // бочку"; at the start of a sentence it is nominative and gives "Бочка". The drop rows change
  // gender the other way, from feminine to masculine.
  const Case cases[] = {
      {"The kick is loud", "Пинок громкий", "Бочка громкая"},
      {"I love this kick", "Я люблю этот пинок", "Я люблю эту бочку"},
      {"put reverb on the kick", "Добавь реверб на пинок", "Добавь реверб на бочку"},
      {"The kick was loud", "Пинок был громким", "Бочка была громкой"},
      {"this drop", "Эта капля", "Этот дроп"},
      {"in the drop", "В капле", "В дропе"},
      {"The kick started", "Пинок начался", "Бочка началась"},
      {"The kick went", "Пинок пошел", "Бочка пошла"},
      // A comma before the word: no governing word, the first (nominative) reading.
      {"I love this kick", "люблю, этот пинок", "люблю, эта бочка"},
      // The stem already there: nothing to do.
      {"The kick is loud", "БОЧКА громкая, пинок тоже", "БОЧКА громкая, пинок тоже"},
      // Only the first wrong form is repaired.
      {"the kick and the kick", "пинок и пинок", "бочка и пинок"},
      // A two-word key never matches as a whole; its first word is a wrong form of its own.
      {"put it on the kick", "на удар ногой", "на бочку ногой"},
      {"nothing here", "Пинок громкий", "Пинок громкий"},
      {"The kick is loud", "", ""},
      {"The kick was good", "Пинок был хорош", "Бочка была хороша"},
  };
  for (const Case& c : cases) EXPECT_EQ(builtin().repair_en(c.en, c.ru), c.want) << c.ru;
}

TEST(Agree, Forms) {
  struct Case {
    const char* word;
    const char* number;
    const char* gram_case;
    const char* from;
    const char* to;
    std::optional<std::string> want;
  };
  // The ending must fit the stated case and gender: "новый" is no genitive and gives nothing,
  // while "нового" gives "новой". Results are in lower case even for "Этот", so the capital has to
  // be put back separately. Plural, an unknown case or gender, a noun and a verb all give nothing.
  const Case cases[] = {
      {"мой", "sing", "nomn", "masc", "neut", "моё"},
      {"Этот", "sing", "accs", "masc", "femn", "эту"},
      {"эта", "sing", "nomn", "femn", "masc", "этот"},
      {"всё", "sing", "nomn", "neut", "femn", "вся"},
      {"громкий", "sing", "nomn", "masc", "femn", "громкая"},
      {"громким", "sing", "ablt", "masc", "femn", "громкой"},
      {"большой", "sing", "nomn", "masc", "femn", "большая"},
      {"хороший", "sing", "nomn", "masc", "neut", "хорошее"},
      {"синий", "sing", "nomn", "masc", "femn", "синяя"},
      {"новый", "sing", "gent", "masc", "femn", std::nullopt},
      {"нового", "sing", "gent", "masc", "femn", "новой"},
      {"Новая", "sing", "nomn", "femn", "masc", "новый"},
      {"громкий", "plur", "nomn", "masc", "femn", std::nullopt},
      {"громкий", "sing", "voct", "masc", "femn", std::nullopt},
      {"громкий", "sing", "nomn", "masc", "other", std::nullopt},
      {"дом", "sing", "nomn", "masc", "femn", std::nullopt},
      {"люблю", "sing", "nomn", "masc", "femn", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(agree(c.word, c.number, c.gram_case, c.from, c.to), c.want) << c.word;
}

// Copies only the capital of the first letter from the replaced word to its replacement.
TEST(MatchCase, Cases) {
  EXPECT_EQ(match_case("Пинок", "бочка"), "Бочка");
  EXPECT_EQ(match_case("пинок", "бочка"), "бочка");
  EXPECT_EQ(match_case("Пинок", ""), "");
  // The capital of "ß" is the two letters "SS", so the result can be longer than the input.
  EXPECT_EQ(match_case("Drop", "ßa"), "SSa");
  // A digit has no upper case, so the replacement stays as it is.
  EXPECT_EQ(match_case("1x", "бочка"), "бочка");
}

}  // namespace
}  // namespace qv_engine::translate::glossary
