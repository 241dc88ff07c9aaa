#include "library/numeric.h"
#include "library/zelmor.h"

// Value: by value, nothing else read or written.
ZELMOR_EXPORT(int32_t) TestDll(int32_t Value) { return zelmor::WrapAdd(Value, 1); }
