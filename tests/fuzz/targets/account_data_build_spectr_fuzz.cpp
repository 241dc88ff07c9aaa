// AccountDataBuildSpectr: ColumnRows holds exactly ColumnCount entries, the
// spectrum lines 0 to LastLine; each step is one cell.
#include "tests/fuzz/harness/target.h"

using namespace zelmor::fuzz;

// Arguments are decoded first, extents checked next and memory set up after that; then the export
// is called and judged. The reads draw on one input in sequence, so reordering them changes what
// an already stored input decodes to.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzInput in(data, size);
  const int32_t columns = in.Count(1200);
  const int32_t height = in.Count(600);
  const int32_t width = in.Count(1000);
  const int32_t axis = in.Count(45);
  int32_t decades[4];
  for (int32_t& d : decades) d = in.Count(12);
  // Three byte values in four give a step of 0.25 to 2.0, e.g. a second byte of 13 gives (1 + 5) /
  // 4.0 = 1.5; the rest take an arbitrary double.
  const double frequencyStep = (in.Byte() & 3) ? static_cast<double>(1 + in.Byte() % 8) / 4.0
                                               : in.Double();
  const int32_t lastLine = in.Count(20000);
  const double perPixel = (in.Byte() & 3) ? 0.5 : in.Double();

  size_t rows, lines;
  if (!Extent(columns, 1 << 16, &rows)) return kSkip;
  // LastLine is an index, so 0 needs one entry and -1 none. It is widened first because lastLine +
  // 1 would overflow int32_t at 2147483647.
  if (!Extent(static_cast<int64_t>(lastLine) + 1, 1 << 16, &lines)) return kSkip;

  HostMemory mem;
  int32_t* columnRows = mem.Array<int32_t>("ColumnRows", rows, Access::kWrite);
  double* spectrum = mem.Array<double>("AmplitudeSpectrum", lines, Access::kRead);
  double* steps[4];
  const char* stepNames[4] = {"DecadeStep1", "DecadeStep2", "DecadeStep3", "DecadeStep4"};
  for (int k = 0; k < 4; ++k) steps[k] = mem.Array<double>(stepNames[k], 1, Access::kWrite);
  FillArray(in, spectrum, lines);
  mem.Seal();

  // Gets the decoded columns, not the extent: a negative count arrives with an empty ColumnRows.
  const int32_t status = AccountDataBuildSpectr(columns, columnRows, height, width, axis,
                                                decades[0], decades[1], decades[2], decades[3],
                                                frequencyStep, lastLine, spectrum, perPixel,
                                                steps[0], steps[1], steps[2], steps[3]);
  mem.Verify("AccountDataBuildSpectr");
  Expect(status == 0 || status == 1, "AccountDataBuildSpectr", "status not 0 or 1");
  // Every column starts at PlotHeight and can only move up to a line's row.
  for (size_t x = 0; x < rows; ++x)
    Expect(columnRows[x] <= height, "AccountDataBuildSpectr", "a column below PlotHeight");
  return kDone;
}
