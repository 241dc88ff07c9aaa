// The soak scenario: a seeded sequence of calls with valid random arguments
// over all fifteen exports, and of settings the host stores between them
// (valid ones, and hostile ones of every registry type). It is compiled
// twice, natively against libZelmor_Dll.so and for Windows against the DLL;
// both print the same digests when the two builds agree bit for bit.
#pragma once

#include <stdint.h>
#include <stdio.h>

#include "tests/soak/api.h"

namespace zelmor::soak {

struct Plan {
  uint64_t seed = 20261222;
  long long calls = 1000000;       // all exports together
  long long checkpointEvery = 50000;
  // One call in this many is a settings-driven one: those read the registry
  // dozens to hundreds of times per call.
  long long settingsEvery = 500;
  // Where the samples of sine-based synthesis go (nullptr: nowhere). The C
  // runtimes' sine functions differ in the last bit for some arguments
  // (msvcrt's and glibc's, about one argument in fifty), so these samples
  // are compared within a tolerance by compare_samples, not digested.
  FILE* samples = nullptr;
};

struct Figures {
  long long calls[kExportCount] = {};
  uint64_t digest[kExportCount] = {};
  long long hostileCases = 0;
  // Open handles once every export has run (the registry's own first-use
  // handles are open by then) and at the end; the second pair is the
  // platform's other reading, -1 where it has none.
  long handlesBefore = -1, handlesAfter = -1;
  long otherBefore = -1, otherAfter = -1;
};

// Runs the plan, printing checkpoint digests to out; fills the figures.
void RunSoak(const Api& api, const Plan& plan, FILE* out, Figures* figures);

}  // namespace zelmor::soak
