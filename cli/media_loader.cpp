// Finds and loads the media module, once, the first time a subcommand needs it.
#include "cli/media_loader.h"

#include <dlfcn.h>
#include <limits.h>
#include <unistd.h>

#include <string>

#include "cli/cli_error.h"

namespace zelmor::cli {
namespace {

// The folder of the running executable itself, symbolic links followed, so
// that a link to the command elsewhere still finds the module it was built
// with.
std::string OwnFolder() {
  char path[PATH_MAX];
  const ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
  if (n <= 0) throw CliError("cannot find the media module: the command's own path is unknown");
  std::string own(path, static_cast<size_t>(n));
  return own.substr(0, own.rfind('/') + 1);
}

}  // namespace

const MediaEntries& Media() {
  // The build tree keeps the module beside the command; the installed tree
  // keeps it under the library folder, at a place fixed relative to the
  // command's own by the install layout.
  static const MediaEntries* const entries = [] {
    const std::string folder = OwnFolder();
    std::string path = folder + ZELMOR_MEDIA_FILE;
    if (access(path.c_str(), F_OK) != 0) path = folder + ZELMOR_MEDIA_INSTALLED_DIR "/" ZELMOR_MEDIA_FILE;
    // Never closed: the sound and drawing libraries keep their state for the
    // life of the process.
    void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!handle) throw CliError(std::string("cannot load the media module: ") + dlerror());
    using Entry = const MediaEntries* (*)();
    const auto entry = reinterpret_cast<Entry>(dlsym(handle, ZELMOR_MEDIA_ENTRY));
    if (!entry) throw CliError(path + ": not the zelmor media module (no " ZELMOR_MEDIA_ENTRY ")");
    const MediaEntries* table = entry();
    if (!table || table->version != kMediaTableVersion) {
      throw CliError(path + ": a media module of another build of zelmor; reinstall the command");
    }
    return table;
  }();
  return *entries;
}

}  // namespace zelmor::cli
