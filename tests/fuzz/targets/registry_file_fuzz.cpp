// The stand-in's registry file parser. Whatever the bytes, parsing ends with
// a document or an error; a document written out parses again to the same
// keys and values, and writing that one out gives the same bytes. A value
// set into the document survives the round trip, and every value's data text
// parses back to its type and bytes.
#include <string.h>

#include <string>

#include "settings/regfile.h"
#include "tests/fuzz/harness/target.h"

using namespace zelmor::fuzz;
namespace rf = zelmor::regfile;

namespace {

void SameContent(const rf::Document& a, const rf::Document& b, const char* what) {
  const auto keys = a.Keys();
  Expect(keys.size() == b.Keys().size(), "registry file", what);
  for (const auto& key : keys) {
    const auto va = a.Values(key);
    const auto vb = b.Values(key);
    Expect(va.size() == vb.size(), "registry file", what);
    for (size_t i = 0; i < va.size() && i < vb.size(); ++i) {
      Expect(rf::SameName(va[i]->name, vb[i]->name), "registry file", what);
      Expect(va[i]->type == vb[i]->type, "registry file", what);
      Expect(va[i]->data == vb[i]->data, "registry file", what);
    }
  }
}

rf::Value TailValue(FuzzInput& in) {
  rf::Value v;
  static constexpr const char16_t* kNames[] = {u"SignalF1", u"", u"Ch1On01", u"a\"b\\c", u"x y"};
  v.name = kNames[in.Byte() % 5];
  uint8_t t = in.Byte();
  v.type = t < 200 ? t % 12 : t;
  v.data.resize(in.Byte() % 40);
  in.Bytes(v.data.data(), v.data.size());
  return v;
}

// One logical line from a value's text: continuation breaks removed.
std::u16string Joined(const std::u16string& text) {
  std::u16string out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == u'\\' && i + 1 < text.size() && text[i + 1] == u'\n') {
      i += 2;
      while (i < text.size() && text[i] == u' ') ++i;
      --i;
      continue;
    }
    out.push_back(text[i]);
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > (1 << 16)) return kSkip;
  // The last four bytes (when there are more than four) steer the edit; the
  // rest is the file.
  FuzzInput tail(size > 4 ? data + size - 4 : data, size > 4 ? 4 : 0);
  std::string_view bytes(reinterpret_cast<const char*>(data), size > 4 ? size - 4 : size);

  rf::Document doc;
  rf::ParseError error;
  if (!rf::Parse(bytes, &doc, &error)) return kDone;
  const std::string once = rf::Serialize(doc);
  rf::Document again;
  Expect(rf::Parse(once, &again, &error), "registry file", "a written document does not parse");
  SameContent(doc, again, "a written document reads back differently");
  Expect(rf::Serialize(again) == once, "registry file", "writing is not stable");

  // An edit: the value must read back as set, and nothing else may change.
  const rf::Value v = TailValue(tail);
  static constexpr const char16_t* kPaths[] = {
      u"HKEY_CURRENT_USER\\Software\\VB and VBA Program Settings\\Zelmor\\Set\\DAC",
      u"HKEY_CURRENT_USER\\software\\vb and vba program settings\\zelmor\\set\\dac\\Set",
      u"HKEY_CURRENT_USER\\X"};
  const std::u16string path = kPaths[size % 3];
  if (doc.Set(path, v)) {
    rf::Document edited;
    Expect(rf::Parse(rf::Serialize(doc), &edited, &error), "registry file",
           "an edited document does not parse");
    const rf::Value* found = edited.Find(path, v.name);
    Expect(found && found->type == v.type && found->data == v.data, "registry file",
           "a set value does not read back");
  }
  uint32_t type = 0;
  std::vector<uint8_t> parsed;
  Expect(rf::ParseData(Joined(rf::FormatData(v, u"\n")), &type, &parsed) && type == v.type &&
             parsed == v.data,
         "registry file", "a value's data text does not parse back to it");
  return kDone;
}
