/*
 * Sorts single characters by ICU's property data; the numeric type also admits signs like "½".
 */
#include "qv_engine/signin/unicode.hpp"

#include <unicode/uchar.h>

namespace qv_engine::signin {

bool alpha_or_numeric(char32_t c) {
  const auto u = UChar32(c);
  return u_hasBinaryProperty(u, UCHAR_ALPHABETIC) || u_getIntPropertyValue(u, UCHAR_NUMERIC_TYPE) != U_NT_NONE;
}

}  // namespace qv_engine::signin
