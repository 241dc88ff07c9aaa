// --list-devices: the sound devices alsa-lib knows by name, as its hints
// list them (the names --device takes).
#pragma once

#include <stdio.h>

namespace zelmor::cli {

// Prints each PCM device's name, whether it plays, captures or both, and
// its description; returns the command's exit status.
int ListDevices(FILE* out);

}  // namespace zelmor::cli
