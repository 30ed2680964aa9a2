#pragma once
// translate::numbers: checks that a translation keeps what its speaker stated. `facts`
// reads the numbers of an English or Russian text (digits, grouped digits, scaled amounts,
// ratios, clock times, number words) and whether it speaks of money, a percentage or a time
// of day; `same_meaning` compares two texts by those facts; `strip_new_contacts` removes
// from a translation the web addresses, e-mail addresses and telephone numbers that its
// source does not contain.
//
// Pure functions over text; the compiled patterns are built once on first use and shared.
// Any thread.

#include <string>
#include <string_view>
#include <vector>

namespace qv_engine::translate::numbers {

struct Facts {
  std::vector<double> numbers;  // every number read, ascending, duplicates kept
  bool money = false;           // a currency sign or word
  bool percent = false;         // a percentage
  bool clock = false;           // a time of day
};

Facts facts(std::string_view text);
// True when both texts state the same numbers (a lone 1 aside) and the same flags.
bool same_meaning(std::string_view a, std::string_view b);
// The translation without the contacts its source lacks, white space normalised.
std::string strip_new_contacts(std::string_view source, std::string_view translation);
// The value of a matched number: "1,500" is 1500, "1,5" is 1.5, 0 when it does not parse.
double parse_number(std::string_view s);

}  // namespace qv_engine::translate::numbers
