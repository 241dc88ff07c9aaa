// The fifteen exports as one table of function pointers, filled from the
// loaded library: dlsym on libZelmor_Dll.so, GetProcAddress on the DLL. The
// pointer types come from the declarations themselves, so the calling
// convention is the one the host uses.
#pragma once

#include "library/zelmor.h"

namespace zelmor::soak {

#define ZELMOR_SOAK_EXPORTS(X)                                                             \
  X(TestDll) X(Signal_Build_Account) X(Account_Signal_Values) X(Vertuschka) X(FFT)       \
  X(AccountSpectr) X(AccountProbe) X(AccountDataBuildSpectr) X(DetectRange)              \
  X(Fmin_Account) X(Detect_New_Signal) X(BuildSignalModelCh1) X(BuildSignalModelCh2)     \
  X(PrepareBuffers) X(Otmetchick)

struct Api {
#define ZELMOR_SOAK_FIELD(name) decltype(&::name) name = nullptr;
  ZELMOR_SOAK_EXPORTS(ZELMOR_SOAK_FIELD)
#undef ZELMOR_SOAK_FIELD
};

enum ExportId {
#define ZELMOR_SOAK_ID(name) k##name,
  ZELMOR_SOAK_EXPORTS(ZELMOR_SOAK_ID)
#undef ZELMOR_SOAK_ID
  kExportCount
};

inline const char* ExportName(int id) {
  static const char* const kNames[] = {
#define ZELMOR_SOAK_NAME(name) #name,
      ZELMOR_SOAK_EXPORTS(ZELMOR_SOAK_NAME)
#undef ZELMOR_SOAK_NAME
  };
  return kNames[id];
}

}  // namespace zelmor::soak
