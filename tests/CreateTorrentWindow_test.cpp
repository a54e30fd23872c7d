/*
 * Checks how the inputs for a new torrent become a job, and how the worker that runs the job is
 * watched and stopped. The first tests pin the text rules on their own: tiers, piece sizes, output
 * names and shortened paths. CreateTorrent_FillJob then applies such rules to fill a
 * CreateTorrentJobRec, whose callback reports into a CreateProgress that is read separately. The
 * last two tests put the job on a real thread through CreateTorrentRun: Start, then either Abort,
 * or a wait for Ended followed by Collect. Loops that wait on the other thread carry deadlines, so
 * a missed signal ends as a failed check.
 */
#include "gui/model/CreateTorrent.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "core/TorrentFiles.h"
#include "platform/file.h"
#include "tests/TorrentFixture.h"
#include "tests/test_util.h"

namespace {
using namespace vk;

// Copies the tiers into nested vectors that gtest can compare and print. An empty tier would come
// out as an empty inner vector, so a stray break in the text fails the comparison instead of
// vanishing.
std::vector<std::vector<std::string>> TiersOf(const std::list<TierUrlsRec>& tiers) {
  std::vector<std::vector<std::string>> out;
  for (const TierUrlsRec& t : tiers) out.emplace_back(t.Urls.begin(), t.Urls.end());
  return out;
}

TEST(CreateTorrentModel, TrackerTextCutIntoTiers) {
  using Tiers = std::vector<std::vector<std::string>>;
  const struct {
    std::string text;
    Tiers tiers;
  } cases[] = {
      {"", {}},
      {"\r\n\r\n", {}},
      {"http://a/ann", {{"http://a/ann"}}},
      // consecutive lines share a tier, one blank line separates tiers
      {"http://a/ann\r\nudp://b:80\r\n\r\nhttp://c/ann", {{"http://a/ann", "udp://b:80"}, {"http://c/ann"}}},
      // several blank lines make one break; none before the first or after the last
      {"\r\n\r\nhttp://a\r\n\r\n\r\n\r\nhttp://b\r\n\r\n", {{"http://a"}, {"http://b"}}},
      // blanks around a line and tabs in it go
      {"  http://a/\tann\t  \r\n\t http://b  ", {{"http://a/ann", "http://b"}}},
      // repeats are kept as written
      {"http://a\r\nhttp://a", {{"http://a", "http://a"}}},
      // a bare CR counts as a line end
      {"http://a\rhttp://b", {{"http://a", "http://b"}}},
  };
  for (const auto& c : cases) {
    // Every case runs through the same check, so the input text has to be in the failure message
    // to tell them apart.
    SCOPED_TRACE(c.text);
    EXPECT_EQ(TiersOf(CreateTorrent_ParseTiers(c.text)), c.tiers);
  }
  // The URL list is flat: here a blank line is dropped and groups nothing, unlike in the tracker
  // text.
  EXPECT_EQ(CreateTorrent_ParseUrls("http://s/1\r\n\r\n  http://s/2\t\r\n"),
            (std::list<std::string>{"http://s/1", "http://s/2"}));
}

TEST(CreateTorrentModel, PieceSizesNamesAndPaths) {
  const auto items = CreateTorrent_PieceSizeItems();
  // One automatic item and 14 sizes that double from 16 KB: 16 KB times 2 to the 13th is 128 MB,
  // the last item.
  ASSERT_EQ(items.size(), 15u);
  EXPECT_STREQ(items[0], "Авто");
  EXPECT_STREQ(items[1], "16 КБ");
  EXPECT_STREQ(items[7], "1 МБ");
  EXPECT_STREQ(items[14], "128 МБ");
  EXPECT_EQ(CreateTorrent_PieceLengthOfItem(0), 0);
  // Item n from 1 to 14 means 16384 shifted left by n - 1, so item 5 is 16384 * 16 = 262144.
  EXPECT_EQ(CreateTorrent_PieceLengthOfItem(1), 16384);
  EXPECT_EQ(CreateTorrent_PieceLengthOfItem(5), 262144);
  EXPECT_EQ(CreateTorrent_PieceLengthOfItem(14), 134217728);
  // An index just past either end gives 0, the same value as the automatic item.
  EXPECT_EQ(CreateTorrent_PieceLengthOfItem(15), 0);
  EXPECT_EQ(CreateTorrent_PieceLengthOfItem(-1), 0);

  // Pattern 1 adds the extension only to a name that has none, so "a.txt" stays as it is; pattern
  // 2 adds nothing.
  const struct {
    std::string name;
    int pattern;
    std::string out;
  } names[] = {
      {"C:\\t\\новый", 1, "C:\\t\\новый.torrent"},
      {"C:\\t\\новый", 2, "C:\\t\\новый"},
      {"C:\\t\\a.torrent", 1, "C:\\t\\a.torrent"},
      {"C:\\t\\a.txt", 1, "C:\\t\\a.txt"},
      {"C:\\t.d\\a", 1, "C:\\t.d\\a.torrent"},  // a dot in a folder is no extension
  };
  for (const auto& n : names) EXPECT_EQ(CreateTorrent_OutputName(n.name, n.pattern), n.out) << n.name;

  // The first folder and the file name survive, and all folders between them collapse into "...".
  EXPECT_EQ(CreateTorrent_ShortPath("C:\\Users\\Петров\\Видео\\Отпуск 2012\\день первый.avi"),
            "C:\\Users\\...\\день первый.avi");
  const std::string forty = "C:\\a\\b\\" + std::string(33, 'x');  // 40 characters
  EXPECT_EQ(CreateTorrent_ShortPath(forty), forty);
  // One character over the limit: 41 is cut where 40 was left alone.
  EXPECT_EQ(CreateTorrent_ShortPath(forty + "y"), "C:\\a\\...\\" + std::string(33, 'x') + "y");
  // At 59 characters this is over the limit, but no folder lies between the first one and the file
  // name, so there is nothing to drop.
  const std::string two = "C:\\" + std::string(50, 'q') + "\\f.bin";  // only two "\"
  EXPECT_EQ(CreateTorrent_ShortPath(two), two);
}

TEST(CreateTorrentModel, ProgressKeepsTextAndWholePercents) {
  CreateProgress p;
  std::string file;
  // Starts at a value that is never reported, so reading 0 proves that Read wrote it.
  float percent = -1;
  p.Report("", 0);
  p.Read(file, percent);
  EXPECT_EQ(file, "");
  EXPECT_EQ(percent, 0);
  // The text and the percent are updated separately: 0.6 has the same whole part as the stored 0,
  // so only the text changes. Later 1.2 reaches a new whole percent and is stored with its
  // fraction.
  p.Report("C:\\Users\\Петров\\Видео\\Отпуск 2012\\день первый.avi", 0.6f);
  p.Read(file, percent);
  EXPECT_EQ(file, "C:\\Users\\...\\день первый.avi");
  EXPECT_EQ(percent, 0);  // still the same whole percent
  p.Report("C:\\Users\\Петров\\Видео\\Отпуск 2012\\день первый.avi", 1.2f);
  p.Read(file, percent);
  EXPECT_FLOAT_EQ(percent, 1.2f);
  p.Report("", 100);
  p.Read(file, percent);
  EXPECT_EQ(file, "");
  EXPECT_EQ(percent, 100);
  EXPECT_EQ(Window_OnCreateTorrentProgress("x", 5, nullptr), 0);  // no record: nothing
}

TEST(CreateTorrentModel, JobFromTheInputs) {
  vktest::MessageBoxes boxes;
  CreateProgress progress;
  CreateTorrentJobRec job;
  CreateTorrentInputs in;
  // Output is still empty, which is enough to refuse the job with a single warning.
  in.Source = "C:\\src";
  EXPECT_FALSE(CreateTorrent_FillJob(in, job, &progress));
  ASSERT_EQ(boxes.shown.size(), 1u);
  EXPECT_EQ(boxes.shown[0].title, "Vorlik 1.4.4 x64 - создание торрента.");
  EXPECT_EQ(boxes.shown[0].text, "Укажите путь к файлам.");
  EXPECT_EQ(boxes.shown[0].flags, plat::MB_IconWarning);

  in.Output = "C:\\out.torrent";
  in.IsFolder = 1;
  in.Trackers = "http://a\r\n\r\nhttp://b";
  in.WebSeeds = "http://seed/";
  in.Comment = "комментарий";
  in.PieceItem = 3;
  in.Private = 1;
  // Values left from an earlier run. FillJob has to reset both, or a reused job would start out
  // cancelled and failed.
  job.Cancel = 1;
  job.Error = 4;
  ASSERT_TRUE(CreateTorrent_FillJob(in, job, &progress));
  // Still the one box from the refusal above: a job that fills shows none.
  EXPECT_EQ(boxes.shown.size(), 1u);
  EXPECT_EQ(job.SourcePath, "C:\\src");
  EXPECT_EQ(job.TorrentPath, "C:\\out.torrent");
  EXPECT_EQ(job.IsFolder, 1);
  EXPECT_EQ(TiersOf(job.AnnounceList), (std::vector<std::vector<std::string>>{{"http://a"}, {"http://b"}}));
  EXPECT_EQ(job.UrlList, std::list<std::string>{"http://seed/"});
  EXPECT_EQ(job.Comment, "комментарий");
  EXPECT_EQ(job.CreatedBy, "Vorlik/1440");
  // Item 3 is 16384 * 4.
  EXPECT_EQ(job.PieceLength, 65536);
  EXPECT_EQ(job.Private, 1);
  EXPECT_EQ(job.Cancel.load(), 0);
  EXPECT_EQ(job.Error.load(), 0);
  // The job keeps only the address, so the progress record has to outlive the run.
  EXPECT_EQ(job.ProgressArg, &progress);
  EXPECT_EQ(job.ProgressCallback, &Window_OnCreateTorrentProgress);
  EXPECT_TRUE(job.Publisher.empty());
  EXPECT_TRUE(job.PublisherUrl.empty());
}

// The abort of a real run in the middle of hashing: the worker is asked,
// stops at its next piece, is joined, and the partial file goes.
TEST(CreateTorrentModel, AbortIsCooperativeAndRemovesTheOutput) {
  const std::string base = vktest::ScratchDir("ctw_abort");
  const std::string data = vktest::Join(base, "big.bin");
  // 8 MiB in pieces of 16384 bytes makes 512 pieces, so stopping near the tenth leaves nearly all
  // the work undone.
  ASSERT_TRUE(vktest::WriteFile(data, vktest::Pattern(8 * 1024 * 1024, 7)));
  CreateProgress progress;
  CreateTorrentRun run;
  CreateTorrentInputs in;
  in.Source = data;
  in.Output = vktest::Join(base, "big.torrent");
  in.PieceItem = 1;  // 16 KB: many pieces
  ASSERT_TRUE(CreateTorrent_FillJob(in, run.Job, &progress));
  std::atomic<int> pieces{0};
  std::atomic<bool> asked{false};
  // Holds the worker at its tenth piece until the abort has been asked for.
  run.Worker = [&](CreateTorrentJobRec& job) {
    // The callback below finds its data in the static context and ignores its argument.
    job.ProgressArg = nullptr;
    struct Ctx {
      std::atomic<int>* pieces;
      std::atomic<bool>* asked;
    };
    // A lambda that becomes a plain function pointer cannot capture, but it can use a static
    // local. The pointers are set again on each run, because they refer to locals of the test.
    static Ctx ctx;
    ctx = {&pieces, &asked};
    job.ProgressCallback = [](const std::string& text, float, void*) -> int {
      // Reports without a file name are not counted as pieces.
      if (text.empty()) return 0;
      if (++*ctx.pieces == 10) {
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (!*ctx.asked && std::chrono::steady_clock::now() < until) std::this_thread::yield();
      }
      return 0;
    };
    // Only the callback is swapped; the hashing and the reaction to the abort are those of the
    // real worker.
    TorrentFiles_CreateTorrentThread(job);
  };
  ASSERT_TRUE(run.Start());
  EXPECT_TRUE(run.Running());
  EXPECT_FALSE(run.Start());  // one worker at a time
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (pieces < 10 && std::chrono::steady_clock::now() < until) std::this_thread::yield();
  ASSERT_GE(pieces.load(), 10);
  EXPECT_TRUE(plat::Path_IsFile(run.Job.TorrentPath));  // being written
  int pumps = 0;
  // The worker is released from inside the function that Abort calls while it waits. That way the
  // abort is already under way when hashing could go on, and at least one call is certain, since
  // the worker cannot end before it.
  run.Abort([&] {
    asked = true;
    ++pumps;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  });
  EXPECT_GE(pumps, 1);
  EXPECT_FALSE(run.Running());
  EXPECT_EQ(run.Job.Done.load(), 0);
  // Ten pieces were counted when the worker was held; one more may be reported before it notices
  // the request.
  EXPECT_LE(pieces.load(), 11) << "hashing went on after the abort";
  EXPECT_FALSE(plat::Path_IsFile(run.Job.TorrentPath));

  // The same run object serves the next job.
  ASSERT_TRUE(CreateTorrent_FillJob(in, run.Job, &progress));
  // With no worker set, Start falls back on the real one, as the finished torrent below shows.
  run.Worker = nullptr;
  ASSERT_TRUE(run.Start());
  const auto done = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!run.Ended() && std::chrono::steady_clock::now() < done) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  // Collect comes after Ended and before the results are looked at.
  ASSERT_TRUE(run.Collect());
  EXPECT_EQ(run.Job.Done.load(), 1);
  EXPECT_EQ(run.Job.Error.load(), 0);
  TorrentMetaRec meta;
  ASSERT_EQ(TorrentFiles_LoadTorrentFile(run.Job.TorrentPath, meta), 1);
  EXPECT_EQ(meta.PieceLength, 16384);
  EXPECT_EQ(meta.TotalLength, 8 * 1024 * 1024);
  std::string file;
  float percent = 0;
  progress.Read(file, percent);
  // Reaching 100 here also shows that the second FillJob put back the callback and the argument
  // which the first worker had replaced.
  EXPECT_EQ(percent, 100);
}

// A worker that has not yet started when the abort comes clears the cancel
// byte as it starts; the abort still ends it.
TEST(CreateTorrentModel, AbortReachesAWorkerThatClearsTheByteLate) {
  CreateTorrentRun run;
  std::atomic<bool> started{false};
  run.Worker = [&](CreateTorrentJobRec& job) {
    // Long enough for Abort to set the byte first, so that the next line wipes out the request.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    job.Cancel = 0;  // as the real worker does at its start
    started = true;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (job.Cancel.load() != 1 && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
  };
  // Abort removes the file at this path, so it names one in a scratch folder that is never
  // written.
  run.Job.TorrentPath = vktest::Join(vktest::ScratchDir("ctw_late"), "none.torrent");
  ASSERT_TRUE(run.Start());
  const auto t0 = std::chrono::steady_clock::now();
  // Setting the byte once would not do, as the worker clears it afterwards; Abort has to set it
  // again while it waits.
  run.Abort([] { std::this_thread::sleep_for(std::chrono::milliseconds(5)); });
  EXPECT_TRUE(started.load());
  // Half the worker's own deadline of 20 seconds: had the request been lost, the worker would
  // leave only at that deadline and this check would fail.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(10));
  EXPECT_FALSE(run.Running());
}

}  // namespace
