// The elementary functions, taken from the platform's C runtime.
//
// mingw-w64 links its own x87 sine and cosine for i686, whose last bits differ
// from the C runtime DLL's (and from glibc's). The DLL therefore imports
// msvcrt.dll's functions under these names (crt_math_msvcrt.def), and the
// native build calls the C library's; both agree with the host's results.
#pragma once

#if defined(_WIN32)
extern "C" {
double __cdecl ZelmorCrtSin(double);
double __cdecl ZelmorCrtCos(double);
double __cdecl ZelmorCrtAtan(double);
int __cdecl ZelmorCrtRand(void);
}
#else
#include <math.h>
#endif

#include <math.h>

namespace zelmor {

#if defined(_WIN32)
inline double CrtSin(double x) { return ZelmorCrtSin(x); }
inline double CrtCos(double x) { return ZelmorCrtCos(x); }
inline double CrtAtan(double x) { return ZelmorCrtAtan(x); }
#else
inline double CrtSin(double x) { return ::sin(x); }
inline double CrtCos(double x) { return ::cos(x); }
inline double CrtAtan(double x) { return ::atan(x); }
#endif

// IEEE square root is correctly rounded everywhere; SSE2's sqrtsd is used on
// both builds. A negative argument yields a NaN.
inline double CrtSqrt(double x) { return __builtin_sqrt(x); }

}  // namespace zelmor
