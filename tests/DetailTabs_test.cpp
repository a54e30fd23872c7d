// The trackers, peers, files and pieces pages: their copies of the torrent
// and the rows and texts they ask of their lists.
#include <gtest/gtest.h>

#include <list>
#include <string>
#include <vector>

#include "gui/model/FilesTab.h"
#include "gui/model/PeersTab.h"
#include "gui/model/PiecesTab.h"
#include "gui/model/TrackersTab.h"

namespace {
using namespace vk;

// Marks a cell that is not to be written as "<keep>", so the tests can tell a text left alone from
// one overwritten with an empty string.
std::vector<std::string> Texts(const ListRowUpdate& r) {
  std::vector<std::string> out;
  for (const ListCell& c : r.Cells) out.push_back(c.Write ? c.Text : "<keep>");
  return out;
}

// --- trackers -------------------------------------------------------------------

TorrentRec WithTiers() {
  // A downloading torrent with three tiers: a working one, one without URLs, and one whose URL
  // index and status need care. The tests change single fields of it and take a new snapshot.
  TorrentRec t;
  t.State = kStateDownloading;
  t.Stats.PexSeeds = 3;
  t.Stats.PexPeers = 4;
  TierRec a;
  a.Urls = {"http://127.0.0.1:6969/announce"};
  a.Countdown = 1795;
  a.Seeders = 2;
  a.Leechers = 1;
  TierRec empty;  // no URL: no row
  TierRec b;
  b.Urls = {"udp://a.example:80", "udp://b.example:80"};
  b.UrlIndex = 5;  // beyond its URLs
  b.Status = "Хост не найден!";
  b.Countdown = 0;
  t.Swarm.Tiers = {a, empty, b};
  return t;
}

TEST(TrackersTab, SourcesAndTiers) {
  TorrentRec t = WithTiers();
  TrackersSnapshotRec s;
  // The rows are built from the snapshot, not from the torrent, so every change to t below needs a
  // new snapshot before it shows. The last argument is the peer exchange setting.
  OutGui_SnapshotTrackers(&s, t, 1);
  ASSERT_EQ(s.Rows.size(), 2u);
  EXPECT_EQ(s.Rows[1].Url, "udp://a.example:80");
  // The snapshot also writes to the torrent: index 5 with only two URLs goes back to 0, which is
  // why the row shows the first URL.
  EXPECT_EQ(std::next(t.Swarm.Tiers.begin(), 2)->UrlIndex, 0) << "reset in the torrent";
  ListUpdate u = TrackersTab_Update(&s, 0, 1);
  // Two fixed rows for the sources, DHT and peer exchange, come before the two tracker rows.
  EXPECT_EQ(u.RowCount, 4);
  ASSERT_EQ(u.Rows.size(), 4u);
  EXPECT_EQ(Texts(u.Rows[0]), (std::vector<std::string>{"DHT", "Отключено", "<keep>", "", ""}));
  EXPECT_EQ(Texts(u.Rows[1]), (std::vector<std::string>{"Обмен пирами", "Работает", "<keep>", "3", "4"}));
  // 1795 seconds are 29 * 60 + 55.
  EXPECT_EQ(Texts(u.Rows[2]),
            (std::vector<std::string>{"http://127.0.0.1:6969/announce", "Работает", "29 мин. 55 сек.", "2", "1"}));
  // A countdown of 0 while downloading: updating, no status.
  EXPECT_EQ(Texts(u.Rows[3]), (std::vector<std::string>{"udp://a.example:80", "", "Обновление....", "0", "0"}));

  // Private: both forbidden.
  t.Meta.Private = 1;
  OutGui_SnapshotTrackers(&s, t, 1);
  u = TrackersTab_Update(&s, 0, 1);
  EXPECT_EQ(u.Rows[0].Cells[1].Text, "Запрещено");
  EXPECT_EQ(u.Rows[1].Cells[1].Text, "Запрещено");
  // The statistics still hold 3 seeds; a forbidden source hides them.
  EXPECT_EQ(u.Rows[1].Cells[3].Text, "");
  // Peer exchange off in the settings, or queued: off.
  t.Meta.Private = 0;
  // Each pair has one reason only: first the setting is off and nothing is queued, then the
  // setting is on and the torrent is queued.
  for (auto [pex, flags] : {std::pair<uint8_t, uint8_t>{0, 0}, {1, kFlagQueued}}) {
    t.Flags = flags;
    OutGui_SnapshotTrackers(&s, t, pex);
    EXPECT_EQ(s.PexStatus, 1);
    EXPECT_EQ(s.DhtStatus, 1);
  }
  // Stopped: both off, each tracker row shows only its URL.
  t.Flags = 0;
  t.State = kStateStopped;
  OutGui_SnapshotTrackers(&s, t, 1);
  u = TrackersTab_Update(&s, 0, 1);
  EXPECT_EQ(u.Rows[0].Cells[1].Text, "Отключено");
  EXPECT_EQ(u.Rows[1].Cells[1].Text, "Отключено");
  EXPECT_EQ(Texts(u.Rows[2]), (std::vector<std::string>{"http://127.0.0.1:6969/announce", "", "", "", ""}));
  // Paused with a countdown of 0: neither status nor time.
  t.State = kStatePaused;
  OutGui_SnapshotTrackers(&s, t, 1);
  EXPECT_EQ(Texts(TrackersTab_Update(&s, 0, 1).Rows[3]),
            (std::vector<std::string>{"udp://a.example:80", "", "", "", ""}));
  // An error text shows with the counts while the countdown runs.
  std::next(t.Swarm.Tiers.begin(), 2)->Countdown = 61;
  // The countdown is now 61 seconds, shown as 1 minute 1 second, and the status text held back at
  // countdown 0 appears.
  t.State = kStateSeeding;
  OutGui_SnapshotTrackers(&s, t, 1);
  EXPECT_EQ(Texts(TrackersTab_Update(&s, 0, 1).Rows[3]),
            (std::vector<std::string>{"udp://a.example:80", "Хост не найден!", "1 мин. 1 сек.", "0", "0"}));
  // No torrent: no rows.
  EXPECT_EQ(TrackersTab_Update(&s, -1, 1).RowCount, 0);
  // The snapshot still has its rows, so the 0 comes from the arguments alone. Here the row is
  // valid and only the last argument is 0; the next call has no snapshot to read at all.
  EXPECT_EQ(TrackersTab_Update(&s, 0, 0).RowCount, 0);
  EXPECT_EQ(TrackersTab_Update(nullptr, 0, 1).RowCount, 0);
}

// --- peers -----------------------------------------------------------------------

TEST(PeersTab, RowsAndLookUps) {
  TorrentRec t;
  // The look-up requests carry this hash as their torrent key.
  t.Meta.InfoHashHex = std::string(40, 'a');
  PeerRowRec resolved;
  resolved.HostName = "peer.example.ru";
  resolved.CountryName = "Россия";
  resolved.FlagSlot = 14;
  resolved.IpText = "10.0.0.1";
  // The first number of the address sits in the lowest byte: 10 is 0x0A at the right, the final 1
  // is at the left.
  resolved.Ip = 0x0100000A;
  resolved.ClientText = "libTorrent (Rasterbar) 2.0.8.0";
  resolved.FlagsText = "DUIXEPLAHKNORS";  // 14 letters: 10 shown
  resolved.RequestsText = "123456789012345678";
  resolved.ProgressPermille = 452;
  resolved.Port = 0;
  resolved.DownRate = 2048;
  resolved.UpRate = 0;
  resolved.TotalUp = 1048576;
  resolved.TotalDown = 5;
  resolved.PeerDownRate = 0;
  // The copy keeps the country and flag slot 14 and loses only its host name. A missing image in
  // its row can therefore come only from the missing name.
  PeerRowRec fresh = resolved;
  fresh.HostName.clear();
  fresh.IpText = "10.0.0.2";
  fresh.Port = 51413;
  fresh.PeerDownRate = 1536;
  t.Swarm.PeerRows = {resolved, fresh};

  std::vector<PeerSnapshotRowRec> s;
  std::vector<PeerInfoRequestRec> asks;
  // With host names on, a peer that has none yet adds a request to asks; the resolved one adds
  // nothing.
  OutGui_SnapshotPeers(s, t, 1, asks);
  ASSERT_EQ(s.size(), 2u);
  ASSERT_EQ(asks.size(), 1u);
  EXPECT_EQ(asks[0].IpText, "10.0.0.2");
  EXPECT_EQ(asks[0].TorrentKey, t.Meta.InfoHashHex);
  EXPECT_EQ(asks[0].Taken, 0);
  ListUpdate u = PeersTab_Update(&s, 0, 1);
  ASSERT_EQ(u.Rows.size(), 2u);
  // Letters are cut to 10 and requests to 16 characters, and 452 permille reads 45.2. Zeros differ
  // by column: an upload rate of 0 is written out, a peer download rate of 0 is left empty, and
  // port 0 becomes a dash.
  EXPECT_EQ(Texts(u.Rows[0]),
            (std::vector<std::string>{"peer.example.ru", "Россия", "libTorrent (Rasterbar) 2.0.8.0", "DUIXEPLAHK",
                                      "1234567890123456", "45.2", "2 КБ/с", "0 Б/с", "1 МБ", "5 Б", "", "—"}));
  EXPECT_EQ(u.Rows[0].Image, 14);
  EXPECT_TRUE(u.Rows[0].SetItemData);
  EXPECT_EQ(u.Rows[0].ItemData, 0x0100000A);
  EXPECT_EQ(u.Rows[1].Cells[0].Text, "10.0.0.2");
  EXPECT_EQ(u.Rows[1].Image, -1) << "no flag before the look-up";
  // 1536 / 1024 = 1.5.
  EXPECT_EQ(u.Rows[1].Cells[10].Text, "1.5 КБ/с");
  EXPECT_EQ(u.Rows[1].Cells[11].Text, "51413");
  // Each page's update carries its own number: 2 here, 3 for files, 4 for pieces.
  EXPECT_EQ(u.OnlyWhileTab, 2);

  // Queued once: while the request waits, later refreshes add none.
  std::list<PeerInfoRequestRec> queue;
  // The result is the number of requests added. A request is a repeat when both address and
  // torrent key match one in the queue.
  EXPECT_EQ(PeersTab_QueueRequests(queue, asks), 1u);
  EXPECT_EQ(PeersTab_QueueRequests(queue, asks), 0u);
  // A taken request stays in the queue, and that is what keeps the next refresh from asking again.
  queue.front().Taken = 1;
  EXPECT_EQ(PeersTab_QueueRequests(queue, asks), 0u) << "taken but not done yet";
  std::vector<PeerInfoRequestRec> other = asks;
  other[0].TorrentKey = std::string(40, 'b');
  EXPECT_EQ(PeersTab_QueueRequests(queue, other), 1u) << "the same address of another torrent";

  // Host names off: addresses, no images, no requests.
  asks.clear();
  // The list was emptied first, so its staying empty proves that this snapshot asked for nothing.
  OutGui_SnapshotPeers(s, t, 0, asks);
  EXPECT_TRUE(asks.empty());
  u = PeersTab_Update(&s, 0, 1);
  // The record still has its host name; the setting alone decides that the address is shown. The
  // country does not depend on it.
  EXPECT_EQ(u.Rows[0].Cells[0].Text, "10.0.0.1");
  EXPECT_EQ(u.Rows[0].Image, -1);
  EXPECT_EQ(u.Rows[0].Cells[1].Text, "Россия");
  EXPECT_EQ(PeersTab_Update(&s, -1, 1).RowCount, 0);
  // The length counts characters, not bytes: three Cyrillic letters take six bytes in UTF-8, and a
  // cut at byte 3 would split one.
  EXPECT_EQ(Text_Head("Привет", 3), "При");
  EXPECT_EQ(Text_Head("ab", 10), "ab");
}

// --- files -----------------------------------------------------------------------

TEST(FilesTab, PieceBlocks) {
  // 40 pieces, present: 3, 4, 5, 9, 10, 16 to 23, 39.
  std::vector<uint8_t> have = {0x38, 0x06, 0xFF, 0, 0x80, 0xFF};  // the last is spare
  // Five bytes make 40 pieces, lowest bit first: 0x38 in byte 0 gives pieces 3 to 5, 0x80 in byte
  // 4 gives 32 + 7 = 39.
  const int64_t bytes = 5;
  // One block serves all the cases, so each build has to size and fill it anew; bits left from a
  // longer file would show up in the next case.
  FilePiecesBlock b;
  struct {
    int32_t first, last;
    int32_t count, present;
    std::vector<int> bits;  // the bits 0 .. count - 1 that are set
  } cases[] = {
      {3, 5, 3, 3, {0, 1, 2}},                    // pieces 3, 4 and 5
      {7, 7, 1, 0, {}},                           // inside one piece
      {9, 9, 1, 1, {0}},
      {8, 23, 16, 10, {1, 2, 8, 9, 10, 11, 12, 13, 14, 15}},  // aligned: copied as they are
      {5, 20, 16, 8, {0, 4, 5, 11, 12, 13, 14, 15}},          // shifted by 5
      {33, 39, 7, 1, {6}},                        // reaches the last byte
      {39, 39, 1, 1, {0}},
      {6, 5, 1, 0, {}},                           // last before first: one piece
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.first << ".." << c.last);
    // Bit j of the block stands for piece first + j. For 5 to 20, bit 0 is piece 5 and bit 11 is
    // piece 16.
    const int32_t present = OutGui_BuildFilePieceMap(have, bytes, b, c.first, c.last);
    EXPECT_EQ(b.Count, c.count);
    // There is always room beyond the bits in use: 16 pieces need 2 bytes and get 6, and 7 pieces
    // get 4.
    EXPECT_EQ(b.Bits.size(), static_cast<size_t>(c.count / 8 + 4));
    EXPECT_EQ(present, c.present);
    std::vector<int> set;
    // Looks only at the bits that Count covers and says nothing about the spare ones.
    for (int j = 0; j < c.count; ++j)
      if (b.Bits[static_cast<size_t>(j / 8)] >> (j % 8) & 1) set.push_back(j);
    EXPECT_EQ(set, c.bits);
  }
  // Never past the bits given: a file claimed beyond the torrent, a
  // negative first piece, a huge span, no bytes at all.
  EXPECT_EQ(OutGui_BuildFilePieceMap(have, bytes, b, 37, 100000), 1) << "the spare byte holds no piece";
  // The span asked for is 99964 pieces; the count is held to the 5 * 8 = 40 that the torrent has.
  EXPECT_EQ(b.Count, 40);
  // From -9 to 2 is 12 places. The nine below zero keep their place in the block but count as
  // absent, and pieces 0 to 2 are not there either.
  EXPECT_EQ(OutGui_BuildFilePieceMap(have, bytes, b, -9, 2), 0);
  EXPECT_EQ(b.Count, 12);
  // All 14 present pieces lie between 1 and 39, so the huge end adds nothing.
  EXPECT_EQ(OutGui_BuildFilePieceMap(have, bytes, b, 1, INT32_MAX), 14);
  EXPECT_EQ(b.Count, 40);
  // Last is before first, which means one piece. The plain 32-bit difference of these two would
  // overflow.
  EXPECT_EQ(OutGui_BuildFilePieceMap(have, bytes, b, INT32_MAX, INT32_MIN), 0);
  EXPECT_EQ(b.Count, 1);
  // Starts from an empty block, so a count of 0 afterwards shows that the call left it alone.
  b = {};
  EXPECT_EQ(OutGui_BuildFilePieceMap(have, 0, b, 0, 3), 0);
  EXPECT_EQ(b.Count, 0) << "no bytes: nothing done";
  std::vector<uint8_t> tiny = {0xFF};  // one byte given, called as if there were 4
  // The size of the vector limits the reading as well as the byte count given: pieces 3 to 7 are
  // found and nothing after them is touched.
  EXPECT_EQ(OutGui_BuildFilePieceMap(tiny, 4, b, 3, 30), 5);
}

TEST(FilesTab, TextsAndExtensions) {
  struct {
    int64_t length, done;
    const char* percent;
  } percents[] = {{0, 0, "100.0"}, {0, -1, "100.0"}, {100, -1, "0.0"}, {100, 0, "0.0"},
                  {100, 50, "50.0"}, {3, 1, "33.3"},   {100, 250, "250.0"}};
  // An empty file is complete whatever its done count. A negative done count reads as 0, and one
  // above the length is not capped.
  for (const auto& p : percents) EXPECT_EQ(FilesTab_PercentText(p.length, p.done), p.percent) << p.length << "/" << p.done;
  FileRec f;
  f.Path = "dir\\Movie.MKV";
  f.Length = 2048;
  f.DoneBytes = -1;
  f.Priority = 3;
  // The -1 done bytes show as 0, and "2 (5)" is present pieces with the file's total in brackets.
  const std::vector<ListCell> cells = FilesTab_Cells(f, 4, 2, 5);
  std::vector<std::string> texts;
  for (const ListCell& c : cells) texts.push_back(c.Write ? c.Text : "<keep>");
  EXPECT_EQ(texts, (std::vector<std::string>{"dir\\Movie.MKV", "5", "2 КБ", "0 Б", "0.0", "2 (5)", "<keep>",
                                             "Пропуск файла"}));
  const char* prio[] = {"Низкий", "Нормальный", "Высокий", "Пропуск файла", ""};
  // Codes 0 to 3 have names; 4, the first beyond them, gives an empty text.
  for (uint8_t p = 0; p < 5; ++p) EXPECT_EQ(FilesTab_PriorityText(p), prio[p]);

  // Only the part after the last "\" is searched, so a dot in a folder name does not count. The
  // letter case stays as written.
  EXPECT_EQ(FilesTab_Extension("a\\b.c\\Movie.MKV"), "MKV");
  EXPECT_EQ(FilesTab_Extension("clip.mkv"), "mkv");
  EXPECT_EQ(FilesTab_Extension("dir.d\\README"), "");
  EXPECT_EQ(FilesTab_Extension("noext"), "");
  EXPECT_EQ(FilesTab_Extension("trailing."), "");
  EXPECT_TRUE(FileIcon_ExtensionUsable("mkv"));
  // Exactly 16 characters, the longest accepted.
  EXPECT_TRUE(FileIcon_ExtensionUsable("ABCDEFGHIJ123456"));
  EXPECT_FALSE(FileIcon_ExtensionUsable("ABCDEFGHIJ1234567")) << "17 characters";
  EXPECT_FALSE(FileIcon_ExtensionUsable(""));
  EXPECT_FALSE(FileIcon_ExtensionUsable("tar gz"));
  EXPECT_FALSE(FileIcon_ExtensionUsable("exe:stream"));
  EXPECT_FALSE(FileIcon_ExtensionUsable("тхт"));

  // Room for two entries. A third is refused and nothing is pushed out for it, so a caller has to
  // cope with Add returning false.
  ExtIconCache cache(2);
  EXPECT_EQ(cache.Find("mkv"), -1);
  EXPECT_TRUE(cache.Add("mkv", 7));
  EXPECT_EQ(cache.Find("mkv"), 7);
  EXPECT_TRUE(cache.Add("txt", 8));
  EXPECT_FALSE(cache.Add("avi", 9)) << "capped";
  EXPECT_EQ(cache.Size(), 2u);
  EXPECT_TRUE(cache.Full());
}

TEST(FilesTab, OnlyChangedRowsAreSent) {
  PieceMapRec map;
  // The low four bits are pieces 0 to 3. The first file spans 0 to 1 and has 2 of them; the second
  // spans 1 to 5 and has 1, 2 and 3. Piece 1 is shared and counts for both.
  map.HaveBits = {0x0F, 0};
  map.Files.resize(3);  // two files and the spare
  map.Files[0].Path = "a.txt";
  map.Files[0].Length = 100;
  map.Files[0].LastPiece = 1;
  map.Files[1].Path = "b\\c.bin";
  map.Files[1].Length = 50;
  map.Files[1].FirstPiece = 1;
  map.Files[1].LastPiece = 5;
  map.Files[1].DoneBytes = 25;
  FilesTabModel model;
  std::vector<int32_t> present;
  std::vector<std::string> exts;
  // Comes before Update, which takes the present counts filled in here.
  model.BuildBlocks(map, present);
  EXPECT_EQ(present, (std::vector<int32_t>{2, 3}));
  ASSERT_EQ(model.Blocks.size(), 2u);
  EXPECT_EQ(model.Blocks[1].Count, 5);
  // Nothing has been sent yet, so both rows go out, and their extensions are collected along the
  // way.
  ListUpdate u = model.Update(map, present, 0, exts);
  EXPECT_EQ(u.RowCount, 2);
  ASSERT_EQ(u.Rows.size(), 2u);
  EXPECT_EQ(exts, (std::vector<std::string>{"txt", "bin"}));
  EXPECT_EQ(u.Rows[1].Cells[5].Text, "3 (5)");
  EXPECT_EQ(u.Rows[1].Cells[4].Text, "50.0");
  EXPECT_EQ(u.OnlyWhileTab, 3);
  // The model remembers what it last sent and compares against that.
  EXPECT_TRUE(model.Update(map, present, 0, exts).Rows.empty()) << "nothing changed";
  map.Files[1].DoneBytes = 50;
  u = model.Update(map, present, 0, exts);
  // Only the second file moved, from 25 to 50 of its 50 bytes, so the update holds that single row
  // under its own row number.
  ASSERT_EQ(u.Rows.size(), 1u);
  EXPECT_EQ(u.Rows[0].Row, 1);
  EXPECT_EQ(u.Rows[0].Cells[4].Text, "100.0");
  // Forgets what was sent, so the next update repeats both rows although the files are the same.
  // Without it, rows that never arrived would pass for unchanged.
  model.Invalidate();  // the writes were cut short
  EXPECT_EQ(model.Update(map, present, 0, exts).Rows.size(), 2u);
  EXPECT_EQ(model.Update(map, present, 1, exts).Rows.size(), 2u) << "another torrent row";
  // Fewer files: the surplus blocks go.
  map.Files.resize(2);
  // Two entries are now one file and the spare. The present counts have to be rebuilt along with
  // the blocks before the next Update.
  model.BuildBlocks(map, present);
  EXPECT_EQ(model.Blocks.size(), 1u);
  EXPECT_EQ(model.Update(map, present, 1, exts).RowCount, 1);
  model.Clear();
  EXPECT_TRUE(model.Blocks.empty());
}

// --- pieces ----------------------------------------------------------------------

TEST(PiecesTab, RowsAndBlocks) {
  PieceRowRec big;
  big.PieceIndex = 17;
  big.PieceSize = 4 * 1048576;
  big.BlockCount = 256;
  // 4 MiB in 256 blocks is 16 KiB a block, as is 65536 / 4 in the other row.
  big.BlockStates.assign(256, 2);
  big.Availability = 2;
  PieceRowRec part;
  part.PieceIndex = 3;
  part.PieceSize = 65536;
  part.BlockCount = 4;
  // Only state 2 counts in the fifth column: two of these four, hence the "2" in this row below.
  part.BlockStates = {2, 1, 0, 2};
  part.Availability = 1;
  std::list<PieceRowRec> rows = {big, part};
  PiecesTabModel model;
  // Blocks and rows are made separately from the same list, so both have to see the same list for
  // a row to match its block.
  model.BuildBlocks(rows);
  ASSERT_EQ(model.Blocks.size(), 2u);
  EXPECT_EQ(model.Blocks[0].Count, 256);
  EXPECT_EQ(model.Blocks[0].States.size() + 4, 260u) << "a 4 MiB piece's block holds 260 bytes";
  EXPECT_EQ(model.Blocks[1].States, (std::vector<uint8_t>{2, 1, 0, 2}));
  ListUpdate u = PiecesTab_Update(rows);
  EXPECT_FALSE(u.CompareFirst) << "written each refresh";
  EXPECT_EQ(u.OnlyWhileTab, 4);
  ASSERT_EQ(u.Rows.size(), 2u);
  EXPECT_EQ(Texts(u.Rows[0]), (std::vector<std::string>{"17", "4 МБ", "256", "<keep>", "256", "2"}));
  EXPECT_EQ(Texts(u.Rows[1]), (std::vector<std::string>{"3", "64 КБ", "4", "<keep>", "2", "1"}));
  rows.pop_front();
  // A block belongs to a position in the list, not to a piece index. With the big piece gone,
  // block 0 has to shrink from 256 states to the 4 of the other piece.
  model.BuildBlocks(rows);
  EXPECT_EQ(model.Blocks.size(), 1u);
  EXPECT_EQ(model.Blocks[0].Count, 4);
  EXPECT_EQ(PiecesTab_Update({}).RowCount, 0);
}

}  // namespace
