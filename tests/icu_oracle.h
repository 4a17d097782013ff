// The character classes of the token patterns, computed straight from ICU by
// their definitions: the oracle that the engine's own tables (unicode.cc)
// and scanners (patterns.cc) are checked against.
#ifndef QEL_TESTS_ICU_ORACLE_H_
#define QEL_TESTS_ICU_ORACLE_H_

#include <unicode/uchar.h>

namespace qel::testing_util {

// \w: Alphabetic, marks, decimal digits, connector punctuation, join controls.
inline bool icu_word(UChar32 c) {
  switch (u_charType(c)) {
    case U_NON_SPACING_MARK:
    case U_ENCLOSING_MARK:
    case U_COMBINING_SPACING_MARK:
    case U_DECIMAL_DIGIT_NUMBER:
    case U_CONNECTOR_PUNCTUATION:
      return true;
    default:
      return u_hasBinaryProperty(c, UCHAR_ALPHABETIC) || u_hasBinaryProperty(c, UCHAR_JOIN_CONTROL);
  }
}

// \s: White_Space.
inline bool icu_space(UChar32 c) { return u_hasBinaryProperty(c, UCHAR_WHITE_SPACE); }

}  // namespace qel::testing_util

#endif  // QEL_TESTS_ICU_ORACLE_H_
