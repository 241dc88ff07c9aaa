// PrepareBuffers: the next second of output of both generator channels and
// of the auxiliary stream, played cyclically from the host's buffers.
#include "generator/streams_play.h"
#include "generator/streams_rates.h"
#include "library/zelmor.h"
#include "settings/store.h"

using zelmor::generator::AuxCells;
using zelmor::generator::ChannelCells;

// Ch1Request, Ch2Request: read; written 0 when a rebuild completes.
// ProducedCount: written OutputRate (also when that is 0 or below, the only
//   case in which nothing else is touched).
// RampMode: whole 1 selects the faded rebuild.
// Ch1FadedOut .. Ch2Restored: read; written 0 or 1 at boundaries.
// Ch1Length, Ch2Length: read; written at rebuilds (the period length, or the
//   repeated length < 2 * FadeSpan in ramp mode when the period is shorter).
// AuxLength: entries of AuxTable (at least one is read, whatever its value).
// Ch1Position, Ch2Position, AuxPosition: read and written.
// Ch1Out, Ch2Out, AuxOut: write entries 0 .. OutputRate-1.
// Ch1Period, Ch2Period: read entries 0 .. max(Length, 1)-1; written at
//   rebuilds up to the largest Length that arises (as Length above).
// AuxTable: reads entries 0 .. max(AuxLength, 1)-1.
// Ch1Saved, Ch2Saved: written and read up to the repeated length in ramp mode.
// Reserved: never read.
// Returns the fundamental of Fmin_Account, obtained once per call.
ZELMOR_EXPORT(double) PrepareBuffers(
    int32_t* Ch1Request, int32_t* Ch2Request, int32_t* ProducedCount, int32_t RampMode,
    int32_t* Ch1FadedOut, int32_t* Ch2FadedOut, int32_t* Ch1FadedIn, int32_t* Ch2FadedIn,
    int32_t* Ch1Restored, int32_t* Ch2Restored, int32_t* Ch1Length, int32_t* Ch2Length,
    int32_t AuxLength, int32_t* Ch1Position, int32_t* Ch2Position, int32_t* AuxPosition,
    double* Ch1Out, double* Ch2Out, int32_t* AuxOut, double* Ch1Period, double* Ch2Period,
    const double* AuxTable, double* Ch1Saved, double* Ch2Saved, int32_t Reserved) {
  using namespace zelmor::generator;
  (void)Reserved;
  const zelmor::settings::ReadScope oneVersion;  // a dozen reads, one look at the file
  const int32_t rate = OutputRate();
  const double fundamental = Fmin_Account();
  *ProducedCount = rate;
  if (rate <= 0) return fundamental;

  // An unusable period length (fundamental 0, negative, NaN or too low) does
  // not stop playback: the channels play on and a pending rebuild waits.
  const int32_t periodLength = PeriodLengthOf(rate, fundamental);
  const ChannelCells ch1{Ch1Request, Ch1FadedOut, Ch1FadedIn, Ch1Restored, Ch1Length,
                         Ch1Position, Ch1Period,  Ch1Saved,   BuildSignalModelCh1};
  const ChannelCells ch2{Ch2Request, Ch2FadedOut, Ch2FadedIn, Ch2Restored, Ch2Length,
                         Ch2Position, Ch2Period,  Ch2Saved,   BuildSignalModelCh2};
  const AuxCells aux{AuxLength, AuxPosition, AuxTable};
  PlayStreams(ProducedCount, RampMode, periodLength, ch1, Ch1Out, ch2, Ch2Out, aux, AuxOut);
  return fundamental;
}
