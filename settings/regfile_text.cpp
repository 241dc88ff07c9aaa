// Text handling of registry files: the two encodings and name comparison.
#include <string.h>

#include <algorithm>
#include <bit>

#include "settings/regfile.h"
#include "settings/regfile_internal.h"

namespace zelmor::regfile {

namespace internal {

// Simple upper-casing of the scripts settings names are written in. The
// registry compares names by upper-casing each code unit; this covers the
// letters that have a one-unit partner in Latin, Greek and Cyrillic.
char16_t FoldCaseBeyondAscii(char16_t c) {
  if (c < 0x100) {
    // In this range a small letter sits 32 above its capital, so 0xE9 gives 0xC9. 0xF7 is the
    // division sign and would otherwise fold onto 0xD7, the multiplication sign.
    if (c >= 0xE0 && c <= 0xFE && c != 0xF7) return static_cast<char16_t>(c - 32);
    // The capital of 0xFF lies outside this block, and 0x178 folds to itself below, so the two
    // compare equal.
    if (c == 0xFF) return 0x178;
    return c;
  }
  if (c < 0x180) {
    // Latin Extended-A alternates capital and small, with two runs that start
    // on an odd unit.
    const bool oddCapitals = (c >= 0x139 && c <= 0x148) || (c >= 0x179 && c <= 0x17E);
    // The parity rules must not see the odd ones among these: 0x149 would fold onto 0x148, an
    // unrelated letter.
    if (c == 0x130 || c == 0x131 || c == 0x138 || c == 0x149 || c == 0x17F) return c;
    // Here the small letter is the even unit: 0x13A gives 0x139. Outside the two runs it is the
    // odd one: 0x101 gives 0x100.
    if (oddCapitals) return (c % 2 == 0) ? static_cast<char16_t>(c - 1) : c;
    return (c % 2 == 1) ? static_cast<char16_t>(c - 1) : c;
  }
  if (c >= 0x370 && c < 0x400) {
    // Subtracting 32 would give 0x3A2, which is no letter. With 0x3A3 it equals the ordinary small
    // sigma, since 0x3C3 - 32 is also 0x3A3.
    if (c == 0x3C2) return 0x3A3;  // final sigma
    if ((c >= 0x3B1 && c <= 0x3C1) || (c >= 0x3C3 && c <= 0x3CB)) return static_cast<char16_t>(c - 32);
    if (c == 0x3AC) return 0x386;
    // Accented vowels lie at other distances from their capitals than the plain letters: 0x3AD -
    // 37 is 0x388, and 0x3CD - 63 is 0x38E.
    if (c >= 0x3AD && c <= 0x3AF) return static_cast<char16_t>(c - 37);
    if (c == 0x3CC) return 0x38C;
    if (c == 0x3CD || c == 0x3CE) return static_cast<char16_t>(c - 63);
    return c;
  }
  if (c >= 0x400 && c < 0x530) {
    if (c >= 0x430 && c <= 0x44F) return static_cast<char16_t>(c - 32);
    if (c >= 0x450 && c <= 0x45F) return static_cast<char16_t>(c - 80);
    if ((c >= 0x460 && c <= 0x481) || (c >= 0x48A && c <= 0x4BF) || (c >= 0x4D0 && c <= 0x52F))
      return (c % 2 == 1) ? static_cast<char16_t>(c - 1) : c;
    // Parity flips in this run because 0x4C0 is a capital whose small form is at its far end,
    // 0x4CF; the pairs between start on an odd unit, as 0x4C1 and 0x4C2.
    if (c >= 0x4C1 && c <= 0x4CE) return (c % 2 == 0) ? static_cast<char16_t>(c - 1) : c;
    if (c == 0x4CF) return 0x4C0;
    return c;
  }
  if (c >= 0xFF41 && c <= 0xFF5A) return static_cast<char16_t>(c - 32);  // fullwidth letters
  return c;
}

std::string_view ByteOrderMark(Encoding encoding) {
  if (encoding == Encoding::kUtf16Le) return "\xFF\xFE";
  return encoding == Encoding::kUtf8Bom ? "\xEF\xBB\xBF" : "";
}

// Adds no byte order mark, so a file can be built from several calls; EncodeText puts the mark in
// front once. A surrogate pair must not be split between two UTF-8 calls, as each half would
// become U+FFFD.
void AppendEncoded(std::string& out, std::u16string_view text, Encoding encoding) {
  if (encoding != Encoding::kUtf16Le) {
    AppendUtf8(out, text);
    return;
  }
  const size_t at = out.size();
  out.resize(at + 2 * text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    out[at + 2 * i] = static_cast<char>(text[i] & 0xFF);
    out[at + 2 * i + 1] = static_cast<char>(text[i] >> 8);
  }
}

std::string EncodeText(std::u16string_view text, Encoding encoding) {
  std::string out(ByteOrderMark(encoding));
  AppendEncoded(out, text, encoding);
  return out;
}

}  // namespace internal

bool SameName(std::u16string_view a, std::u16string_view b) {
  // Folding maps one unit to one unit, so names of different length can never match.
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (a[i] != b[i] && internal::FoldCase(a[i]) != internal::FoldCase(b[i])) return false;
  }
  return true;
}

// Two names have equal folded forms exactly when SameName accepts them, so the result can serve as
// a lookup key.
std::u16string FoldedName(std::u16string_view name) {
  std::u16string folded(name);
  for (char16_t& c : folded) c = internal::FoldCase(c);
  return folded;
}

// On failure the text is left partly written at its full provisional size, so a caller must not
// use it after a false return.
bool FromUtf8(std::string_view bytes, std::u16string* text) {
  // Never more code units than bytes; written through a pointer and cut to
  // size at the end, since settings files are read at every operation.
  text->resize(bytes.size());
  char16_t* out = text->data();
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  const size_t n = bytes.size();
  size_t i = 0;
  while (i < n) {
    const unsigned c = p[i];
    if (c < 0x80) {
      *out++ = static_cast<char16_t>(c);
      ++i;
      continue;
    }
    int extra;
    uint32_t cp;
    uint32_t min;
    // The lead byte ranges already refuse stray continuation bytes, 0xC0 and 0xC1 (which could
    // only start overlong forms) and anything above 0xF4.
    if (c >= 0xC2 && c <= 0xDF) { extra = 1; cp = c & 0x1F; min = 0x80; }
    else if (c >= 0xE0 && c <= 0xEF) { extra = 2; cp = c & 0x0F; min = 0x800; }
    else if (c >= 0xF0 && c <= 0xF4) { extra = 3; cp = c & 0x07; min = 0x10000; }
    else return false;
    // The bytes left include the lead byte, so a sequence needs at least extra + 1 of them. This
    // check keeps the loop below from reading past the end.
    if (n - i <= static_cast<size_t>(extra)) return false;
    for (int k = 1; k <= extra; ++k) {
      const unsigned t = p[i + k];
      if ((t & 0xC0) != 0x80) return false;
      // Each continuation byte adds six bits: E2 82 AC goes from 0x2 to 0x82 to 0x20AC.
      cp = (cp << 6) | (t & 0x3F);
    }
    // Overlong forms, surrogates and code points past U+10FFFF are not UTF-8.
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    if (cp >= 0x10000) {
      // U+1F600 leaves 0xF600, whose upper ten bits give 0xD83D and lower ten 0xDE00. Four bytes
      // become two units, within the size reserved above.
      cp -= 0x10000;
      *out++ = static_cast<char16_t>(0xD800 + (cp >> 10));
      *out++ = static_cast<char16_t>(0xDC00 + (cp & 0x3FF));
    } else {
      *out++ = static_cast<char16_t>(cp);
    }
    i += extra + 1;
  }
  text->resize(static_cast<size_t>(out - text->data()));
  return true;
}

std::string ToUtf8(std::u16string_view text) {
  std::string out;
  internal::AppendUtf8(out, text);
  return out;
}

// An unpaired surrogate is written as U+FFFD, so the appended bytes are valid UTF-8 for any input,
// but such a text does not read back the same.
void internal::AppendUtf8(std::string& out, std::u16string_view text) {
  if (out.empty()) out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    // Runs of ASCII, nearly all of a settings file, in one append.
    size_t run = i;
    while (run < text.size() && text[run] < 0x80) ++run;
    if (run > i) {
      const size_t at = out.size();
      out.resize(at + (run - i));
      for (size_t k = i; k < run; ++k) out[at + (k - i)] = static_cast<char>(text[k]);
      // Stops on the last unit of the run because the loop's own increment moves past it.
      i = run - 1;
      continue;
    }
    uint32_t cp = text[i];
    if (cp >= 0xD800 && cp <= 0xDBFF && i + 1 < text.size() && text[i + 1] >= 0xDC00 &&
        text[i + 1] <= 0xDFFF) {
      // Reverses the split in FromUtf8: 0xD83D 0xDE00 gives 0x10000 + 0xF400 + 0x200, which is
      // 0x1F600.
      cp = 0x10000 + ((cp - 0xD800) << 10) + (text[i + 1] - 0xDC00);
      ++i;
    } else if (cp >= 0xD800 && cp <= 0xDFFF) {
      cp = 0xFFFD;
    }
    if (cp < 0x80) {
      out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
      out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
      out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
      out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
  }
}

namespace {

// Gives the index of the first high surrogate without a low one after it, or of a low one without
// a high one before it; npos when all are paired.
size_t FirstUnpairedSurrogate(std::u16string_view s) {
  for (size_t i = 0; i < s.size(); ++i) {
    const char16_t c = s[i];
    if (c < 0xD800 || c > 0xDFFF) continue;
    if (c <= 0xDBFF && i + 1 < s.size() && s[i + 1] >= 0xDC00 && s[i + 1] <= 0xDFFF) {
      ++i;
      continue;
    }
    return i;
  }
  return std::u16string_view::npos;
}

}  // namespace

// The byte order mark alone picks the encoding, and a file without one is read as UTF-8. The mark
// never becomes part of the text. Text and encoding may already be changed when this fails, which
// is why Parse decodes into locals.
bool DecodeText(std::string_view bytes, std::u16string* text, Encoding* encoding, ParseError* error) {
  auto fail = [&](const char* message) {
    if (error) {
      error->line = 1;
      error->message = message;
    }
    return false;
  };
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  if (bytes.size() >= 2 && p[0] == 0xFF && p[1] == 0xFE) {
    // The mark is itself two bytes, so the parity of the whole file is that of its text.
    if (bytes.size() % 2 != 0) return fail("UTF-16 file of odd length");
    *encoding = Encoding::kUtf16Le;
    const size_t units = (bytes.size() - 2) / 2;
    text->resize(units);
    if constexpr (std::endian::native == std::endian::little) {
      if (units) memcpy(text->data(), p + 2, 2 * units);
    } else {
      for (size_t i = 0; i < units; ++i)
        (*text)[i] = static_cast<char16_t>(p[2 + 2 * i] | (p[3 + 2 * i] << 8));
    }
    // Invalid UTF-16 is refused as invalid UTF-8 is: every text of a file
    // read then has a spelling in both encodings, and export and import agree.
    const size_t bad = FirstUnpairedSurrogate(*text);
    if (bad != std::u16string::npos) {
      if (error) {
        error->line = 1 + static_cast<size_t>(std::count(text->begin(), text->begin() + static_cast<ptrdiff_t>(bad), u'\n'));
        error->message = "invalid UTF-16 (an unpaired surrogate)";
      }
      return false;
    }
    return true;
  }
  // UTF-8 decoding would refuse 0xFE as well; testing here gives a message that names the real
  // cause.
  if (bytes.size() >= 2 && p[0] == 0xFE && p[1] == 0xFF) return fail("UTF-16 big-endian files are not read");
  if (bytes.empty()) {
    // An empty file holds nothing yet; it is given the encoding of new files.
    *encoding = Encoding::kUtf16Le;
    text->clear();
    return true;
  }
  std::string_view body = bytes;
  *encoding = Encoding::kUtf8;
  if (bytes.size() >= 3 && p[0] == 0xEF && p[1] == 0xBB && p[2] == 0xBF) {
    body.remove_prefix(3);
    *encoding = Encoding::kUtf8Bom;
  }
  if (!FromUtf8(body, text)) {
    // Find the line of the fault for the message.
    size_t line = 1;
    std::u16string probe;
    size_t good = 0;
    for (size_t i = 0; i <= body.size(); ++i) {
      if (i == body.size() || body[i] == '\n') {
        // Decodes one line at a time and stops at the first that fails. Cutting at a line feed is
        // sound since that byte never occurs inside a multi-byte sequence. With a bad byte in the
        // second line, the first decodes, the count becomes 2 and the next attempt breaks out.
        if (!FromUtf8(body.substr(good, i - good), &probe)) break;
        good = i + 1;
        ++line;
      }
    }
    if (error) {
      error->line = line;
      error->message = "invalid UTF-8";
    }
    return false;
  }
  return true;
}

// Builds the same bytes ReadData makes for a quoted text: little-endian units and a terminating
// zero unit, left by the zero fill. "A" gives 41 00 00 00, and an empty text gives two zero bytes.
std::vector<uint8_t> StringData(std::u16string_view text) {
  std::vector<uint8_t> data(2 * (text.size() + 1), 0);
  for (size_t i = 0; i < text.size(); ++i) {
    data[2 * i] = static_cast<uint8_t>(text[i] & 0xFF);
    data[2 * i + 1] = static_cast<uint8_t>(text[i] >> 8);
  }
  return data;
}

}  // namespace zelmor::regfile
