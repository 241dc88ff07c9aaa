// The entry routine answers every notification with success and does nothing:
// the host may load and unload the library freely without side effects.
#include <windows.h>

extern "C" BOOL WINAPI DllMain(HINSTANCE, DWORD, LPVOID) { return TRUE; }
