// The number and fact checks: what a text states, whether two texts state the same, and the
// removal of contacts a translation adds.

#include "qv_engine/translate/numbers.hpp"

#include <gtest/gtest.h>

namespace qv_engine::translate::numbers {
namespace {

// Table tests for what the number code reads out of a text in English or Russian. facts turns a
// text into a list of numbers and three flags, same_meaning compares two texts on that footing,
// parse_number reads a single numeral, and strip_new_contacts removes from a translation the
// contacts its source lacks. The cases use non-fatal checks that print the text, so one failing
// row does not hide the rows after it.
TEST(Facts, NumbersRead) {
  struct Case {
    std::string text;
    std::vector<double> want;
  };
  // Zero minutes are dropped but a zero hour stays: "10:00" gives {10}, "0:05" gives {0, 5}. A
  // scale word multiplies in "5 тыс." (5 x 1000), yet "5 hundred" stays two numbers. An ordinal
  // counts only after a cardinal: "first" gives nothing, "twenty first" gives 21.
  const Case cases[] = {
      {"Meet at 10:30", {10, 30}},
      {"Встреча в 10:30", {10, 30}},
      {"10:00", {10}},
      {"0:05", {0, 5}},
      {"5k", {5000}},
      {"5 тыс.", {5000}},
      {"five thousand", {5000}},
      {"2.5 million", {2500000}},
      {"2,5 млн", {2500000}},
      {"полторы тысячи", {1500}},
      {"две тысячи пятьсот", {2500}},
      {"сто двадцать пять", {125}},
      {"1 000 000", {1000000}},
      {"1,500", {1500}},
      {"1,5", {1.5}},
      {"1,500,000", {0}},
      {"twenty-five", {25}},
      {"fifty-fifty", {50, 50}},
      {"50/50", {50, 50}},
      {"half and half", {50, 50}},
      {"пополам", {50, 50}},
      {"3 на 4", {3, 4}},
      {"two and a half", {2.5}},
      {"два с половиной", {2.5}},
      {"half an hour", {0.5}},
      {"полчаса", {0.5}},
      {"полтора", {1.5}},
      {"one hundred and five", {105}},
      {"5 hundred", {5, 100}},
      {"first", {}},
      {"twenty first", {21}},
      {"двадцать первый", {21}},
      {"Двадцать Первый", {21}},
      {"one more minute", {1}},
      {"ещё минута", {}},
      {"", {}},
      {"three, then seven", {3, 7}},
      {"5 миллионов", {5000000}},
  };
  // The lists are compared element by element, so order and repeats matter: "fifty-fifty" must
  // give 50 twice.
  for (const Case& c : cases) EXPECT_EQ(facts(c.text).numbers, c.want) << c.text;
}

TEST(Facts, Flags) {
  struct Case {
    std::string text;
    bool money, percent, clock;
  };
  // A bare hour is no clock time: "в 3" sets nothing, while "at 3 pm", "в 7 вечера" and the colon
  // in "10:30" do.
  const Case cases[] = {
      {"", false, false, false},
      {"$5", true, false, false},
      {"5 долларов", true, false, false},
      {"five bucks", true, false, false},
      {"50%", false, true, false},
      {"50 процентов", false, true, false},
      {"fifty per cent", false, true, false},
      {"at 3 pm", false, false, true},
      {"at 3 p.m.", false, false, true},
      {"в 3", false, false, false},
      {"в пять утра", false, false, true},
      {"в 7 вечера", false, false, true},
      {"Meet at 10:30", false, false, true},
      {"at noon", false, false, true},
      {"in the evening", false, false, true},
      {"в полночь", false, false, true},
  };
  for (const Case& c : cases) {
    const Facts f = facts(c.text);
    EXPECT_EQ(f.money, c.money) << c.text;
    EXPECT_EQ(f.percent, c.percent) << c.text;
    EXPECT_EQ(f.clock, c.clock) << c.text;
  }
}

TEST(SameMeaning, Pairs) {
  struct Case {
    std::string a, b;
    bool same;
  };
  // Equal number lists are not required: "one more minute" reads as {1} and "ещё минута" as {},
  // yet they match. Which currency is named does not matter, but a clock time on one side only, as
  // in "at 3 pm" against "в 3", makes the pair differ.
  const Case cases[] = {
      {"Meet at 10:30", "Встреча в 10:30", true},
      {"one more minute", "ещё минута", true},
      {"$5", "5 долларов", true},
      {"50%", "50 процентов", true},
      {"5 dollars", "5 euros", true},
      {"at 3 pm", "в 3", false},
      {"five thousand", "5 тыс.", true},
      {"five thousand", "пятьсот", false},
      {"the 2nd bar", "второй такт", false},
      {"", "", true},
      {"twenty-five", "двадцать пять", true},
  };
  for (const Case& c : cases) EXPECT_EQ(same_meaning(c.a, c.b), c.same) << c.a << " / " << c.b;
}

TEST(ParseNumber, Cases) {
  // Three digits after a single comma make it a thousands separator, while one digit makes it a
  // decimal point, so the next line gives 1.5.
  EXPECT_EQ(parse_number("1,500"), 1500);
  EXPECT_EQ(parse_number("1,5"), 1.5);
  EXPECT_EQ(parse_number("1,500,000"), 0);
  EXPECT_EQ(parse_number("1 000 000"), 1000000);
  EXPECT_EQ(parse_number("2.5"), 2.5);
  // Unreadable text gives 0, so a caller cannot tell it from a stated zero.
  EXPECT_EQ(parse_number("abc"), 0);
  EXPECT_EQ(parse_number(""), 0);
}

TEST(StripNewContacts, Cases) {
  struct Case {
    std::string source, translation, want;
  };
  // Runs of spaces shrink to one and the ends are trimmed even when nothing is removed, as "  a
  // b  " shows. A grouped amount such as 2 500 000 stays although the source never states it,
  // while a new telephone number goes.
  const Case cases[] = {
      {"Call me", "Call me at +7 (999) 123-45-67", "Call me at"},
      {"see example.com now", "смотри example.com сейчас", "смотри example.com сейчас"},
      {"see it now", "смотри example.com сейчас", "смотри сейчас"},
      {"see it now", "смотри https://x.ru/a?b сейчас", "смотри сейчас"},
      // Web addresses go first, so the domain of a new e-mail address goes as one.
      {"write", "пиши a.b@mail.ru", "пиши a.b@"},
      {"write", "пиши ab@example.de", "пиши"},
      {"mail me at a.b@mail.ru", "пиши a.b@mail.ru", "пиши a.b@mail.ru"},
      {"  a   b  ", "  a   b  ", "a b"},
      {"", "", ""},
      // A number the source states in another grouping stays.
      {"the budget is 1,000,000", "бюджет 1 000 000", "бюджет 1 000 000"},
      {"about a million", "около 2 500 000", "около 2 500 000"},
      {"from 1990 to 2000", "с 1990 - 2000", "с 1990 - 2000"},
      // A telephone number the source gives in another layout stays too.
      {"call 79991234567", "звони +7 999 123-45-67", "звони +7 999 123-45-67"},
  };
  for (const Case& c : cases) EXPECT_EQ(strip_new_contacts(c.source, c.translation), c.want) << c.translation;
}

}  // namespace
}  // namespace qv_engine::translate::numbers
