// Loads the media module on first use, from beside the command or from its
// place in the installed tree, never from a path the environment names.
#pragma once

#include "cli/media.h"

namespace zelmor::cli {

// The module's table; throws CliError with one line naming what failed when
// the module cannot be loaded or does not match this command.
const MediaEntries& Media();

}  // namespace zelmor::cli
