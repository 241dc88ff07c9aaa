// Playback of the three output streams of one PrepareBuffers call.
#pragma once

#include <stdint.h>

#include "generator/streams_boundary.h"

namespace zelmor::generator {

// The auxiliary stream: a table played cyclically and truncated to int32.
struct AuxCells {
  int32_t length;
  int32_t* position;
  const double* table;
};

// Writes samples 0 .. *producedCount-1 of the channel 1, channel 2 and
// auxiliary streams, sample by sample in effect: at each sample channel 1's
// boundary (if its pass is over) comes before channel 2's, so the rebuilds
// run in the same order as a per-sample loop would run them. Between
// boundaries each stream is copied as one run.
//
// A position outside 0 .. Length-1 ends the channel's pass, a negative one
// included, so no entry before the buffer is ever read; with Length <= 0
// every sample is a boundary and entry 0 is played. An auxiliary position
// outside 0 .. AuxLength-1 restarts the table; with AuxLength <= 1 every
// sample plays entry 0.
//
// ch1Out, ch2Out, auxOut: write entries 0 .. *producedCount-1.
// Period: reads entries 0 .. max(Length, 1)-1; Saved, Period: see
// ChannelBoundary. aux.table: reads entries 0 .. max(AuxLength, 1)-1.
void PlayStreams(const int32_t* producedCount, int32_t rampMode, int32_t periodLength,
                 const ChannelCells& ch1, double* ch1Out, const ChannelCells& ch2,
                 double* ch2Out, const AuxCells& aux, int32_t* auxOut);

}  // namespace zelmor::generator
