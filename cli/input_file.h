// Opening the command's input files. Only regular files are read: a FIFO, a
// device or a folder is refused at once, before anything could block on it.
// "-" is standard input, pipe or not: read whole the first time it is
// opened, into an anonymous temporary file, which every later open reads
// from its start as it would a named file.
#pragma once

#include <stdint.h>

#include <string>

namespace zelmor::cli {

// Opens `path` for reading (close-on-exec, blocking reads); each call gives
// a descriptor of its own, at the file's start. `kind` names what
// the file should be, for the message about a folder: "a WAV file".
// Throws CliError naming the file.
int OpenInputFile(const std::string& path, const std::string& kind);

// The whole of a small input file; refused above `max_bytes`.
std::string ReadInputFile(const std::string& path, const std::string& kind, int64_t max_bytes);

}  // namespace zelmor::cli
