// The choice between the two readings of a common-table entry, shared by
// segmentation pieces and letter spelling.
#ifndef QEL_G2P_READINGS_H_
#define QEL_G2P_READINGS_H_

#include "g2p/engine.h"

namespace g2p {

// Under "en" the English reading wins unless it is stored empty; under any
// other tag the Vietnamese one does. Emptiness is judged on the readings as
// stored, so a reading that holds only "<en>" or white space still wins.
inline bool chooses_vietnamese(const CommonReading& r, Lang lang) {
  if (lang == Lang::kEn) return r.en.empty() && !r.vi.empty();
  return !r.vi.empty();
}

}  // namespace g2p

#endif  // QEL_G2P_READINGS_H_
