/*
 * Checks which host names are accepted and how search addresses, the port-check address and the
 * menu texts are built from them. The functions take plain values and return results, so the tests
 * are mostly tables and need no fixture or call order. The host check is the base of the rest: an
 * address builder given an empty or malformed host returns an empty string instead of a broken
 * address.
 */
#include "gui/model/Search.h"

#include <gtest/gtest.h>

#include <string>

namespace {
using namespace vk;

// A port, when present, must lie between 1 and 65535. A label between dots has 1 to 63 characters
// and no hyphen at either end, so 63 letters pass and 64 fail.
TEST(Search, HostNames) {
  struct Case {
    std::string host;
    bool valid;
  } cases[] = {
      {"www.google.com", true},
      {"localhost", true},
      {"127.0.0.1", true},
      {"a-b.example:8080", true},
      {"x.example:65535", true},
      {"x.example:1", true},
      {"", false},
      {"x.example:0", false},
      {"x.example:65536", false},
      {"x.example:", false},
      {"x.example:80:81", false},
      {"x.example/path", false},
      {"x.example?q=", false},
      {"user@x.example", false},
      {"a b.example", false},
      {"-a.example", false},
      {"a-.example", false},
      {".example", false},
      {"a..example", false},
      {"example.", false},
      {"javascript:alert(1)", false},
      {"\"x.example", false},
      {"пример.рф", false},
      {std::string(63, 'a') + ".example", true},
      {std::string(64, 'a') + ".example", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.host);
    EXPECT_EQ(Settings_IsValidHost(c.host), c.valid);
  }
  std::string long_host;
  // 64 * 4 + 1 = 257 characters. Each label is valid, so only the total length can cause the
  // refusal.
  for (int i = 0; i < 64; ++i) long_host += "abc.";
  long_host += "x";  // 257 characters in labels that are each fine
  EXPECT_FALSE(Settings_IsValidHost(long_host));
}

// An empty host is kept as it is and not replaced by the default; only a malformed one falls back
// to it.
TEST(Search, CheckedHostKeepsEmptyAndValid) {
  EXPECT_EQ(Settings_CheckedHost("", "d.example"), "");
  EXPECT_EQ(Settings_CheckedHost("s.example:81", "d.example"), "s.example:81");
  EXPECT_EQ(Settings_CheckedHost("s.example/x", "d.example"), "d.example");
}

// The text is encoded byte by byte as UTF-8, so one Cyrillic letter gives two escapes. Letters,
// digits and - _ ~ . stay as they are, and a space becomes %20, not a plus. In "../x" the slash
// turns into %2F, so the typed text can't add a path segment. An unknown engine such as 2 gives an
// empty address.
TEST(Search, QueryAddresses) {
  struct Case {
    uint8_t engine;
    const char* host;
    const char* text;
    const char* url;
  } cases[] = {
      {0, "www.google.com", "ubuntu", "http://www.google.com/search?q=ubuntu"},
      {0, "www.google.com", "a b&c=d", "http://www.google.com/search?q=a%20b%26c%3Dd"},
      {0, "www.google.com", "Linux-3.0_x~y.", "http://www.google.com/search?q=Linux-3.0_x~y."},
      {0, "www.google.com", "ёж", "http://www.google.com/search?q=%D1%91%D0%B6"},
      {0, "www.google.com", "#/?+%", "http://www.google.com/search?q=%23%2F%3F%2B%25"},
      {1, "t.example:8080", "a b", "http://t.example:8080/search/0/0/000/0/a%20b"},
      {1, "t.example", "../x", "http://t.example/search/0/0/000/0/..%2Fx"},
      {1, "", "a", ""},
      {0, "bad host", "a", ""},
      {2, "www.google.com", "a", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(Search_QueryUrl(c.engine, c.host, c.text), c.url);
  }
}

TEST(Search, PortCheckAndSite) {
  EXPECT_EQ(Search_PortCheckUrl("vorlik.example.org", 51234), "http://vorlik.example.org/check-port/?port=51234");
  EXPECT_EQ(Search_PortCheckUrl("127.0.0.1:8000", 1000), "http://127.0.0.1:8000/check-port/?port=1000");
  EXPECT_EQ(Search_PortCheckUrl("", 1000), "");
  EXPECT_EQ(Search_PortCheckUrl("a/b", 1000), "");
  EXPECT_EQ(Search_ProgramSiteUrl(), "http://vorlik.example.org/");
}

// Items are first limited to 79 and 80, which stand for engines 0 and 1: item 84 becomes 80 and so
// engine 1. With an empty torrent host the engine falls back to 0, but the clamped item stays 80.
TEST(Search, EngineOfMenuItem) {
  struct Case {
    int item;
    const char* torrent_host;
    int clamped;
    uint8_t engine;
  } cases[] = {
      {79, "t.example", 79, 0}, {80, "t.example", 80, 1}, {0, "t.example", 79, 0},
      {78, "t.example", 79, 0}, {81, "t.example", 80, 1},
      // A saved FindTorrent of 5 arrives as item 84.
      {84, "t.example", 80, 1},
      // Without a torrent-search host its item chooses the web search.
      {80, "", 80, 0},        {84, "", 80, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.item);
    EXPECT_EQ(Search_ClampItem(c.item), c.clamped);
    EXPECT_EQ(Search_EngineForItem(c.item, c.torrent_host), c.engine);
  }
}

// The two texts treat an empty host differently: the hint is empty, while the menu entry says that
// the search is not set.
TEST(Search, HintAndMenuTexts) {
  EXPECT_EQ(Search_HintText(0, "www.google.com"), "Искать в www.google.com");
  EXPECT_EQ(Search_HintText(1, "t.example"), "Искать торрент на t.example");
  EXPECT_EQ(Search_HintText(1, ""), "");
  EXPECT_EQ(Search_HintText(2, "x.example"), "");
  EXPECT_EQ(Search_MenuText(0, "www.google.com"), "www.google.com");
  EXPECT_EQ(Search_MenuText(1, "t.example"), "t.example");
  EXPECT_EQ(Search_MenuText(1, ""), "Поиск торрентов не задан");
  EXPECT_EQ(Search_MenuText(0, ""), "Поиск в сети не задан");
}

}  // namespace
