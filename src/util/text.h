// Text operations shared by the pipeline stages: trimming, removing the
// "<en>" marker from readings, and repairing text that is not UTF-8.
// Lowercasing has its own header, lowercase.h.
//
// Tested by text_test.cc.
#ifndef QEL_UTIL_TEXT_H_
#define QEL_UTIL_TEXT_H_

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

// `s` with every byte sequence that is not UTF-8 replaced by U+FFFD.
std::string to_valid_utf8(std::string_view s);

}  // namespace g2p

#endif  // QEL_UTIL_TEXT_H_
