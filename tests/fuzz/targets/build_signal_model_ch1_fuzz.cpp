/*
 * Fuzzes BuildSignalModelCh1 by passing it to the shared FuzzBuildSignalModel body.
 */
#include "tests/fuzz/targets/build_signal_model.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  return zelmor::fuzz::FuzzBuildSignalModel(data, size, "BuildSignalModelCh1", BuildSignalModelCh1);
}
