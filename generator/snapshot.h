// The snapshot of the generator settings that the last synthesis played, kept
// in the registry so that Detect_New_Signal can tell the host which channel's
// buffer no longer matches the stored settings.
#pragma once

#include "settings/catalogue.h"

namespace zelmor::generator {

inline constexpr int kSnapshotValues = 111;

// One value of the snapshot: where its text comes from and the name it is
// recorded under in the snapshot key.
struct SnapshotRow {
  const char16_t* sourceKey;
  char16_t sourceName[settings::kNameCapacity];
  char16_t snapshotName[settings::kNameCapacity];
};

// Row `index` (0 to kSnapshotValues - 1) in the order of writing: "Synhro",
// channel 1's five single-waveform values and fifty harmonic values (field by
// field, harmonics 01 to 10), then the same for channel 2. In synchronous mode
// channel 2's rows take channel 1's values, which is what channel 2 plays.
void SnapshotLayoutRow(int index, bool synchronous, SnapshotRow* row);

// Copies every source text, as the store returns it, into the snapshot key.
void WriteSnapshot();

}  // namespace zelmor::generator
