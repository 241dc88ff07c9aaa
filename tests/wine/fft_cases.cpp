// FFT in the real DLL: refusals, and results bit for bit equal to the plain
// stage-by-stage loop built into this host, and to the native build, from
// every kernel the DLL can pick.
//
// The expected bit patterns below were produced by the native (glibc) build of
// FFT on the same inputs. They agree with the DLL only because the C runtime
// DLL's sine and cosine give glibc's bits for every stage constant
// 3.14159265358 / h; the first case checks exactly that.
#include "tests/wine/host.h"

#include <vector>

#include "spectrum/fft_internal.h"
#include "tests/support/fft_plain.h"

namespace {

typedef double(__cdecl* MathFn)(double);

MathFn CrtFunction(const char* name) {
  HMODULE crt = GetModuleHandleA("msvcrt.dll");
  if (!crt) crt = LoadLibraryA("msvcrt.dll");
  return crt ? reinterpret_cast<MathFn>(reinterpret_cast<void*>(GetProcAddress(crt, name))) : nullptr;
}

uint64_t Bits(double d) {
  uint64_t u;
  memcpy(&u, &d, 8);
  return u;
}

// Exact binary fractions, the same on every platform.
void Fill(double* re, double* im, int n) {
  for (int k = 0; k < n; ++k) {
    re[k] = static_cast<double>((static_cast<int64_t>(k) * 7919) % 1000 - 500) / 64.0;
    im[k] = static_cast<double>((static_cast<int64_t>(k) * 104729) % 997 - 498) / 32.0;
  }
}

// FNV-1a over the bytes of every result, real then imaginary part per point.
uint64_t Hash(const double* re, const double* im, int n) {
  uint64_t h = 1469598103934665603ull;
  for (int k = 0; k < n; ++k) {
    const uint64_t parts[2] = {Bits(re[k]), Bits(im[k])};
    for (uint64_t v : parts) {
      for (int b = 0; b < 8; ++b) {
        h ^= (v >> (8 * b)) & 0xff;
        h *= 1099511628211ull;
      }
    }
  }
  return h;
}

constexpr int kMaxPoints = 1 << 16;
constexpr int kGuard = 8;
constexpr double kSentinel = -7.25e300;

// Two arrays with sentinel guards on both sides.
struct Arrays {
  double re[kMaxPoints + 2 * kGuard];
  double im[kMaxPoints + 2 * kGuard];
  double* r() { return re + kGuard; }
  double* i() { return im + kGuard; }
  void Reset(int n) {
    for (int k = 0; k < kMaxPoints + 2 * kGuard; ++k) re[k] = im[k] = kSentinel;
    Fill(r(), i(), n);
  }
  bool GuardsIntact(int n) const {
    for (int k = 0; k < kGuard; ++k) {
      if (re[k] != kSentinel || im[k] != kSentinel) return false;
      if (re[kGuard + n + k] != kSentinel || im[kGuard + n + k] != kSentinel) return false;
    }
    return true;
  }
};

Arrays g_dll, g_plain;

int32_t CallFft(double* re, double* im, int32_t n, int32_t direction) {
  return host::CallExport("FFT", host::Args().P(re).P(im).I(n).I(direction)).i32;
}

}  // namespace

// glibc's cos and sin of 3.14159265358 / 2^k, k = 0 .. 29.
WINE_CASE(FftStageConstantsOfTheCRuntimeMatchGlibc) {
  static const uint64_t kExpected[30][2] = {
      {0xbff0000000000000ull, 0x3da58911a6263314ull}, {0x3d958911a6263314ull, 0x3ff0000000000000ull},
      {0x3fe6a09e667f78b6ull, 0x3fe6a09e667efee3ull}, {0x3fed906bcf329dc2ull, 0x3fd87de2a6ae59cdull},
      {0x3fef6297cff760e4ull, 0x3fc8f8b83c69518eull}, {0x3fefd88da3d12634ull, 0x3fb917a6bc295e72ull},
      {0x3feff621e3796dc2ull, 0x3fa91f65f10d820aull}, {0x3feffd886084cd1eull, 0x3f992155f7a31060ull},
      {0x3fefff62169b92e0ull, 0x3f8921d1fcde7162ull}, {0x3fefffd8858e8a93ull, 0x3f7921f0fe66aa4dull},
      {0x3feffff621621d02ull, 0x3f6921f8becc4e96ull}, {0x3feffffd88586ee6ull, 0x3f5921faaee5f109ull},
      {0x3fefffff62161a34ull, 0x3f4921fb2aec5d3cull}, {0x3fefffffd8858675ull, 0x3f3921fb49edf882ull},
      {0x3feffffff621619cull, 0x3f2921fb51ae5f57ull}, {0x3feffffffd885867ull, 0x3f1921fb539e790dull},
      {0x3fefffffff62161aull, 0x3f0921fb541a7f7aull}, {0x3fefffffffd88586ull, 0x3ef921fb54398116ull},
      {0x3feffffffff62162ull, 0x3ee921fb5441417cull}, {0x3feffffffffd8858ull, 0x3ed921fb54433196ull},
      {0x3fefffffffff6216ull, 0x3ec921fb5443ad9dull}, {0x3fefffffffffd886ull, 0x3eb921fb5443cc9eull},
      {0x3feffffffffff621ull, 0x3ea921fb5443d45full}, {0x3feffffffffffd88ull, 0x3e9921fb5443d64full},
      {0x3fefffffffffff62ull, 0x3e8921fb5443d6cbull}, {0x3fefffffffffffd9ull, 0x3e7921fb5443d6eaull},
      {0x3feffffffffffff6ull, 0x3e6921fb5443d6f1ull}, {0x3feffffffffffffeull, 0x3e5921fb5443d6f3ull},
      {0x3fefffffffffffffull, 0x3e4921fb5443d6f4ull}, {0x3ff0000000000000ull, 0x3e3921fb5443d6f4ull}};
  MathFn crtCos = CrtFunction("cos"), crtSin = CrtFunction("sin");
  CHECK(crtCos != nullptr && crtSin != nullptr);
  if (!crtCos || !crtSin) return;
  for (int k = 0; k < 30; ++k) {
    const double theta = 3.14159265358 / static_cast<double>(1u << k);
    CHECK(Bits(crtCos(theta)) == kExpected[k][0]);
    CHECK(Bits(crtSin(theta)) == kExpected[k][1]);
  }
}

WINE_CASE(FftRefusedCountsLeaveTheArraysAlone) {
  const int32_t counts[] = {0, -1, -8, 3, 6, 1000, 1025, INT32_MIN, INT32_MAX};
  for (int32_t n : counts) {
    g_dll.Reset(16);
    CHECK_EQ(CallFft(g_dll.r(), g_dll.i(), n, 1), -1);
    g_plain.Reset(16);
    bool same = memcmp(g_dll.re, g_plain.re, sizeof g_dll.re) == 0 &&
                memcmp(g_dll.im, g_plain.im, sizeof g_dll.im) == 0;
    CHECK(same);
  }
}

WINE_CASE(FftOneAndTwoPoints) {
  g_dll.Reset(1);
  CHECK_EQ(CallFft(g_dll.r(), g_dll.i(), 1, 1), 0);
  CHECK_EQ(g_dll.r()[0], -500.0 / 64.0);
  CHECK_EQ(g_dll.i()[0], -498.0 / 32.0);
  CHECK(g_dll.GuardsIntact(1));
  g_dll.Reset(2);
  const double r0 = g_dll.r()[0], r1 = g_dll.r()[1], i0 = g_dll.i()[0], i1 = g_dll.i()[1];
  CHECK_EQ(CallFft(g_dll.r(), g_dll.i(), 2, 1), 0);
  CHECK_EQ(g_dll.r()[0], r0 + r1);
  CHECK_EQ(g_dll.r()[1], r0 - r1);
  CHECK_EQ(g_dll.i()[0], i0 + i1);
  CHECK_EQ(g_dll.i()[1], i0 - i1);
  CHECK(g_dll.GuardsIntact(2));
}

// The same transform written step by step in this host, with the C runtime
// DLL's sine and cosine, against the DLL: bit for bit, nothing outside touched.
WINE_CASE(FftMatchesThePlainLoopBitForBit) {
  MathFn crtCos = CrtFunction("cos"), crtSin = CrtFunction("sin");
  CHECK(crtCos != nullptr && crtSin != nullptr);
  if (!crtCos || !crtSin) return;
  const int32_t sizes[] = {1, 2, 8, 1024, 4096, 65536};
  const int32_t directions[] = {1, -1, 0, 3};
  for (int32_t n : sizes) {
    for (int32_t direction : directions) {
      g_dll.Reset(n);
      g_plain.Reset(n);
      CHECK_EQ(CallFft(g_dll.r(), g_dll.i(), n, direction), 0);
      CHECK_EQ(zelmor::fft::PlainTransform(g_plain.r(), g_plain.i(), n, direction, crtSin, crtCos), 0);
      bool same = memcmp(g_dll.re, g_plain.re, sizeof g_dll.re) == 0 &&
                  memcmp(g_dll.im, g_plain.im, sizeof g_dll.im) == 0;
      if (!same) printf("  differs: %d points, direction %d\n", n, direction);
      CHECK(same);
      CHECK(g_dll.GuardsIntact(n));
    }
  }
}

WINE_CASE(FftMatchesTheNativeBuild) {
  static const uint64_t kEight[8][2] = {
      {0x4026e00000000000ull, 0xc055800000000000ull}, {0xc037d736733b8fb1ull, 0xc031b8d21e6e9caeull},
      {0xc0300fffffffe4beull, 0xc025200000003b39ull}, {0xc029ae6ce676eb90ull, 0xc01e634879b99329ull},
      {0xc025200000000000ull, 0xc016000000000000ull}, {0xc020919319887396ull, 0xc00b396f0c8cf454ull},
      {0xc014400000006d06ull, 0xbfdbfffffff898e0ull}, {0x4005b9b399d9fa26ull, 0x401ae34879ba800dull}};
  g_dll.Reset(8);
  CHECK_EQ(CallFft(g_dll.r(), g_dll.i(), 8, 1), 0);
  for (int k = 0; k < 8; ++k) {
    CHECK(Bits(g_dll.r()[k]) == kEight[k][0]);
    CHECK(Bits(g_dll.i()[k]) == kEight[k][1]);
  }
  struct {
    int32_t n, direction;
    uint64_t hash;
  } cases[] = {{1024, 1, 0x107aaa6eaa0ebc64ull},  {1024, -1, 0xcb94fc44512dafe1ull},
               {1024, 0, 0xbb5561b225d3454bull},  {65536, 1, 0x84a12f7395d562d0ull},
               {65536, -1, 0xa5094ea7b905b3e9ull}, {65536, 0, 0xb958a4ab61b360abull}};
  for (auto& c : cases) {
    g_dll.Reset(c.n);
    CHECK_EQ(CallFft(g_dll.r(), g_dll.i(), c.n, c.direction), 0);
    const uint64_t h = Hash(g_dll.r(), g_dll.i(), c.n);
    if (h != c.hash) printf("  %d points, direction %d: hash %016llx\n", c.n, c.direction, (unsigned long long)h);
    CHECK(h == c.hash);
  }
}

namespace {

using zelmor::fft::Kernel;

// Which kernel the loaded DLL has run, from the section where it keeps it:
// 1 + the kernel, 0 before its first transform, -1 without that section.
int32_t KernelInUse() {
  const BYTE* image = reinterpret_cast<const BYTE*>(host::Dll());
  const auto* dos = reinterpret_cast<const IMAGE_DOS_HEADER*>(image);
  const auto* nt = reinterpret_cast<const IMAGE_NT_HEADERS*>(image + dos->e_lfanew);
  const IMAGE_SECTION_HEADER* section = IMAGE_FIRST_SECTION(nt);
  for (int k = 0; k < nt->FileHeader.NumberOfSections; ++k, ++section) {
    if (memcmp(section->Name, ".zfftk", 7) == 0) {
      int32_t value;
      memcpy(&value, image + section->VirtualAddress, sizeof value);
      return value;
    }
  }
  return -1;
}

bool ProcessorRuns(Kernel kernel) {
  __builtin_cpu_init();
  return kernel == Kernel::kSse2 || __builtin_cpu_supports("avx2");
}

// What the DLL should pick with the variable set to `request` (null: unset).
int32_t ExpectedKernel(const char* request) {
  Kernel kernel = ProcessorRuns(Kernel::kAvx2) ? Kernel::kAvx2 : Kernel::kSse2;
  for (const auto& entry : zelmor::fft::kKernelNames)
    if (request && strcmp(request, entry.name) == 0 && ProcessorRuns(entry.kernel)) kernel = entry.kernel;
  return static_cast<int32_t>(kernel) + 1;
}

// Loads the DLL afresh with the kernel variable set to `request` (null: unset).
bool LoadWithKernelVariable(const char* request) {
  SetEnvironmentVariableA(zelmor::fft::kKernelVariable, request);
  return host::ReloadDll();
}

// Both arrays of up to 2^20 points with sentinel guards, on the heap.
struct LargeArrays {
  std::vector<double> re, im;
  explicit LargeArrays(int n) : re(n + 2 * kGuard, kSentinel), im(n + 2 * kGuard, kSentinel) {
    Fill(re.data() + kGuard, im.data() + kGuard, n);
  }
  double* r() { return re.data() + kGuard; }
  double* i() { return im.data() + kGuard; }
  bool operator==(const LargeArrays& o) const {
    return re.size() == o.re.size() && memcmp(re.data(), o.re.data(), re.size() * 8) == 0 &&
           memcmp(im.data(), o.im.data(), im.size() * 8) == 0;
  }
};

}  // namespace

// Every kernel the DLL can pick, selected through the variable, against the
// plain loop at every size from 1 to 2^20, guards included; a kernel this
// processor cannot run, an unknown name and an unset variable all leave the
// DLL its own choice.
WINE_CASE(FftEveryKernelOfTheDllMatchesThePlainLoopAtEverySize) {
  MathFn crtCos = CrtFunction("cos"), crtSin = CrtFunction("sin");
  CHECK(crtCos != nullptr && crtSin != nullptr);
  if (!crtCos || !crtSin) return;
  for (const auto& entry : zelmor::fft::kKernelNames) {
    if (!ProcessorRuns(entry.kernel)) printf("  this processor cannot run %s\n", entry.name);
    CHECK(LoadWithKernelVariable(entry.name));
    CHECK_EQ(KernelInUse(), 0);
    for (int log2n = 0; log2n <= 20; ++log2n) {
      const int32_t n = 1 << log2n;
      for (int32_t direction : {1, -1}) {
        LargeArrays dll(n), plain(n);
        CHECK_EQ(CallFft(dll.r(), dll.i(), n, direction), 0);
        CHECK_EQ(zelmor::fft::PlainTransform(plain.r(), plain.i(), n, direction, crtSin, crtCos), 0);
        if (!(dll == plain)) printf("  %s differs: %d points, direction %d\n", entry.name, n, direction);
        CHECK(dll == plain);
      }
    }
    CHECK_EQ(KernelInUse(), ExpectedKernel(entry.name));
  }
  for (const char* request : {static_cast<const char*>(nullptr), "", "SSE2", "avx512", "sse2 "}) {
    CHECK(LoadWithKernelVariable(request));
    LargeArrays dll(8);
    CHECK_EQ(CallFft(dll.r(), dll.i(), 8, 1), 0);
    CHECK_EQ(KernelInUse(), ExpectedKernel(request));
  }
  CHECK(LoadWithKernelVariable(nullptr));
}
