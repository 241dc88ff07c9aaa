// Reading a settings file for a scan: large files mapped, not copied, and a file changed or cut under the scan.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <string>
#include <string_view>

#include "settings/regfile.h"
#include "tests/support/testing.h"

namespace zelmor::regfile {
namespace {

// Bytes that differ from one position to the next, so a read from the
// wrong place shows.
std::string Pattern(size_t size) {
  std::string out(size, '\0');
  for (size_t i = 0; i < size; ++i) out[i] = static_cast<char>('a' + (i * 7 + i / 4093) % 26);
  return out;
}

// On either side of the mapping's threshold the scan sees exactly the bytes
// a plain read gives, with the same version and proof.
TEST(RegFileMapped, ScanSeesWhatAReadGives) {
  const std::string dir = testing::MakeTempDir("mapped-sizes");
  const size_t sizes[] = {0, 100, kMapFromBytes - 1, kMapFromBytes, 3 * kMapFromBytes + 17};
  for (size_t size : sizes) {
    SCOPED_TRACE(size);
    const std::string path = dir + "/f" + std::to_string(size) + ".reg";
    testing::WriteFileBytes(path, Pattern(size));
    std::string plain, error;
    FileStamp plainStamp, stamp;
    VersionRecord plainRecord, record;
    ASSERT_EQ(ReadFileBytes(path, &plain, &error, &plainStamp, &plainRecord), ReadStatus::kOk) << error;
    std::string seen = "untouched";
    int calls = 0;
    ASSERT_EQ(ReadFileWith(path, [&](std::string_view bytes) { seen.assign(bytes), ++calls; }, &error, &stamp, &record),
              ReadStatus::kOk)
        << error;
    EXPECT_EQ(calls, 1);
    EXPECT_TRUE(seen == plain);
    EXPECT_TRUE(stamp == plainStamp);
    EXPECT_EQ(record.state, plainRecord.state);
  }
  // The refusals of a plain read, and `use` never called.
  const struct {
    const char* what;
    std::string path;
    ReadStatus status;
  } refused[] = {
      {"missing", dir + "/none.reg", ReadStatus::kMissing},
      {"a folder", dir, ReadStatus::kFailed},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.what);
    std::string error;
    bool called = false;
    EXPECT_EQ(ReadFileWith(c.path, [&](std::string_view) { called = true; }, &error), c.status);
    EXPECT_FALSE(called);
  }
}

// An editor that writes in place while the scan runs: a mapping shows the
// change as it happens, so the version read must not count as settled or
// proven, whether the file keeps its size or is cut short (the pages past
// the cut read as zeros instead of ending the process).
TEST(RegFileMapped, ChangedOrCutDuringTheScanIsNoVersion) {
  const std::string dir = testing::MakeTempDir("mapped-cut");
  const size_t size = 2 * kMapFromBytes + 100;
  const struct {
    const char* what;
    off_t cutTo;  // -1: the same size, one byte changed
    bool torn;    // pages past the cut read as zeros
  } cases[] = {
      {"one byte changed in place", -1, false},
      {"cut to a page", 4096, true},
      {"cut to nothing", 0, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string path = dir + "/cut.reg";
    const std::string content = Pattern(size);
    testing::WriteFileBytes(path, content);
    // Settled: its change time well before the read.
    usleep(1200 * 1000);
    std::string error;
    FileStamp stamp;
    VersionRecord record;
    size_t zeros = 0;
    char changed = 0;
    ASSERT_EQ(ReadFileWith(
                  path,
                  [&](std::string_view bytes) {
                    ASSERT_EQ(bytes.size(), size);
                    const int fd = open(path.c_str(), O_WRONLY);
                    ASSERT_GE(fd, 0);
                    if (c.cutTo < 0) {
                      ASSERT_EQ(pwrite(fd, "!", 1, 10), 1);
                    } else {
                      ASSERT_EQ(ftruncate(fd, c.cutTo), 0);
                    }
                    close(fd);
                    for (char b : bytes) zeros += b == 0;
                    changed = bytes[10];
                  },
                  &error, &stamp, &record),
              ReadStatus::kOk)
        << error;
    EXPECT_FALSE(stamp.settled);
    EXPECT_NE(record.state, VersionRecord::State::kDone);
    if (c.torn) {
      // Everything from the page after the cut on reads as zeros.
      const size_t kept = (static_cast<size_t>(c.cutTo) + 4095) / 4096 * 4096;
      EXPECT_GE(zeros, size - kept);
    } else {
      EXPECT_EQ(zeros, 0u);
      EXPECT_EQ(changed, '!');
    }
  }
  // A control: the same file left alone is a settled version.
  const std::string path = dir + "/alone.reg";
  testing::WriteFileBytes(path, Pattern(size));
  usleep(1200 * 1000);
  FileStamp stamp;
  std::string error;
  ASSERT_EQ(ReadFileWith(path, [](std::string_view) {}, &error, &stamp), ReadStatus::kOk);
  EXPECT_TRUE(stamp.settled);
}

// The guard takes only its own mappings' faults: a mapping of anyone else
// cut short still ends the process by SIGBUS, as it would without it.
TEST(RegFileMappedDeathTest, OtherMappingsCutShortStillFault) {
  const std::string dir = testing::MakeTempDir("mapped-other");
  const std::string big = dir + "/big.reg", other = dir + "/other.bin";
  testing::WriteFileBytes(big, Pattern(kMapFromBytes));
  testing::WriteFileBytes(other, Pattern(3 * 4096));
  EXPECT_DEATH(
      {
        std::string error;
        ReadFileWith(big, [](std::string_view) {}, &error);  // the guard is in place from here on
        const int fd = open(other.c_str(), O_RDWR);
        void* at = mmap(nullptr, 3 * 4096, PROT_READ, MAP_SHARED, fd, 0);
        if (at == MAP_FAILED || ftruncate(fd, 0) != 0) _exit(0);
        volatile const char* p = static_cast<const char*>(at);
        fprintf(stderr, "%d\n", p[2 * 4096]);
        _exit(0);
      },
      "");
}

}  // namespace
}  // namespace zelmor::regfile
