/*
 * Reads the numbers and the signs of money, percentage and clock time out of English or Russian
 * text so that two texts can be compared, and removes contacts that a translation has added.
 * `facts` folds the text and collects numbers in passes: ratios, scaled amounts, digits, and last
 * the number words through a WordReader. The first two passes blank what they read in a working
 * copy, so no later pass counts it again. `same_meaning` compares two such readings.
 * `strip_new_contacts` works apart from them, with other patterns of the same table, and gives
 * telephone matches a second test before it cuts them.
 */
#include "qv_engine/translate/numbers.hpp"

#include "base/text.hpp"
#include "qv_engine/translate/glossary_regex.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <utility>

namespace qv_engine::translate::numbers {

namespace {

using glossary::Match;
using glossary::Regex;

struct Patterns {
  Regex web, email, phone, en_clock, ru_time, ratio, scaled, number;
  // Text that reads as a number rather than a telephone: digits grouped by thousands, or a
  // range of two years.
  Regex grouped, years;
};

// The patterns are constants of the program, so one that does not compile is a programming
// mistake: the process prints the reason and aborts instead of running with a rule absent.
Regex must(std::string_view pattern) {
  auto r = Regex::compile(pattern);
  if (!r) {
    std::fprintf(stderr, "number check pattern: %s\n", r.error().c_str());
    std::abort();
  }
  return std::move(*r);
}

// The initialisers fill the struct by position, so their order must stay that of the fields in
// Patterns. In the number pattern the space-grouped form comes first, since the plain form would
// read "12 500" as 12 and 500.
const Patterns& patterns() {
  static const Patterns p{
      must(R"((?i)\b(?:https?://|www\.)\S+|\b[a-z0-9-]+\.(?:com|net|org|io|ru|me|app|link|xyz|top|ly|gg)\b\S*)"),
      must(R"((?i)\b[\w.+-]+@[\w-]+\.[\w.-]+\b)"),
      must(R"(\+?\d[\d ()\-]{7,}\d)"),
      must(
          R"((?:\d|\b(?:one|two|three|four|five|six|seven|eight|nine|ten|eleven|twelve))\s*(?:a\.?m\b\.?|p\.?m\b\.?))"),
      must(
          R"((?:\bв\s+(?:\d{1,2}(?::\d\d)?|[а-я]+(?:\s+[а-я]+)?)|час[а-я]*|\d{1,2}(?::\d\d)?)\s+(?:ночи|утра|вечера|дня)\b)"),
      must(R"(\b(\d{1,3})\s*(?:/|на|to)\s*(\d{1,3})\b)"),
      must(R"((\d+(?:[.,]\d+)?)(?:(k|к)\b|\s*(тыс[а-я]*|thousands?|grand|млн|millions?|миллион[а-я]*)\b))"),
      must(R"(\d+(?:[ \x{a0}]\d{3})+|\d+(?:[.,:]\d+)*)"),
      must(R"(^\d{1,3}(?:[ \x{a0}]\d{3})+$)"),
      must(R"(^(?:1[89]|20)\d\d\s*[-–]?\s*(?:1[89]|20)\d\d$)"),
  };
  return p;
}

struct Word {
  std::string_view text;
  double value;
};

// Hundreds and larger units are absent because WordReader multiplies by them. Apart from zero,
// each number has one entry, which lets WordReader compare entry addresses to notice a repeated
// word.
constexpr Word kEnCardinals[] = {
    {"zero", 0},       {"nil", 0},       {"one", 1},       {"two", 2},       {"three", 3},    {"four", 4},
    {"five", 5},       {"six", 6},       {"seven", 7},     {"eight", 8},     {"nine", 9},     {"ten", 10},
    {"eleven", 11},    {"twelve", 12},   {"thirteen", 13}, {"fourteen", 14}, {"fifteen", 15}, {"sixteen", 16},
    {"seventeen", 17}, {"eighteen", 18}, {"nineteen", 19}, {"twenty", 20},   {"thirty", 30},  {"forty", 40},
    {"fifty", 50},     {"sixty", 60},    {"seventy", 70},  {"eighty", 80},   {"ninety", 90},
};

// Whole inflected forms, because stems this short would begin other numbers too: "два" also begins
// "двадцать" (20), and "три" begins "тридцать" (30).
constexpr Word kRuCardinals[] = {
    {"один", 1},       {"одна", 1},       {"одно", 1},    {"одну", 1},     {"одной", 1},  {"одним", 1},
    {"одном", 1},      {"одного", 1},     {"одному", 1},  {"два", 2},      {"две", 2},    {"двух", 2},
    {"двум", 2},       {"двумя", 2},      {"три", 3},     {"трех", 3},     {"трем", 3},   {"тремя", 3},
    {"четыре", 4},     {"четырех", 4},    {"четырем", 4}, {"четырьмя", 4}, {"пять", 5},   {"пяти", 5},
    {"пятью", 5},      {"шесть", 6},      {"шести", 6},   {"шестью", 6},   {"семь", 7},   {"семи", 7},
    {"восемь", 8},     {"восьми", 8},     {"восемью", 8}, {"восьмью", 8},  {"девять", 9}, {"девяти", 9},
    {"девятью", 9},    {"десять", 10},    {"десяти", 10}, {"десятью", 10}, {"сорок", 40}, {"сорока", 40},
    {"девяносто", 90}, {"девяноста", 90}, {"сто", 100},   {"ста", 100},
};

// Tried in this order; the first stem that begins the word gives the value.
constexpr Word kRuCardinalStems[] = {
    {"ноль", 0},         {"одиннадцат", 11}, {"двенадцат", 12},   {"тринадцат", 13},   {"четырнадцат", 14},
    {"пятнадцат", 15},   {"шестнадцат", 16}, {"семнадцат", 17},   {"восемнадцат", 18}, {"девятнадцат", 19},
    {"двадцат", 20},     {"тридцат", 30},    {"сорок", 40},       {"пятьдесят", 50},   {"пятидесят", 50},
    {"шестьдесят", 60},  {"шестидесят", 60}, {"семьдесят", 70},   {"семидесят", 70},   {"восемьдесят", 80},
    {"восьмидесят", 80}, {"девяност", 90},   {"двест", 200},      {"двухсот", 200},    {"двумстам", 200},
    {"двумяст", 200},    {"двухст", 200},    {"трист", 300},      {"трехсот", 300},    {"тремст", 300},
    {"трехст", 300},     {"четырест", 400},  {"четырехсот", 400}, {"четырехст", 400},  {"пятьсот", 500},
    {"пятисот", 500},    {"пятист", 500},    {"шестьсот", 600},   {"шестисот", 600},   {"шестист", 600},
    {"семьсот", 700},    {"семисот", 700},   {"семист", 700},     {"восемьсот", 800},  {"восьмисот", 800},
    {"восьмист", 800},   {"девятьсот", 900}, {"девятисот", 900},  {"девятист", 900},
};

constexpr Word kEnOrdinals[] = {
    {"first", 1}, {"second", 2},  {"third", 3},  {"fourth", 4}, {"fifth", 5},
    {"sixth", 6}, {"seventh", 7}, {"eighth", 8}, {"ninth", 9},
};
constexpr Word kRuOrdinalStems[] = {
    {"перв", 1}, {"втор", 2},  {"трет", 3},  {"четверт", 4}, {"пят", 5},
    {"шест", 6}, {"седьм", 7}, {"восьм", 8}, {"девят", 9},
};

constexpr Word kMultipliers[] = {
    {"thousand", 1e3}, {"thousands", 1e3}, {"grand", 1e3}, {"тыс", 1e3},
    {"million", 1e6},  {"millions", 1e6},  {"млн", 1e6},
};
constexpr Word kMultiplierStems[] = {{"тысяч", 1e3}, {"миллион", 1e6}};

// English currency words must match whole, so "bucket" is not money. The Russian ones are stems,
// to cover endings as in "рублей".
constexpr std::string_view kCurrencyWords[] = {
    "aed",   "usd",    "eur",    "rub",    "buck",   "euro",    "bucks",   "euros",   "pound",
    "ruble", "dollar", "pounds", "rubles", "dirham", "dollars", "roubles", "dirhams",
};
constexpr std::string_view kCurrencyStems[] = {"бакс", "евро", "рубл", "фунт", "доллар", "дирхам"};
constexpr std::string_view kClockWords[] = {"noon", "oclock", "midnight", "полночь", "полночи", "полдень"};
constexpr std::string_view kClockPhrases[] = {"in the morning", "at night", "in the evening", "in the afternoon",
                                              "o'clock"};

bool starts_with(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

template <size_t N>
const Word* exact(const Word (&table)[N], std::string_view w) {
  for (const Word& e : table)
    if (e.text == w) return &e;
  return nullptr;
}
template <size_t N>
const Word* stem(const Word (&table)[N], std::string_view w) {
  for (const Word& e : table)
    if (starts_with(w, e.text)) return &e;
  return nullptr;
}

void replace_every(std::string& s, std::string_view from, std::string_view to) {
  // An empty `from` would be found at the same place for ever.
  if (from.empty()) return;
  std::string out;
  size_t done = 0;
  for (size_t at = s.find(from); at != std::string::npos; at = s.find(from, done)) {
    out.append(s, done, at - done).append(to);
    done = at + from.size();
  }
  // A match of non-empty text moves `done` past zero, so zero means that nothing was found and `s`
  // stays as it is.
  if (done == 0) return;
  out.append(s, done);
  s = std::move(out);
}

// Searches for the text afresh instead of taking a match offset, because earlier replacements
// shift the offsets in `s`. Two equal matches take two calls, each removing one occurrence.
void replace_first(std::string& s, std::string_view from, std::string_view to) {
  const size_t at = s.find(from);
  if (at == std::string::npos) return;
  std::string out = s.substr(0, at);
  out.append(to).append(s, at + from.size());
  s = std::move(out);
}

// A plain decimal number, the whole text; 0 otherwise.
double decimal(std::string_view s) {
  double v = 0;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v, std::chars_format::fixed);
  // Trailing characters make the whole text fail, so "1.2.3" gives 0 and not 1.2.
  if (ec != std::errc() || end != s.data() + s.size() || !std::isfinite(v)) return 0;
  return v;
}

// Cuts the text at every character for which `keep` is false, dropping empty pieces.
template <class Keep>
std::vector<std::string_view> cut_words(std::string_view s, Keep keep) {
  // The pieces are views into `s`, which must outlive them. Cuts fall between decoded characters,
  // so a piece never ends inside a multi-byte letter.
  std::vector<std::string_view> out;
  size_t start = 0, pos = 0;
  while (pos < s.size()) {
    const size_t at = pos;
    const char32_t c = qv_base::next_char(s, pos);
    if (!keep(c)) {
      if (at > start) out.push_back(s.substr(start, at - start));
      start = pos;
    }
  }
  if (s.size() > start) out.push_back(s.substr(start));
  return out;
}

// The number words of a text, read left to right.
class WordReader {
 public:
  // `total_` holds the finished thousands and millions, `current_` the group still being built.
  // "two thousand five hundred" sets the total to 2000, then the group to 5 and 500, and is pushed
  // as 2500 once another word or `finish` ends it.
  explicit WordReader(std::vector<double>& out) : out_(out) {}

  void word(std::string_view w) {
    // Exactly one hyphen makes a compound, and only when both halves are cardinals; otherwise the
    // word goes on whole to the tests below.
    if (const size_t dash = w.find('-');
        dash != std::string_view::npos && w.find('-', dash + 1) == std::string_view::npos) {
      const Word* a = exact(kEnCardinals, w.substr(0, dash));
      const Word* b = exact(kEnCardinals, w.substr(dash + 1));
      if (a && b) {
        // The same entry twice is a split and not a sum: "fifty-fifty" gives 50 and 50, while
        // "twenty-one" gives 21.
        if (a == b) {
          flush();
          out_.push_back(a->value);
          out_.push_back(a->value);
          reset();
        } else {
          current_ = (pending_ ? current_ : 0) + a->value + b->value;
          pending_ = true;
        }
        return;
      }
    }
    // A half is a number of its own, so an open group is closed first. "полчаса" and "half an
    // hour" both give 0.5.
    if (w == "half" || w == "половина" || w == "половину" || w == "половины" || starts_with(w, "полтакт") ||
        starts_with(w, "полчас") || starts_with(w, "полгод") || starts_with(w, "полминут") ||
        starts_with(w, "полцен")) {
      flush();
      out_.push_back(0.5);
      reset();
      return;
    }
    // These are the joined forms that `facts` makes of "and a half" and "с половиной". The group
    // stays open for a multiplier: "two and a half million" is 2.5 times 1e6.
    if ((w == "andahalf" || w == "споловиной") && pending_) {
      current_ += 0.5;
      return;
    }
    // An even split is stored as two fifties, the same as "50/50" gives.
    if (w == "пополам") {
      flush();
      out_.push_back(50);
      out_.push_back(50);
      reset();
      return;
    }
    // One and a half stays open, so "полтора миллиона" becomes 1500000.
    if (starts_with(w, "полтор")) {
      flush();
      total_ = 0;
      current_ = 1.5;
      pending_ = true;
      return;
    }
    // Cardinals are tried before ordinals because the stems overlap: "пятьдесят" also begins with
    // the ordinal stem "пят".
    const Word* card = exact(kEnCardinals, w);
    if (!card) card = exact(kRuCardinals, w);
    if (!card) card = stem(kRuCardinalStems, w);
    if (card) {
      number(card->value);
      return;
    }
    const Word* ord = exact(kEnOrdinals, w);
    if (!ord) ord = stem(kRuOrdinalStems, w);
    // An ordinal counts only on top of an open round group of 20 or more: "twenty first" is 21. A
    // lone "second" falls through to the end and adds nothing.
    if (ord && pending_ && current_ >= 20 && std::fmod(current_, 10) == 0) {
      out_.push_back(total_ + current_ + ord->value);
      reset();
      return;
    }
    if (w == "hundred") {
      current_ = pending_ ? current_ * 100 : 100;
      pending_ = true;
      return;
    }
    const Word* mult = exact(kMultipliers, w);
    if (!mult) mult = stem(kMultiplierStems, w);
    if (mult) {
      // The group moves into the total and restarts at 0, leaving room for lower units: "three
      // million two thousand" is 3000000 plus 2000. With no group before it, the multiplier counts
      // once.
      total_ += mult->value * (pending_ && current_ != 0 ? current_ : 1);
      current_ = 0;
      pending_ = true;
      return;
    }
    // An open group stays open across "and", so "two hundred and five" is read as 205.
    if (w == "and") {
      if (!pending_) reset();
      return;
    }
    // Any other word ends the number. Digit runs land here as well, since no table holds digits;
    // `facts` has already read them.
    flush();
    reset();
  }

  void finish() { flush(); }

 private:
  // Pushes without clearing, so `word` and `number` must reset or start a new group afterwards, or
  // the number would be pushed twice.
  void flush() {
    if (pending_) out_.push_back(total_ + current_);
  }
  // `current_` keeps its old value, which is harmless only because each reader tests `pending_`
  // first.
  void reset() {
    total_ = 0;
    pending_ = false;
  }
  // Decides whether a cardinal extends the open group or starts another. After 200, a 40 and then
  // a 5 make 240 and 245. A 1 cannot join a 9, so "nine one one" is read as three numbers.
  void number(double v) {
    if (!pending_) {
      current_ = v;
    } else if (current_ == 0 && total_ > 0) {
      current_ = v;
    } else if (current_ >= 20 && std::fmod(current_, 10) == 0 && v < 10) {
      current_ += v;
    } else if (current_ >= 100 && std::fmod(current_, 100) == 0 && v < 100) {
      current_ += v;
    } else {
      flush();
      total_ = 0;
      current_ = v;
    }
    pending_ = true;
  }

  std::vector<double>& out_;
  double current_ = 0;
  double total_ = 0;
  bool pending_ = false;
};

bool letter_word_matches(std::string_view a, auto&& test) {
  for (std::string_view w : cut_words(a, glossary::is_letter))
    if (test(w)) return true;
  return false;
}

std::string digits_of(std::string_view s) {
  std::string out;
  for (char c : s)
    if (c >= '0' && c <= '9') out += c;
  return out;
}

// A telephone-shaped match that is really a number: digits grouped by thousands or a range
// of years, or a digit sequence the source states too.
bool number_not_contact(std::string_view candidate, std::string_view source_digits) {
  const Patterns& p = patterns();
  // "1 500 000" and "2019-2024" are both long enough for the telephone pattern; their shape keeps
  // them in the text.
  if (p.grouped.contains(candidate) || p.years.contains(candidate)) return true;
  const std::string d = digits_of(candidate);
  // The source's digits form one run, so the same telephone written with other spacing, brackets
  // or hyphens is still found.
  return !d.empty() && source_digits.find(d) != std::string_view::npos;
}

}  // namespace

double parse_number(std::string_view s) {
  std::string t;
  t.reserve(s.size());
  size_t pos = 0;
  while (pos < s.size()) {
    const size_t at = pos;
    const char32_t c = qv_base::next_char(s, pos);
    if (!qv_base::is_white_space(c)) t.append(s.substr(at, pos - at));
  }
  if (const size_t comma = t.find(','); comma != std::string::npos) {
    const std::string_view after = std::string_view(t).substr(comma + 1);
    // A single comma with exactly three characters behind it groups thousands. Otherwise commas
    // become decimal points, so "12,75" is 12.75.
    if (after.size() == 3 && after.find(',') == std::string_view::npos) {
      t.erase(comma, 1);
    } else {
      std::replace(t.begin(), t.end(), ',', '.');
    }
  }
  return decimal(t);
}

Facts facts(std::string_view text) {
  const Patterns& p = patterns();
  Facts f;
  const std::string t = glossary::fold(text);
  f.clock = p.en_clock.contains(t) || p.ru_time.contains(t);

  // The phrases below are matched with a space on either side, and the padding lets them match at
  // both ends of the text. They are joined before words are read, or "in half" would give 0.5
  // instead of 50 and 50.
  std::string a = " " + t + " ";
  static constexpr std::pair<std::string_view, std::string_view> kJoins[] = {
      {" half and half ", " пополам "}, {" half-half ", " пополам "},   {" in half ", " пополам "},
      {" in halves ", " пополам "},     {" and a half ", " andahalf "}, {" с половиной ", " споловиной "},
  };
  for (const auto& [from, to] : kJoins) replace_every(a, from, to);
  a = std::string(qv_base::trim_white_space(a));
  // `a` keeps the full text for the word searches below, while `w` loses what has been read.
  std::string w = a;

  for (const Match& m : p.ratio.find_all(a)) {
    f.numbers.push_back(decimal(m.group(a, 1)));
    f.numbers.push_back(decimal(m.group(a, 2)));
    replace_first(w, m.group(a, 0), " ");
  }
  // The matches refer to this copy, so `w` can change during the loop.
  const std::string scaled_in = w;
  for (const Match& m : p.scaled.find_all(scaled_in)) {
    const std::string_view unit = m.group(scaled_in, 3);
    // Group 3 is the unit written as a word and is unset for a short "k". Whatever is not a
    // million is a thousand: "10k" is 10000 and "2.5 million" is 2500000.
    const bool million = m.groups[3].set() && (unit == "млн" || unit == "million" || unit == "millions" ||
                                               starts_with(unit, "миллион"));
    f.numbers.push_back(parse_number(m.group(scaled_in, 1)) * (million ? 1e6 : 1e3));
    replace_first(w, m.group(scaled_in, 0), " ");
  }
  for (const Match& m : p.number.find_all(w)) {
    const std::string_view n = m.group(w, 0);
    if (n.find(':') == std::string_view::npos) {
      f.numbers.push_back(parse_number(n));
      continue;
    }
    f.clock = true;
    size_t start = 0;
    for (bool first = true;; first = false) {
      const size_t colon = n.find(':', start);
      const std::string_view piece = n.substr(start, colon == std::string_view::npos ? n.npos : colon - start);
      // Zero minutes are left out, so "7:00" gives just 7, like "7 pm", while "7:30" gives 7 and
      // 30. The first piece is kept even when it is zero.
      if (first || piece.find_first_not_of('0') != std::string_view::npos) f.numbers.push_back(decimal(piece));
      if (colon == std::string_view::npos) break;
      start = colon + 1;
    }
  }
  WordReader reader(f.numbers);
  for (std::string_view word :
       cut_words(w, [](char32_t c) { return c == '-' || glossary::is_alpha_or_numeric(c); }))
    reader.word(word);
  // Without this call a number word at the very end of the text would be lost.
  reader.finish();

  // The signs other than $ take several bytes in UTF-8, so they are sought as whole strings;
  // find_first_of would match on single bytes.
  f.money = text.find_first_of("$") != std::string_view::npos || text.find("€") != std::string_view::npos ||
            text.find("₽") != std::string_view::npos || text.find("£") != std::string_view::npos ||
            letter_word_matches(a, [](std::string_view x) {
              return std::ranges::find(kCurrencyWords, x) != std::end(kCurrencyWords) ||
                     std::ranges::any_of(kCurrencyStems, [&](std::string_view s) { return starts_with(x, s); });
            });
  f.percent = text.find('%') != std::string_view::npos || a.find("percent") != std::string::npos ||
              a.find("per cent") != std::string::npos || a.find("процент") != std::string::npos;
  if (!f.clock)
    f.clock =
        letter_word_matches(
            a, [](std::string_view x) { return std::ranges::find(kClockWords, x) != std::end(kClockWords); }) ||
        std::ranges::any_of(kClockPhrases, [&](std::string_view ph) { return a.find(ph) != std::string::npos; });
  // The passes add numbers by kind and not by place in the text. Sorting lets `same_meaning`
  // compare them whatever the word order.
  std::sort(f.numbers.begin(), f.numbers.end());
  return f;
}

bool same_meaning(std::string_view a, std::string_view b) {
  Facts fa = facts(a);
  Facts fb = facts(b);
  // Each 1 is dropped on both sides, since "one" often states no amount, as in "no one". Other
  // repeats still count: 5 and 5 differ from a single 5.
  std::erase(fa.numbers, 1.0);
  std::erase(fb.numbers, 1.0);
  return fa.money == fb.money && fa.percent == fb.percent && fa.clock == fb.clock && fa.numbers == fb.numbers;
}

std::string strip_new_contacts(std::string_view source, std::string_view translation) {
  const Patterns& p = patterns();
  std::string copy(translation);
  const std::string source_digits = digits_of(source);
  for (const Regex* rx : {&p.web, &p.email, &p.phone}) {
    std::vector<std::string> found;
    // The matches are copied into strings because the next loop rewrites `copy`, which the match
    // views point into.
    for (const Match& m : rx->find_all(copy)) found.emplace_back(m.group(copy, 0));
    for (const std::string& c : found) {
      if (source.find(c) != std::string_view::npos) continue;
      if (rx == &p.phone && number_not_contact(c, source_digits)) continue;
      replace_every(copy, c, "");
    }
  }
  // This runs even when nothing was cut. A translation made only of new contacts ends up as an
  // empty string.
  std::string out;
  for (std::string_view piece : qv_base::split_white_space(copy)) {
    if (piece.empty()) continue;
    if (!out.empty()) out += ' ';
    out.append(piece);
  }
  return out;
}

}  // namespace qv_engine::translate::numbers
