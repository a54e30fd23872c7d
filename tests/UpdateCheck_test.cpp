/*
 * Exercises the update check without a network or a screen. The first two tests feed version lines
 * and replies straight to the parsing and deciding functions. The fixture then replaces the
 * HttpGet and OpenSite hooks of UpdateEnv, catches the message boxes and runs Update_Check as a
 * whole. The hooks are shared state, so TearDown puts a default UpdateEnv back, and the update
 * host is written under SettingsMutex.
 */
#include "gui/model/UpdateCheck.h"

#include <gtest/gtest.h>

#include <limits>
#include <mutex>

#include "core/Settings.h"
#include "tests/TorrentFixture.h"

namespace {
using namespace vk;

// The dots are dropped and the digits joined, so the number of parts matters: 1.4.5 gives 145,
// which is less than the 1440 of 1.4.4.0. Leading blanks and a sign are accepted, and reading ends
// at the first other character.
TEST(UpdateCheck, VersionLineReadAsOneNumber) {
  const struct {
    const char* line;
    int64_t value;
  } cases[] = {
      {"1.4.5.0", 1450},
      {"1.4.5", 145},
      {"1.4.4.0", 1440},
      {"  \t1.4.5.0", 1450},
      {"+1.5", 15},
      {"-1.5", -15},
      {"1.4.5 beta", 145},
      {"<html>", 0},
      {"", 0},
      {".1.4.5.0", 1450},
      // a line of 30 digits is the largest version, not a wrapped one
      {"999999999999999999999999999999", std::numeric_limits<int64_t>::max()},
      {"-999999999999999999999999999999", -std::numeric_limits<int64_t>::max()},
  };
  for (const auto& c : cases) EXPECT_EQ(Update_VersionNumber(c.line), c.value) << c.line;
  EXPECT_EQ(Update_Url("vorlik.example.org"), "http://vorlik.example.org/updinfo/CurrentVersion_Win_x86.txt");
  EXPECT_EQ(Update_Url("127.0.0.1:8080"), "http://127.0.0.1:8080/updinfo/CurrentVersion_Win_x86.txt");
  EXPECT_EQ(Update_Url(""), "");
}

TEST(UpdateCheck, ReplyToOutcome) {
  // The count is the number of bytes fetched, kept apart from the text: -1 is a failed fetch even
  // when the text looks good, and bytes beyond the count are ignored.
  const struct {
    std::string reply;
    int64_t count;
    UpdateOutcome outcome;
    std::string line;
  } cases[] = {
      {"1.4.5.0", 7, UpdateOutcome::Newer, "1.4.5.0"},
      {"1.4.5.0\r\nзаметки\r\n", 16, UpdateOutcome::Newer, "1.4.5.0"},
      {"1.4.4.0\n", 8, UpdateOutcome::Current, "1.4.4.0"},
      {"1.4.3\r\n", 7, UpdateOutcome::Current, "1.4.3"},
      {"\n1.4.5.0", 8, UpdateOutcome::Failed, ""},
      {"<html><body>404</body></html>", 29, UpdateOutcome::Failed, "<html><body>404</body></html>"},
      {"", 0, UpdateOutcome::Failed, ""},
      {"1.4.5.0", -1, UpdateOutcome::Failed, ""},
      {"0.0", 3, UpdateOutcome::Failed, "0.0"},
      {std::string(30, '9'), 30, UpdateOutcome::Newer, std::string(30, '9')},
      {"1.4.5.0junk", 7, UpdateOutcome::Newer, "1.4.5.0"},  // only the bytes read count
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reply);
    // Starts with old text to show that Update_Decide sets the line on failure too, to "" when
    // nothing usable was read.
    std::string line = "stale";
    EXPECT_EQ(Update_Decide(c.reply, c.count, line), c.outcome);
    EXPECT_EQ(line, c.line);
  }
}

struct UpdateCheckBoxes : ::testing::Test {
  void SetUp() override {
    std::lock_guard<Mutex> lock(Settings.SettingsMutex);
    Settings.UpdateHost = "updates.example.org";
  }
  void TearDown() override { UpdateEnv = UpdateEnvRec{}; }
  void Serve(int64_t count, const std::string& body) {
    // The count and body are captured by value, because the hook runs after Serve has returned.
    UpdateEnv.HttpGet = [this, count, body](const std::string& url, std::string& out, int max) {
      urls.push_back(url);
      EXPECT_EQ(max, 65536);
      out = body;
      return count;
    };
  }
  std::vector<std::string> urls;
  int opened = 0;
};

TEST_F(UpdateCheckBoxes, EachOutcomeInBothModes) {
  UpdateEnv.OpenSite = [this] { ++opened; };
  const std::string title = "Vorlik 1.4.4 x64 проверка обновления";
  const std::string failed = "Не удалось получить информацию об текущей версии";
  // Silent mode suppresses only the box for a current version. A newer version and a failure are
  // shown in both modes.
  const struct {
    int64_t count;
    std::string body;
    uint8_t silent;
    std::vector<std::string> boxes;
  } cases[] = {
      {9, "1.4.5.0\r\n", 0, {"Доступна новая версия программы - Vorlik 1.4.5.0\nПерейти на сайт для ее загрузки?"}},
      {9, "1.4.5.0\r\n", 1, {"Доступна новая версия программы - Vorlik 1.4.5.0\nПерейти на сайт для ее загрузки?"}},
      {7, "1.4.4.0", 0, {"Вы используете текущую версию программы."}},
      {7, "1.4.4.0", 1, {}},
      {6, "<html>", 0, {failed}},
      {6, "<html>", 1, {failed}},
      {0, "", 0, {failed}},
      {0, "", 1, {failed}},
      {-1, "", 1, {failed}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body + "/" + std::to_string(c.silent));
    Serve(c.count, c.body);
    vktest::MessageBoxes boxes;
    // The answer Yes makes a newer version open the site, so opened must be 1 for those cases and
    // 0 for the others.
    boxes.answer = plat::MBR_Yes;
    opened = 0;
    EXPECT_EQ(Update_Check(c.silent), 0);
    std::vector<std::string> texts;
    for (const auto& b : boxes.shown) {
      EXPECT_EQ(b.title, title);
      texts.push_back(b.text);
    }
    EXPECT_EQ(texts, c.boxes);
    const bool newer = c.body.rfind("1.4.5", 0) == 0;
    EXPECT_EQ(opened, newer ? 1 : 0);
    if (!boxes.shown.empty()) {
      EXPECT_EQ(boxes.shown[0].flags, newer ? (plat::MB_YesNo | plat::MB_IconQuestion)
                                            : c.body == "1.4.4.0" ? plat::MB_IconInfo : plat::MB_IconError);
    }
  }
  EXPECT_EQ(urls.back(), "http://updates.example.org/updinfo/CurrentVersion_Win_x86.txt");

  // No: the site stays closed.
  Serve(7, "1.4.6.0");
  vktest::MessageBoxes boxes;
  opened = 0;
  Update_Check(0);
  EXPECT_EQ(opened, 0);
  // An empty update host switches the check off: nothing is fetched.
  {
    std::lock_guard<Mutex> lock(Settings.SettingsMutex);
    Settings.UpdateHost.clear();
  }
  urls.clear();
  Update_Check(1);
  EXPECT_TRUE(urls.empty());
  ASSERT_EQ(boxes.shown.size(), 2u);
  EXPECT_EQ(boxes.shown[1].text, failed);
}

}  // namespace
