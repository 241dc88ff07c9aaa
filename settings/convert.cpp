// Placeholder conversions until the store lands.
#include "settings/store.h"
namespace zelmor::settings {
int32_t TextToInt32(const char16_t* t, size_t n) { int32_t v = 0; size_t i = 0; bool neg = false; if (i < n && (t[i] == u'-' || t[i] == u'+')) neg = t[i++] == u'-'; for (; i < n && t[i] >= u'0' && t[i] <= u'9'; ++i) v = v * 10 + (t[i] - u'0'); return neg ? -v : v; }
double TextToReal(const char16_t* t, size_t n) { return TextToInt32(t, n); }
}
