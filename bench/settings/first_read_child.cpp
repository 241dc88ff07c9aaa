// One first read of a process, for BM_FirstReadOwnProcess: first_read_child read|scan 8|16 FILE.
#include <stdlib.h>
#include <string.h>

#include <string>

#include "bench/settings/one_scan.h"
#include "settings/catalogue.h"
#include "settings/store.h"

// Exits 0 when the value read is the one the bench's files hold ("50,25").
int main(int argc, char** argv) {
  if (argc != 4) return 2;
  const std::string path = argv[3];
  const bool utf16 = strcmp(argv[2], "16") == 0;
  if (strcmp(argv[1], "scan") == 0) return zelmor::bench::OneScanLookup(path, utf16) == (utf16 ? 10u : 5u) ? 0 : 1;
  setenv("ZELMOR_REGISTRY_FILE", path.c_str(), 1);
  return zelmor::settings::ReadSettingReal(zelmor::settings::kHarmonicsKey, u"Ch2P10", u"0") == 50.25 ? 0 : 1;
}
