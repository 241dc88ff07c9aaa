// What happens to one output channel at its period boundary: the transition
// table of a rebuild, immediate or through fade-out, fade-in and restore.
#pragma once

#include <stdint.h>

#include "library/export.h"

namespace zelmor::generator {

// The channel's synthesis export, BuildSignalModelCh1 or BuildSignalModelCh2.
using BuildModelFn = int32_t(ZELMOR_CALL*)(int32_t PeriodLength, double* ModelSamples);

// One channel's host cells and buffers, as PrepareBuffers receives them.
struct ChannelCells {
  int32_t* request;
  int32_t* fadedOut;
  int32_t* fadedIn;
  int32_t* restored;
  int32_t* length;
  int32_t* position;
  double* period;
  double* saved;
  BuildModelFn build;
};

// Starts a new pass (Position := 0) and carries out the first row that holds:
//   1 Request != 1          nothing
//   2 RampMode != 1         Length := period; build; Request := 0; Restored := 0
//   3 FadedOut != 1         fade out the tail; FadedOut := 1
//   4 FadedIn != 1          Length := period; build; repeat to the fade span;
//                           save a copy; fade in the head; FadedIn := 1
//   5 Restored != 1         copy the saved buffer back; Restored := 1
//   6 otherwise             Request, FadedOut, FadedIn, Restored := 0
// Rows 2 to 4 need a period length the host can hold (row 3 because the
// build must follow it): with an unusable one (see PeriodLengthUsable) the
// boundary does nothing, the request stays set and the current buffer plays
// on until the settings give a usable fundamental. Rows 5 and 6 finish a
// transition whose new buffer exists and run regardless.
void ChannelBoundary(const ChannelCells& channel, int32_t rampMode, int32_t periodLength);

}  // namespace zelmor::generator
