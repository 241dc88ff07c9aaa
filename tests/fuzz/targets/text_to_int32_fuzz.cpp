// TextToInt32 against a plain reading of its grammar: white space, a sign,
// decimal digits, the nearer int32 limit beyond the range. The text lies in
// an array of exactly its length, without a terminator.
#include <string.h>

#include "tests/fuzz/harness/fuzz_text.h"
#include "settings/store.h"
#include "tests/fuzz/harness/target.h"

using namespace zelmor::fuzz;

static int32_t Reference(const std::u16string& t) {
  size_t i = 0;
  while (i < t.size() && (t[i] == u' ' || (t[i] >= u'\t' && t[i] <= u'\r'))) ++i;
  bool negative = false;
  if (i < t.size() && (t[i] == u'+' || t[i] == u'-')) negative = t[i++] == u'-';
  long double limit = negative ? 2147483648.0L : 2147483647.0L;
  long double v = 0;
  for (; i < t.size() && t[i] >= u'0' && t[i] <= u'9'; ++i) {
    v = v * 10 + (t[i] - u'0');
    if (v > limit) v = limit;
  }
  return negative ? static_cast<int32_t>(-v) : static_cast<int32_t>(v);
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 4096) return kSkip;
  const std::u16string text = DecodeText(data, size);
  HostMemory mem;
  char16_t* units = mem.Array<char16_t>("text", text.size(), Access::kRead);
  if (!text.empty()) memcpy(units, text.data(), text.size() * sizeof(char16_t));
  mem.Seal();
  const int32_t got = zelmor::settings::TextToInt32(units, text.size());
  mem.Verify("TextToInt32");
  if (got != Reference(text)) {
    fprintf(stderr, "TextToInt32 gives %d, the grammar %d\n", got, Reference(text));
    abort();
  }
  return kDone;
}
