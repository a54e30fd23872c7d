/*
 * Checks the balloon queue of the tray icon, the texts of the status bar and tray tooltip, and the
 * trackers that tell when an icon or tip needs an update. The queue hands out one balloon from
 * Tick() and then holds the rest until the shell reports an end, too many ticks pass, or the icon
 * is added again. Its state is visible through two atomics shared with the fixture, which the
 * tests read after each event. The text functions are checked against tables of inputs and exact
 * strings.
 */
#include "gui/model/StatusTray.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

namespace {
using namespace vk;

// The queue driven as the tray refresh and the shell drive it: Tick() once
// a second, OnShown / OnEnded for the shell's balloon events.
class Balloons : public ::testing::Test {
 protected:
  std::atomic<uint8_t> shown_{0}, pending_{0};
  // The queue works on the fixture's own flags, so they are declared first and outlive it.
  BalloonQueue q_{shown_, pending_};

  // Numbering restarts at 0 on each call, so a text tells the place within the latest fill.
  void Fill(int n) {
    for (int i = 0; i < n; ++i) q_.Queue("Заголовок", "balloon " + std::to_string(i), 3, true);
  }
};

TEST_F(Balloons, TwentyOneWaitTheNextIsDropped) {
  // One more than fits: "balloon 21" is refused and the older ones keep their places.
  Fill(22);
  EXPECT_EQ(q_.Size(), kBalloonQueueMax);
  q_.Queue("t", "", 1, true);  // an empty text is never queued
  // The last argument says whether balloons are enabled; with false nothing is queued.
  q_.Queue("t", "off", 1, false);
  EXPECT_EQ(q_.Size(), 21u);
  // The oldest entry leaves the queue as it is handed out, which frees its place.
  std::optional<BalloonRec> b = q_.Tick();
  ASSERT_TRUE(b);
  EXPECT_EQ(b->Text, "balloon 0");
  EXPECT_EQ(b->Title, "Заголовок");
  EXPECT_EQ(b->IconType, 3);
  q_.Queue("t", "again", 2, true);
  EXPECT_EQ(q_.Size(), 21u) << "one shown, one place free again";
}

TEST_F(Balloons, OnePerIdleSecondFollowingTheShell) {
  Fill(3);
  ASSERT_TRUE(q_.Tick());
  EXPECT_EQ(pending_.load(), 1);
  EXPECT_FALSE(q_.Tick()) << "pending: nothing new";
  q_.OnShown();
  EXPECT_FALSE(q_.Tick());
  EXPECT_EQ(pending_.load(), 0) << "shown clears pending";
  q_.OnEnded();  // hidden, timed out or clicked
  std::optional<BalloonRec> b = q_.Tick();
  ASSERT_TRUE(b);
  EXPECT_EQ(b->Text, "balloon 1");
  // An end without a shown report before it also releases the queue.
  q_.OnEnded();
  b = q_.Tick();
  ASSERT_TRUE(b);
  EXPECT_EQ(b->Text, "balloon 2");
  q_.OnEnded();
  EXPECT_FALSE(q_.Tick()) << "empty queue";
  EXPECT_EQ(pending_.load(), 0);
}

TEST_F(Balloons, GivenUpAfterSixtyOneTicks) {
  // Whether the shell never answers or reports the balloon shown and never
  // hidden, the next one comes 61 ticks after the first was handed over.
  for (bool shown : {false, true}) {
    SCOPED_TRACE(shown ? "shown, never hidden" : "no answer");
    Fill(2);
    ASSERT_TRUE(q_.Tick());
    if (shown) q_.OnShown();
    // All 61 ticks must come back empty. Both flags are 0 after them, and the following tick hands
    // out the second balloon.
    for (int tick = 1; tick <= 61; ++tick) ASSERT_FALSE(q_.Tick()) << tick;
    EXPECT_EQ(shown_.load(), 0);
    EXPECT_EQ(pending_.load(), 0);
    std::optional<BalloonRec> b = q_.Tick();
    ASSERT_TRUE(b);
    EXPECT_EQ(b->Text, "balloon 1");
    q_.OnEnded();
    // Both rounds share one queue, so the second must not start with a balloon still pending.
    q_.Tick();  // back to idle with an empty queue
  }
}

TEST_F(Balloons, SettingChangeAndLostIconForgetTheBalloon) {
  Fill(5);
  ASSERT_TRUE(q_.Tick());
  q_.OnShown();
  q_.OnSettingChanged();  // "BalloonTray" switched
  // Four balloons were still waiting; a change of the setting drops them too, not just the one on
  // show.
  EXPECT_EQ(q_.Size(), 0u);
  EXPECT_EQ(shown_.load(), 0);
  EXPECT_EQ(pending_.load(), 0);
  EXPECT_FALSE(q_.Tick());
  Fill(2);
  ASSERT_TRUE(q_.Tick());
  // Unlike a setting change, this keeps the waiting entries: only the balloon in progress is
  // forgotten, so the second one can follow without the 61 tick wait.
  q_.OnIconAdded();  // the shell restarted
  EXPECT_EQ(pending_.load(), 0);
  EXPECT_EQ(q_.Ticks(), 0);
  ASSERT_TRUE(q_.Tick()) << "the next one goes out at once";
}

TEST_F(Balloons, ManyThreadsQueue) {
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([this] {
      for (int i = 0; i < 100; ++i) q_.Queue("t", "x", 1, true);
    });
  for (auto& t : threads) t.join();
  // Nothing takes entries out meanwhile, so 800 attempts must leave exactly the maximum, with no
  // overshoot from threads that saw the last free place together.
  EXPECT_EQ(q_.Size(), 21u);
}

TEST(StatusBar, Texts) {
  struct {
    // Tenths of a percent: 455 is 45.5 %, and a zero decimal is left out, so 450 is "45 %".
    uint16_t rate;
    const char* text;
  } loads[] = {{0, "0 %"}, {450, "45 %"}, {455, "45.5 %"}, {1000, "100 %"}, {5, "0.5 %"}};
  for (const auto& c : loads) EXPECT_EQ(StatusBar_LoadText(c.rate), c.text);

  struct {
    bool down;
    int32_t speed;
    int64_t total;
    // In bytes per second. The limit is named only from 1024 up: 1023 adds nothing, 1024 adds 1
    // КБ/c.
    int32_t limit;
    const char* text;
  } speeds[] = {
      {true, 0, 0, 0, "Вх. скорость: 0 Б/c  Всего: 0 Б"},
      {true, 2048, 1048576, 1023, "Вх. скорость: 2 КБ/c  Всего: 1 МБ"},
      {true, 1536, 5000, 1024, "Вх. скорость: 1.5 КБ/c  Всего: 4.9 КБ  (Огр. 1 КБ/c )"},
      {false, 999, 999, 102400, "Исх. скорость: 999 Б/c  Всего: 999 Б  (Огр. 100 КБ/c )"},
  };
  // Units step by 1024 with at most one decimal here: 5000 / 1024 = 4.88 becomes 4.9.
  for (const auto& c : speeds) EXPECT_EQ(StatusBar_SpeedText(c.down, c.speed, c.total, c.limit), c.text);
  EXPECT_EQ(Tray_TooltipText(0, 1536), "Vorlik 1.4.4 x64\nВходящая скорость: 0 Б/c;  исходящая: 1.5 КБ/c");
}

TEST(StatusBar, PortIcon) {
  struct {
    uint8_t status;
    int image;
    const char* tip;
    const char* title;
    int icon;
  } cases[] = {
      {1, 40, "Нет входящих соединений, \nпроверьте настройки сети.", "Порт: 6881.", 2},
      {2, 18, "Есть входящие соединения.", "ОК.", 1},
      {3, 36, "Ошибка при запуске сервера. \nВозможно занят порт 6881.", "Ошибка запуска сервера.", 3},
      {0, 37, "", "", 0},
      {9, 37, "", "", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    // A status of 9 gets the same image and empty texts as 0. The port number appears in the title
    // for status 1 and in the tip for status 3.
    const PortIconView v = StatusBar_PortIcon(c.status, 6881);
    EXPECT_EQ(v.Image, c.image);
    EXPECT_EQ(v.Tip, c.tip);
    EXPECT_EQ(v.Title, c.title);
    EXPECT_EQ(v.TitleIcon, c.icon);
  }
  PortIconTracker t;
  EXPECT_FALSE(t.Update(0, 1)) << "a state that stays 0 never touches the icon";
  EXPECT_FALSE(t.RefreshUnderCursor());
  ASSERT_TRUE(t.Update(1, 1));
  EXPECT_FALSE(t.Update(1, 1));
  // True while the last state is not 0, even though the repeated update just before reported no
  // change.
  EXPECT_TRUE(t.RefreshUnderCursor());
  ASSERT_TRUE(t.Update(2, 1));
  // Going back to 0 from another state does count as a change, unlike starting at 0.
  ASSERT_TRUE(t.Update(0, 1));
  EXPECT_FALSE(t.RefreshUnderCursor());

  TrayTipTracker tip;
  EXPECT_TRUE(tip.Changed("a"));
  EXPECT_FALSE(tip.Changed("a"));
  // Without this the unchanged text would be held back and the new icon would stay without its
  // tip.
  tip.Forget();  // the icon was added again
  EXPECT_TRUE(tip.Changed("a"));
}

}  // namespace
