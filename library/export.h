// Calling convention and visibility of the fifteen exports.
//
// On Win32 the host's foreign-function declarations need stdcall and the
// plain names; the names and ordinals come from Zelmor_Dll.def alone, so no
// dllexport appears here (it would add decorated Name@N entries).
// Elsewhere the shared object is built with hidden visibility and only the
// names marked here (and listed in Zelmor_Dll.map) are exported.
#pragma once

#if defined(_WIN32)
#define ZELMOR_CALL __stdcall
#define ZELMOR_VISIBLE
#else
#define ZELMOR_CALL
#define ZELMOR_VISIBLE __attribute__((visibility("default")))
#endif

#ifdef __cplusplus
#define ZELMOR_EXTERN_C extern "C"
#else
#define ZELMOR_EXTERN_C
#endif

// Declares or defines one export: ZELMOR_EXPORT(int32_t) TestDll(int32_t Value)
#define ZELMOR_EXPORT(ret) ZELMOR_EXTERN_C ZELMOR_VISIBLE ret ZELMOR_CALL
