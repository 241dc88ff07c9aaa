// Opening the command's input files. Only regular files are read: a FIFO, a
// device or a folder is refused at once, before anything could block on it.
#pragma once

#include <stdint.h>

#include <string>

namespace zelmor::cli {

// Opens `path` for reading (close-on-exec, blocking reads). `kind` names what
// the file should be, for the message about a folder: "a WAV file".
// Throws CliError naming the file.
int OpenInputFile(const std::string& path, const std::string& kind);

// The whole of a small input file; refused above `max_bytes`.
std::string ReadInputFile(const std::string& path, const std::string& kind, int64_t max_bytes);

}  // namespace zelmor::cli
