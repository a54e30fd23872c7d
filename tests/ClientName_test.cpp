#include <gtest/gtest.h>

#include <string>

#include "peer/ClientName.h"

namespace {
using vk::ClientName_DecodePeerId;
using vk::ClientName_FormatVersion;

// Pads an id's first characters to the 20 bytes a handshake carries.
std::string Id(const std::string& head, char fill = 'x') {
  std::string id = head;
  if (id.size() < 20) id.append(20 - id.size(), fill);
  return id;
}

TEST(ClientName, FormatVersion) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"1440", "1.4.4"},        {"3300", "3.3"},      {"2210", "2.2.1"},   {"1234", "1.2.3.4"},
      {"A00B", "10.0.0.11"},    {"58B", "5.8.11"},    {"300", "3.0.0"},    // three characters: never shortened
      {"0000", "0.0"},          {"az.-", "36.61.62.63"}, {"1~2", "1.~.2"},  // any other character stands for itself
      {"0D60", "0.13.6"},       {"1", "1"},           {"", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(ClientName_FormatVersion(c.in), c.out);
  }
}

TEST(ClientName, DecodesTheKnownForms) {
  struct Case {
    std::string id;
    const char* shown;
  } cases[] = {
      {Id("-vk1440-"), "Vorlik 1.4.4"},
      {Id("-UT2210-"), "µTorrent 2.2.1"},
      {Id("-UM1870-"), "µTorrent 1.8.7"},
      {Id("-qB3300-"), "qBittorrent 3.3"},
      {Id("-lt0D60-"), "libTorrent 0.13.6"},
      {Id("-LT0D60-"), "libtorrent 0.13.6"},  // codes compare with exact case
      {Id("-A~0100-"), "Ares 0.1"},
      {Id("-ZT1234-"), "ZipTorrent 1.2.3.4"},
      {Id("-TR2940-"), "Transmission 2.9.4"},
      {Id("-ZZ1234-"), "???? (ZZ1234)"},
      {Id("-ut2210-"), "???? (ut2210)"},
      {Id("-MG123-"), "MediaGet 1.2.3"},
      {Id("-XY123-"), "???? (XY123)"},
      {Id("-MG1230-"), "MediaGet 1.2.3"},  // four version characters: the table's MediaGet
      {Id("S58B----"), "Shadown 5.8.11"},
      {Id("T03I----"), "BitTornado 0.3.18"},
      {Id("A2100----"), "ABC 2.1"},         // "----" at position 6: four version characters
      {Id("X123----"), "???? (123---)"},
      {Id("OP7685"), "Opera 7.6.8.5"},
      {Id("M4-3-6--"), "Mainline 4.3.6"},
      {Id("M7-10-4--"), "Mainline 7.1.0.4"},
      {Id("-ML2.7.2-"), "MLDonkey 2.7.2"},
      {Id("\x01\x02\x03\x04\x05" "Azureus"), "Azureus 2.0.3.2"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    EXPECT_EQ(ClientName_DecodePeerId(c.id), c.shown);
  }
}

TEST(ClientName, ShortAndUnknownIds) {
  struct Case {
    std::string id;
    std::string shown;
  } cases[] = {
      {"", ""},
      {"-vk144-", "-vk144-"},                     // seven characters come back unchanged
      {"abcdefgh", "???? (abcdefgh)"},            // eight characters, no style
      {Id("abcdefgh"), "???? (" + Id("abcdefgh") + ")"},
      {std::string("-vk14\0" "40-xxxxxxxxxxxx", 20), "-vk14"},  // the text ends at the first zero byte
      {std::string("M4-3-6--\0\0\0\0\0\0\0\0\0\0\0\0", 20), "Mainline 4.3.6"},
      {"S58----x", "???? (S58----x)"},           // "----" at position 4 is no single-letter id
      {"M123----", "???? (123---)"},             // single-letter style comes before Mainline
      {"Mabcdefg", "???? (Mabcdefg)"},            // an M without "--"
      {"-ML2.7.2x", "???? (-ML2.7.2x)"},
      {"12345Azureu", "???? (12345Azureu)"},
      // Bytes of the ANSI code page (1251) are shown in UTF-8.
      {"\xcf\xf0\xe8\xe2\xe5\xf2\xee\xe2", "???? (Приветов)"},
      {Id("-\xcf\xf0" "1234-"), "???? (Пр1234)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    EXPECT_EQ(ClientName_DecodePeerId(c.id), c.shown);
  }
}

}  // namespace
