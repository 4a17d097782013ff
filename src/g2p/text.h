// Text operations shared by the pipeline stages.
#ifndef QEL_G2P_TEXT_H_
#define QEL_G2P_TEXT_H_

#include <string>
#include <string_view>

namespace g2p {

// Removes every White_Space character from both ends. U+001F is not white
// space and is never trimmed. Returns a view into `s`.
std::string_view trim(std::string_view s);

// A copy of `reading` with every "<en>" removed: byte-exact, found from the
// left without overlap in one pass (a marker that only forms through a
// removal stays).
std::string strip_en_marker(std::string_view reading);

// strip_en_marker followed by trim, in place: how every reading that loses
// its marker is cleaned. Saves the two copies on the path of every word.
void clean_reading(std::string& reading);

// The full Unicode lowercase mapping of a whole word (root locale): mappings
// to several characters included (U+0130 gives "i\u0307"), a capital sigma
// following the Final_Sigma condition judged within `word` alone.
std::string to_lower(std::string_view word);

// The full lowercase mapping of one character taken alone (no context: a
// capital sigma always gives U+03C3). `ch` is the UTF-8 of one character.
std::string char_to_lower(std::string_view ch);

// The first character of the full lowercase mapping of `cp`.
char32_t lower_first(char32_t cp);

}  // namespace g2p

#endif  // QEL_G2P_TEXT_H_
