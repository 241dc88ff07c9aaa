// DetectRange: kept for the host's declaration; the host receives only the
// status, so the export does no work at all.
#include "library/zelmor.h"

// Values: never read (Count elements would be the host's extent); nothing is
// written and nothing kept.
ZELMOR_EXPORT(int32_t) DetectRange(int32_t LowerLimit, int32_t UpperLimit,
                                   int32_t LowerOverride, int32_t UpperOverride,
                                   int32_t Count, const int32_t* Values) {
  (void)LowerLimit;
  (void)UpperLimit;
  (void)LowerOverride;
  (void)UpperOverride;
  (void)Count;
  (void)Values;
  return 0;
}
