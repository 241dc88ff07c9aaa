// TextToReal against the C library's correctly rounded strtod applied to the
// longest prefix its grammar accepts (white space, sign, digits, a fraction
// after a point, an exponent that has digits). Hex floats, "inf" and "nan"
// are not in the grammar and so never reach strtod. The text lies in an array
// of exactly its length, without a terminator.
#include <stdlib.h>
#include <string.h>

#include "tests/fuzz/harness/fuzz_text.h"
#include "settings/store.h"
#include "tests/fuzz/harness/target.h"

using namespace zelmor::fuzz;

static double Reference(const std::u16string& t) {
  auto digit = [&](size_t k) { return k < t.size() && t[k] >= u'0' && t[k] <= u'9'; };
  size_t i = 0;
  while (i < t.size() && (t[i] == u' ' || (t[i] >= u'\t' && t[i] <= u'\r'))) ++i;
  std::string s;
  if (i < t.size() && (t[i] == u'+' || t[i] == u'-')) s.push_back(static_cast<char>(t[i++]));
  size_t digits = 0;
  for (; digit(i); ++i, ++digits) s.push_back(static_cast<char>(t[i]));
  if (i < t.size() && t[i] == u'.') {
    s.push_back('.');
    for (++i; digit(i); ++i, ++digits) s.push_back(static_cast<char>(t[i]));
  }
  if (digits == 0) return 0.0;
  if (i < t.size() && (t[i] == u'e' || t[i] == u'E')) {
    size_t j = i + 1;
    std::string e = "e";
    if (j < t.size() && (t[j] == u'+' || t[j] == u'-')) e.push_back(static_cast<char>(t[j++]));
    if (digit(j)) {
      for (; digit(j); ++j) e.push_back(static_cast<char>(t[j]));
      s += e;
    }
  }
  return strtod(s.c_str(), nullptr);
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 4096) return kSkip;
  const std::u16string text = DecodeText(data, size);
  HostMemory mem;
  char16_t* units = mem.Array<char16_t>("text", text.size(), Access::kRead);
  if (!text.empty()) memcpy(units, text.data(), text.size() * sizeof(char16_t));
  mem.Seal();
  const double got = zelmor::settings::TextToReal(units, text.size());
  mem.Verify("TextToReal");
  const double want = Reference(text);
  if (memcmp(&got, &want, sizeof got) != 0) {
    fprintf(stderr, "TextToReal gives %.17g, strtod %.17g, for a text of %zu units\n", got, want,
            text.size());
    abort();
  }
  return kDone;
}
