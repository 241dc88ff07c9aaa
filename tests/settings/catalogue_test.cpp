// The settings catalogue: which key a value name belongs to, and the value
// names it builds.
#include <gtest/gtest.h>

#include <string>

#include "settings/catalogue.h"

namespace zelmor::settings {
namespace {

TEST(Catalogue, KeyOfEveryNameTheLibraryReads) {
  struct Case {
    std::u16string name;
    const char16_t* key;
  };
  const Case cases[] = {
      {u"Synhro", kDacKey},
      {u"out_freq_div", kDacKey},
      {u"TimeUpDown", kDacKey},
      {u"FreqRef", kAdcKey},
      {u"SignalType1", kDacKey},
      {u"SignalF2", kDacKey},
      {u"SignalP1", kDacKey},
      {u"Ch1On01", kHarmonicsKey},
      {u"Ch2P10", kHarmonicsKey},
      {u"Ch1F05", kHarmonicsKey},
      // The registry matches names without regard to case.
      {u"signalf1", kDacKey},
      {u"FREQREF", kAdcKey},
      {u"ch2on10", kHarmonicsKey},
      // Near misses: no channel 0 or 3, no harmonic 00 or 11, no one-digit
      // number, nothing before or after a name.
      {u"SignalF", nullptr},
      {u"SignalF0", nullptr},
      {u"SignalF3", nullptr},
      {u"SignalF12", nullptr},
      {u"Ch3A01", nullptr},
      {u"Ch1A00", nullptr},
      {u"Ch1A11", nullptr},
      {u"Ch1A1", nullptr},
      {u"Ch1X01", nullptr},
      {u"xSynhro", nullptr},
      {u"Synhro ", nullptr},
      {u"", nullptr},
      {u"Freq", nullptr},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(CatalogueKeyOf(c.name.data(), c.name.size()), c.key)
        << std::string(c.name.begin(), c.name.end());
  }
}

TEST(Catalogue, NamesOfAChannelInTheOrderOfUse) {
  std::u16string names;
  char16_t name[kNameCapacity];
  for (const ChannelValue& v : kChannelValues) {
    ChannelName(name, v.stem, 2);
    names += name;
    names += u' ';
  }
  for (const HarmonicValue& v : kHarmonicValues) {
    HarmonicName(name, 1, v.field, 10);
    names += name;
    names += u' ';
  }
  EXPECT_EQ(names,
            u"SignalType2 SignalA2 SignalF2 SignalS2 SignalP2 "
            u"Ch1On10 Ch1A10 Ch1F10 Ch1S10 Ch1P10 ");
}

}  // namespace
}  // namespace zelmor::settings
