// Text operations shared by the pipeline stages: trimming and repairing text
// that is not UTF-8. Lowercasing has its own header, lowercase.h; the "<en>"
// marker of stored readings belongs to the readings (g2p/readings.h).
//
// Tested by text_test.cc.
#ifndef QEL_UTIL_TEXT_H_
#define QEL_UTIL_TEXT_H_

#include <string>
#include <string_view>

namespace qel::util {

// Removes every White_Space character from both ends. U+001F is not white
// space and is never trimmed. Returns a view into `s`.
std::string_view trim(std::string_view s);

// `s` with every byte sequence that is not UTF-8 replaced by U+FFFD.
std::string to_valid_utf8(std::string_view s);

}  // namespace qel::util

#endif  // QEL_UTIL_TEXT_H_
