// Lowercasing: whole words with the full Unicode mapping, and the first
// character of one character's mapping.
//
// Tested by lowercase_test.cc, against ICU's case mapper for every character.
#ifndef QEL_UTIL_LOWERCASE_H_
#define QEL_UTIL_LOWERCASE_H_

#include <string>
#include <string_view>

namespace qel::util {

// The full Unicode lowercase mapping of a whole word (root locale): mappings
// to several characters included (U+0130 gives "i\u0307"), a capital sigma
// following the Final_Sigma condition judged within `word` alone; so the
// text of one character alone is lowered with no neighbour to consult, and a
// capital sigma then always gives U+03C3. Invalid bytes are copied through.
std::string to_lower(std::string_view word);

// to_lower without a new string: `word` itself when lowering leaves it as it
// is, else its lowercase form written into `buffer`.
std::string_view lowered(std::string_view word, std::string& buffer);

// The first character of the full lowercase mapping of `cp`; a value that is
// not a Unicode scalar value comes back unchanged.
char32_t lower_first(char32_t cp);

}  // namespace qel::util

#endif  // QEL_UTIL_LOWERCASE_H_
