/*
 * Checks how a peer's host name and address turn into a country name and an image-list index. The
 * fixture fills AppState.IconSlots with recognisable indexes before each test and empties them
 * afterwards, and the lookups go through Ask, which hands back the filled query. Some tests walk
 * the whole country table and hold it against the flag pack file; others pin single rows, odd
 * hosts and the edges of the address ranges. An address inside a range decides the result before
 * the domain is considered.
 */
#include "gui/model/FlagIcon.h"

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <set>
#include <sstream>

#include "core/Core.h"

namespace {
using namespace vk;

// IconSlots hold image-list indexes, not slot numbers: give slot s the
// index 1000 + s so that a wrong slot shows.
class FlagIconTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Slots 0 to 9 stay at -1, so a lookup that picks one of them reads as no flag instead of a
    // plausible index; slot 11 holds 1011.
    for (int s = 0; s < kIconSlotCount; ++s) AppState.IconSlots[static_cast<size_t>(s)] = s >= 10 ? 1000 + s : -1;
  }
  void TearDown() override {
    // AppState outlives the fixture, so the slots go back to -1 and no index leaks into a later
    // test.
    for (auto& s : AppState.IconSlots) s = -1;
  }
  static FlagQueryRec Ask(const std::string& host, int32_t ip = 0) {
    FlagQueryRec q;
    q.Host = host;
    q.Ip = ip;
    // Stale values go in first, so a lookup that leaves a field untouched fails the comparison
    // instead of passing on a default.
    q.FlagSlot = 77;
    q.Country = "stale";
    EXPECT_EQ(FlagIcon_LookupCountry(q), 1);
    return q;
  }
};

// Packs four octets with the first in the lowest byte, the way a network-order address reads as an
// integer on a little-endian machine: 1, 2, 3, 4 gives 0x04030201.
int32_t NetOrder(uint32_t a, uint32_t b, uint32_t c, uint32_t d) {
  return static_cast<int32_t>(a | b << 8 | c << 16 | d << 24);
}
// Takes the address as a number with the first octet highest, as the range table holds it, and
// undoes FlagIcon_SwapBytes32: 0x01020304 gives 0x04030201.
int32_t NetOrder(uint32_t numeric) {
  return NetOrder(numeric >> 24, numeric >> 16 & 255, numeric >> 8 & 255, numeric & 255);
}

// A row can serve several domains joined by '+': "com+net+info+biz" gives four keys that share one
// country and one slot.
std::vector<std::string> Keys(const CountryRowDef& row) {
  std::vector<std::string> out;
  std::stringstream in(row.Keys);
  std::string k;
  while (std::getline(in, k, '+')) out.push_back(k);
  return out;
}

TEST_F(FlagIconTest, EveryKeyOfTheTable) {
  const auto table = FlagIcon_CountryTable();
  ASSERT_EQ(table.size(), 242u);
  size_t keys = 0, without_flag = 0;
  std::set<std::string> seen;
  for (const CountryRowDef& row : table) {
    without_flag += row.Slot == 0;
    for (const std::string& k : Keys(row)) {
      ++keys;
      EXPECT_TRUE(seen.insert(k).second) << "key " << k << " twice";
      SCOPED_TRACE(k);
      const FlagQueryRec q = Ask("peer.example." + k);
      EXPECT_EQ(q.Country, row.Country);
      // Slot 0 marks a row without a flag, for which the lookup reports -1; another slot is turned
      // into the index stored for it, so slot 17 gives 1017.
      EXPECT_EQ(q.FlagSlot, row.Slot == 0 ? -1 : 1000 + row.Slot);
      if (row.Slot != 0) {
        EXPECT_GE(row.Slot, 11);
        EXPECT_LE(row.Slot, 115);
      }
    }
    // Only the row of generic domains may have an empty country name.
    EXPECT_FALSE(std::string(row.Country).empty() && std::string(row.Keys) != "com+net+info+biz") << row.Keys;
  }
  // The 242 rows carry 252 keys because some rows join several. The next total counts rows, not
  // keys: 126 have slot 0, which leaves 116 with a flag.
  EXPECT_EQ(keys, 252u);
  EXPECT_EQ(without_flag, 126u);
}

// The table's flags are the ones res/flags.txt puts in each slot.
TEST_F(FlagIconTest, SlotsFollowTheFlagPack) {
  std::ifstream in(std::string(VORLIK_SOURCE_DIR) + "/res/flags.txt");
  ASSERT_TRUE(in);
  std::map<std::string, int> slot_of;
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    // A line holds a slot, an image name and then the domains that use the image.
    std::istringstream w(line);
    int slot = 0;
    std::string image, dom;
    w >> slot >> image;
    // The range slot is reached by address and not by domain, so its line stays out of the map.
    if (slot == kFlagRangeSlot) continue;
    while (w >> dom) slot_of[dom] = slot;
  }
  for (const CountryRowDef& row : FlagIcon_CountryTable())
    for (const std::string& k : Keys(row)) {
      auto it = slot_of.find(k);
      // A key that the flag pack does not list must have slot 0 in the table.
      EXPECT_EQ(row.Slot, it == slot_of.end() ? 0 : it->second) << k;
    }
}

// Names and slots are literals here, since the walk over the table takes its expected values from
// the table itself and would accept a wrong name. The first host also shows that only the part
// after the last dot counts and that case is ignored.
TEST_F(FlagIconTest, TheRowsGivenByName) {
  struct {
    const char* host;
    const char* country;
    int slot;
  } cases[] = {
      {"a.b.RU", "Россия", 11},
      {"x.by", "Беларусия", 12},
      {"x.ua", "Украина", 13},
      {"x.md", "Молдавия", 14},
      {"x.com", "", 17},
      {"x.net", "", 17},
      {"x.info", "", 17},
      {"x.biz", "", 17},
      {"x.ae", "Объединённые Арабские Эмираты", 15},
      {"x.eu", "Европа", 16},
      {"x.gov", "Америка", 17},
      {"x.mil", "Америка", 17},
      {"x.us", "Америка", 17},
      {"x.ac", "Асценовы Острова", 0},
      {"x.ad", "Андорра", 0},
      {"x.an", "Нидерланды", 21},
      {"x.nl", "Нидерланды", 21},
      {"x.as", "Американские Острова Самоа", 17},
      {"x.fr", "Франция", 53},
      {"x.gb", "Великобритания", 54},
      {"x.uk", "Великобритания", 54},
      {"x.gf", "Французская Гвиана", 53},
      {"x.io", "Британская Территория Индийскего Океана", 54},
      {"x.it", "Италия", 74},
      {"x.lc", "Санта Лючиа (Италия)", 74},
      {"x.pf", "Французская Полинезия", 53},
      {"x.sv", "Сальвадор (Центральная Америка)", 17},
      {"x.tf", "Французские Южные Территории", 53},
      {"x.um", "Младший Соединенных Штатов Отдаленные Острова", 17},
      {"x.ve", "Венесуэла", 0},
      {"x.vg", "Девственные Британские Острова", 54},
      {"x.vi", "Девственные Острова США", 17},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host);
    const FlagQueryRec q = Ask(c.host);
    EXPECT_EQ(q.Country, c.country);
    EXPECT_EQ(q.FlagSlot, c.slot == 0 ? -1 : 1000 + c.slot);
  }
}

TEST_F(FlagIconTest, HostsWithoutAKnownDomain) {
  struct {
    const char* host;
    const char* country;
  } cases[] = {
      {"", ""},                 // an address with no name
      {"localhost", ""},        // no "."
      {"10.0.0.7", "????"},     // the domain 7
      {"peer.example.zz", "????"},
      {"peer.", ""},            // an empty domain after the last "."
      {"dir\\host", ""},        // a "\" before any "."
      {"a.ru/x", ""},           // a "/" from the end first
      {"ru", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host);
    const FlagQueryRec q = Ask(c.host);
    EXPECT_EQ(q.Country, c.country);
    EXPECT_EQ(q.FlagSlot, -1);
  }
  EXPECT_EQ(FlagIcon_Domain("peer.Example.CoM"), "com");
  EXPECT_EQ(FlagIcon_Domain("peer."), "");
}

TEST_F(FlagIconTest, AddressRangesAtTheirEdges) {
  ASSERT_EQ(FlagIcon_Ranges().size(), 13u);
  const uint32_t counts[] = {4096, 4096, 8192, 16384, 16384, 8192, 4096, 1024, 8192, 4096, 1024, 1024, 4096};
  size_t i = 0;
  for (const FlagRangeDef& r : FlagIcon_Ranges()) {
    SCOPED_TRACE(testing::Message() << "range " << i);
    EXPECT_EQ(r.Last - r.First + 1, counts[i++]);
    for (uint32_t v : {r.First, r.Last, r.First + 1, r.Last - 1}) {
      const FlagQueryRec q = Ask("host.example.ru", NetOrder(v));
      EXPECT_EQ(q.Country, kFlagRangeCountry) << "the range wins over the domain";
      EXPECT_EQ(q.FlagSlot, 1000 + kFlagRangeSlot);
    }
    // The neighbours just outside fall back to the domain. One that lies in another range is
    // skipped, because there the range would rightly win.
    for (uint32_t v : {r.First - 1, r.Last + 1}) {
      bool in_another = false;
      for (const FlagRangeDef& o : FlagIcon_Ranges()) in_another |= v >= o.First && v <= o.Last;
      if (in_another) continue;
      const FlagQueryRec q = Ask("host.example.ru", NetOrder(v));
      EXPECT_EQ(q.Country, "Россия");
      EXPECT_EQ(q.FlagSlot, 1011);
    }
  }
  // 31.31.0.0 .. 31.31.31.255 even under "ru"; an address of 0 skips the test.
  EXPECT_EQ(Ask("x.ru", NetOrder(31, 31, 7, 9)).Country, "ПМР");
  EXPECT_EQ(Ask("", NetOrder(31, 31, 31, 255)).Country, "ПМР");
  EXPECT_EQ(Ask("", NetOrder(31, 31, 32, 0)).Country, "");
  const FlagQueryRec none = Ask("", 0);
  EXPECT_EQ(none.FlagSlot, -1);
  EXPECT_EQ(none.Country, "");
  // A slot whose image was not loaded shows no flag.
  AppState.IconSlots[11] = -1;
  const FlagQueryRec ru = Ask("x.ru");
  EXPECT_EQ(ru.Country, "Россия");
  EXPECT_EQ(ru.FlagSlot, -1);
}

TEST_F(FlagIconTest, SwapBytes) {
  EXPECT_EQ(FlagIcon_SwapBytes32(NetOrder(185, 10, 20, 0)), 3104445440u);
  EXPECT_EQ(FlagIcon_SwapBytes32(NetOrder(255, 255, 255, 255)), 4294967295u);
  EXPECT_EQ(FlagIcon_SwapBytes32(NetOrder(1, 2, 3, 4)), 0x01020304u);
  EXPECT_EQ(FlagIcon_SwapBytes32(0), 0u);
}

}  // namespace
