/*
 * Writes piece files byte by byte through the fixture helpers, runs the piece file functions on
 * them, and checks the returned result, the state left in the PieceFileRec and the bytes on disk.
 * A file is a 34-byte header tied to one torrent's hash, followed by records of a 36-byte header
 * plus data. The first half covers opening, listing, reading and error reporting; the second
 * covers writing, deleting and mending. The open handle and State live in the shared rec and carry
 * over from call to call, so the table-driven tests that swap the file's contents close the handle
 * before each case.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>

#include "core/Torrent.h"
#include "tests/TorrentFixture.h"
#include "transfer/PieceFile.h"

namespace {
using namespace vk;
using vktest::StoredPart;

// Consecutive byte values from the seed, so Hash(1) is 1 to 20 and Hash(2) is 2 to 21: they differ
// in every byte, which is enough to stand for two torrents.
std::array<uint8_t, 20> Hash(uint8_t seed) {
  std::array<uint8_t, 20> h{};
  for (size_t k = 0; k < h.size(); ++k) h[k] = static_cast<uint8_t>(seed + k);
  return h;
}

struct PieceFileTest : ::testing::Test {
  std::string dir;
  PieceFileRec rec;
  // End is exclusive: 40 to 64 is 24 bytes. With their 36-byte headers the records take 60, 1036
  // and 46 bytes, so they start at offsets 34, 94 and 1130 and the file ends at 1176. The
  // corruption offsets further down rest on these sizes.
  const std::vector<StoredPart> parts = {
      {0, 40, 64, std::string(24, 'a')}, {3, 0, 1000, vktest::Pattern(1000, 7)}, {7, 10, 20, "0123456789"}};

  void SetUp() override {
    // The folder is named after the running test, so tests do not meet each other's files.
    dir = vktest::ScratchDir(std::string("piecefile_") + ::testing::UnitTest::GetInstance()->current_test_info()->name());
    rec.Path = dir + "\\T_piece.vkpm";
    // Must equal the hash that Good() writes into the header, or opening fails with
    // kPieceFileBadHeader.
    rec.InfoHash = Hash(1);
  }
  void Write(const std::string& bytes) { ASSERT_TRUE(vktest::WriteFile(rec.Path, bytes)); }
  std::string Good() { return vktest::PieceFileBytes(Hash(1), parts); }
};

TEST_F(PieceFileTest, ListsAndReadsEveryRecord) {
  std::string bytes = Good();
  EXPECT_EQ(vktest::PieceFileBytes(Hash(1), {}).size(), 34u);
  // 34 for the file header, 36 for the record header and 1000 of data.
  EXPECT_EQ(vktest::PieceFileBytes(Hash(1), {parts[1]}).size(), 1070u);
  Write(bytes);
  // The stale entry shows that listing replaces the caller's list instead of adding to it: three
  // entries are expected, not four.
  std::list<PieceFileEntryRec> list = {{9, 9, 9}};
  EXPECT_EQ(PieceFile_ListRecords(rec, list), 0);
  EXPECT_EQ(rec.State, 0);
  ASSERT_EQ(list.size(), 3u);
  auto it = list.begin();
  for (const auto& p : parts) {
    EXPECT_EQ(it->PieceIndex, p.piece);
    EXPECT_EQ(it->Begin, p.begin);
    EXPECT_EQ(it->End, p.end);
    ++it;
  }
  for (const auto& p : parts) {
    SCOPED_TRACE(p.piece);
    std::vector<uint8_t> data;
    ASSERT_TRUE(PieceFile_ReadRecord(rec, {p.piece, p.begin, p.end}, 0, data));
    EXPECT_EQ(std::string(data.begin(), data.end()), p.data);
  }
  std::vector<uint8_t> data;
  // The lookup needs the exact range. Piece 3 is stored as 0 to 1000, so asking for 0 to 999 finds
  // no record, although the bytes are there.
  EXPECT_FALSE(PieceFile_ReadRecord(rec, {3, 0, 999}, 0, data));
  EXPECT_EQ(rec.State, kPieceFileNoRecord);

  // The lookup leaves the file at the record's header.
  std::array<uint8_t, kPieceRecordHeaderSize> head{};
  ASSERT_EQ(PieceFile_FindRecord(*rec.File.get(), {7, 10, 20}, nullptr, &head), 0);
  // The piece index opens the record header with its low byte first, so piece 7 shows up in byte
  // 0.
  EXPECT_EQ(head[0], 7);
  uint8_t again[kPieceRecordHeaderSize];
  // Reads on without a seek. Getting the same header again proves that the file position is at the
  // record's start, not behind the header that the lookup itself had to read.
  ASSERT_EQ(rec.File.get()->read(again, kPieceRecordHeaderSize), kPieceRecordHeaderSize);
  EXPECT_EQ(std::memcmp(again, head.data(), kPieceRecordHeaderSize), 0);
}

TEST_F(PieceFileTest, FileStatesOnOpen) {
  std::vector<uint8_t> data;
  EXPECT_FALSE(PieceFile_ReadRecord(rec, {0, 40, 64}, 0, data));
  EXPECT_EQ(rec.State, kPieceFileMissing);

  ASSERT_TRUE(plat::Dir_Create(rec.Path));  // a folder of that name
  EXPECT_EQ(PieceFile_Open(rec), nullptr);
  EXPECT_EQ(rec.State, kPieceFileMissing);
  // The folder has to go before the cases below can write a file under the same name.
  plat::Dir_Remove(rec.Path);

  struct Case { const char* name; std::string bytes; uint8_t state; };
  std::string foreign = vktest::PieceFileBytes(Hash(2), parts);
  // One byte short of a full header (33) is refused, while exactly 34 bytes is a valid file with
  // no records.
  std::string magic = Good();
  magic[0] = 'V';
  const Case cases[] = {
      {"other torrent", foreign, kPieceFileBadHeader},
      {"bad magic", magic, kPieceFileBadHeader},
      {"short header", Good().substr(0, 33), kPieceFileBadHeader},
      {"header only", Good().substr(0, 34), kPieceFileOk},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A successful open keeps its handle in rec. Closing it makes the next open start from the
    // newly written file and check that header.
    rec.File.close();
    Write(c.bytes);
    plat::File* f = PieceFile_Open(rec);
    EXPECT_EQ(rec.State, c.state);
    EXPECT_EQ(f != nullptr, c.state == kPieceFileOk);
    EXPECT_EQ(rec.File.is_open(), c.state == kPieceFileOk);
  }
  // Relies on the last case above, which leaves a header-only file in place: an empty list with
  // result 0 is success, not an error.
  std::list<PieceFileEntryRec> list;
  EXPECT_EQ(PieceFile_ListRecords(rec, list), 0);
  EXPECT_TRUE(list.empty());
}

TEST_F(PieceFileTest, CorruptRecords) {
  std::string bad_head = Good();
  bad_head[34 + 36 + 24 + 1] ^= 1;  // piece index byte of the second record
  std::string bad_data = Good();
  bad_data[34 + 36 + 24 + 36 + 500] ^= 1;  // inside the second record's data
  StoredPart empty{5, 8, 8, ""};
  // The record has Begin equal to End (8 to 8), so the range itself is what gets it rejected as
  // corrupt.
  std::string bad_range = vktest::PieceFileBytes(Hash(1), {parts[0], empty, parts[2]});
  std::string cut = Good();
  // The last record starts at 1130 and needs 46 bytes, but only 41 remain.
  cut.resize(cut.size() - 5);  // the last record runs past the end

  struct Case {
    const char* name;
    std::string bytes;
    size_t listed;
    uint8_t list_result;
    uint8_t first, second, third;  // results of reading each part
  };
  // Records are found by walking from header to header. A bad header (5, corrupt) ends the walk,
  // so the third part cannot be reached either. Bad data fails only the read of its own record:
  // listing does not check data, and the walk still steps over it to the third. A record cut short
  // counts as not there, so listing succeeds with two entries and reading it gives 6, no record.
  const Case cases[] = {
      {"header crc", bad_head, 1, 5, 0, 5, 5},
      {"data crc", bad_data, 3, 0, 0, 5, 0},
      {"empty range", bad_range, 1, 5, 0, 5, 5},
      {"cut short", cut, 2, 0, 0, 0, 6},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    rec.File.close();
    Write(c.bytes);
    std::list<PieceFileEntryRec> list;
    EXPECT_EQ(PieceFile_ListRecords(rec, list), c.list_result);
    EXPECT_EQ(rec.State, c.list_result);
    EXPECT_EQ(list.size(), c.listed);
    const uint8_t want[] = {c.first, c.second, c.third};
    for (size_t k = 0; k < 3; ++k) {
      SCOPED_TRACE(k);
      PieceFileEntryRec key{parts[k].piece, parts[k].begin, parts[k].end};
      std::vector<uint8_t> data;
      EXPECT_EQ(PieceFile_ReadRecord(rec, key, 0, data), want[k] == 0);
      EXPECT_EQ(rec.State, want[k]);
      // A failed read hands back no bytes, not even those that failed their check.
      EXPECT_EQ(data.empty(), want[k] != 0);
    }
  }
}

TEST_F(PieceFileTest, BusyMutexGivesStateEight) {
  Write(Good());
  std::atomic<bool> held{false}, release{false};
  // The lock is taken on another thread, and held is set only once it is owned, so the calls below
  // are sure to meet a busy mutex. Until the join, use EXPECT and not ASSERT: an early return
  // would destroy a joinable thread, which terminates the program.
  std::thread holder([&] {
    std::lock_guard<Mutex> lock(PieceFileMutex);
    held = true;
    while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  });
  while (!held) std::this_thread::yield();
  std::vector<uint8_t> data;
  EXPECT_FALSE(PieceFile_ReadRecord(rec, {0, 40, 64}, 0, data));
  EXPECT_EQ(rec.State, kPieceFileBusy);
  std::list<PieceFileEntryRec> list;
  // Listing returns 0 even though it could not get the mutex. Only State tells a busy file from an
  // empty one.
  EXPECT_EQ(PieceFile_ListRecords(rec, list), 0);
  EXPECT_EQ(rec.State, kPieceFileBusy);
  // Must come before the join, since the holder loops until it sees this flag.
  release = true;
  holder.join();
  // A caller that holds the mutex itself reads without taking it again.
  std::lock_guard<Mutex> lock(PieceFileMutex);
  EXPECT_TRUE(PieceFile_ReadRecord(rec, {0, 40, 64}, 1, data));
}

TEST_F(PieceFileTest, ErrorsDropStoredPiecesAndReport) {
  vktest::FakeNeighbours fake;
  vktest::ResetTorrentList(fake, "");
  TorrentRec& t = Torrents.Items.emplace_back();
  t.Meta.InfoHashHex = "abc";
  t.Name = "Имя";
  t.State = kStateDownloading;
  t.FilesInfo.PieceCount = 16;
  PieceMapRec map;
  // 16 pieces fill two bytes; the third is the spare byte.
  map.HaveBits.assign(3, 0xFF);
  map.PieceFileEntries = {{0, 40, 64}, {3, 0, 1000}, {7, 10, 20}};

  // A missing record drops only its own piece.
  rec.State = kPieceFileNoRecord;
  // The torrent is stored as "abc" and looked up as "ABC", so the match ignores case.
  EXPECT_EQ(PieceFile_ReportTorrentError(rec, {3, 0, 1000}, map, "ABC"), 1);
  EXPECT_EQ(map.HaveBits[0], 0xF7);
  EXPECT_EQ(map.PieceFileEntries.size(), 2u);
  EXPECT_EQ(t.State, kStateError);
  // 16 pieces less piece 3. The set bits of the spare byte are not counted, or this would be 23.
  EXPECT_EQ(t.FilesInfo.PiecesHave, 15);
  ASSERT_EQ(fake.logs.size(), 1u);
  EXPECT_EQ(fake.logs[0].first, "Ошибка торрента 'Имя'.\nОшибка в файле '" + rec.Path + "'. Код: 6");
  EXPECT_EQ(fake.logs[0].second, 25);
  ASSERT_EQ(fake.balloons.size(), 1u);
  EXPECT_EQ(fake.balloons[0].first, "Vorlik 1.4.4 x64");
  EXPECT_EQ(fake.icons.back(), (std::pair<int64_t, int>{0, kIconError}));

  // A file that cannot be opened drops every stored piece and stops the torrent.
  rec.State = kPieceFileCannotOpen;
  EXPECT_EQ(PieceFile_ReportTorrentError(rec, {0, 40, 64}, map, "abc"), 1);
  EXPECT_TRUE(map.PieceFileEntries.empty());
  // 0xF7 already lacks piece 3; clearing bits 0 and 7 as well gives 0x76. Pieces 8 to 15 have no
  // entry in the piece file, so the next byte keeps its bits.
  EXPECT_EQ(map.HaveBits[0], 0x76);  // pieces 0, 3 and 7
  EXPECT_EQ(map.HaveBits[1], 0xFF);
  EXPECT_EQ(t.State, kStateStopped);
  EXPECT_EQ(fake.icons.back().second, kIconStopped);

  // Nothing left to drop, or a busy mutex: nothing is reported.
  rec.State = kPieceFileMissing;
  EXPECT_EQ(PieceFile_ReportTorrentError(rec, {0, 40, 64}, map, "abc"), 0);
  map.PieceFileEntries = {{1, 0, 5}};
  rec.State = kPieceFileBusy;
  EXPECT_EQ(PieceFile_ReportTorrentError(rec, {1, 0, 5}, map, "abc"), 0);
  // Still the two logs from the reported errors above; the last two calls added none.
  EXPECT_EQ(fake.logs.size(), 2u);
  // The list is global, so the torrent must not stay behind for later tests.
  Torrents.Clear();
}

}  // namespace

namespace {
using namespace vk;
using vktest::StoredPart;

std::string Bytes(const std::vector<uint8_t>& v) { return std::string(v.begin(), v.end()); }
// The pointer borrows the string's buffer and is valid only while that string lives and is
// unchanged.
const uint8_t* U(const std::string& s) { return reinterpret_cast<const uint8_t*>(s.data()); }

struct PieceFileWriteTest : ::testing::Test {
  std::string dir;
  PieceFileRec rec;

  void SetUp() override {
    dir = vktest::ScratchDir(std::string("piecefile_w_") +
                             ::testing::UnitTest::GetInstance()->current_test_info()->name());
    rec.Path = dir + "\\T_piece.vkpm";
    rec.InfoHash = Hash(1);
  }
  // Reads by path, not through rec, so it shows what really reached the disk. The "<missing>" text
  // is shorter than a file header and cannot equal an expected file.
  std::string Disk() {
    std::string bytes;
    return vktest::ReadFile(rec.Path, bytes) ? bytes : "<missing>";
  }
  uint8_t Put(const StoredPart& p, uint8_t partial = 0, PieceMapRec* map = nullptr) {
    return PieceFile_WriteRecord(U(p.data), static_cast<int32_t>(p.data.size()), rec, {p.piece, p.begin, p.end},
                                 partial, map);
  }
  std::string Get(const StoredPart& p, uint8_t accept_partial = 0) {
    std::vector<uint8_t> data;
    if (!PieceFile_ReadRecord(rec, {p.piece, p.begin, p.end}, 0, data, accept_partial)) return "<none>";
    return Bytes(data);
  }
  std::string File(const std::vector<StoredPart>& parts) { return vktest::PieceFileBytes(Hash(1), parts); }
};

TEST_F(PieceFileWriteTest, AppendsReplacesAndDeletesRecords) {
  ASSERT_EQ(PieceFile_Create(rec), 1);
  EXPECT_EQ(Disk(), File({}));
  EXPECT_FALSE(rec.File.is_open());

  const StoredPart a{3, 0, 1000, vktest::Pattern(1000, 3)}, b{4, 10, 30, std::string(20, 'b')},
      c{9, 5, 6, "c"};
  // The first write makes the file with its header.
  plat::File_Delete(rec.Path);
  ASSERT_EQ(Put(a), 1);
  EXPECT_EQ(Disk().size(), 1070u);
  EXPECT_EQ(Disk(), File({a}));
  ASSERT_EQ(Put(b), 1);
  ASSERT_EQ(Put(c), 1);
  EXPECT_EQ(Put(b), 1);  // the same bytes again: nothing changes
  EXPECT_EQ(Disk(), File({a, b, c}));

  struct Case { const char* name; StoredPart part; std::vector<StoredPart> after; };
  const StoredPart a2{3, 0, 1000, vktest::Pattern(1000, 4)}, c2{9, 5, 6, "C"}, b2{4, 10, 30, std::string(20, 'B')};
  // The cases build on each other, so their order matters. A replaced record is removed and the
  // new one goes to the end: from a, b, c, writing a2 gives b, c, a2.
  const Case cases[] = {
      {"first record replaced", a2, {b, c, a2}},
      {"last record replaced", a, {b, c, a}},
      {"middle record replaced", c2, {b, a, c2}},
      {"first again", b2, {a, c2, b2}},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    ASSERT_EQ(Put(k.part), 1);
    EXPECT_EQ(Disk(), File(k.after));
    EXPECT_EQ(Get(k.part), k.part.data);
  }

  EXPECT_EQ(PieceFile_DeleteRecord(rec, {9, 5, 6}), 1);
  EXPECT_EQ(rec.State, kPieceFileOk);
  EXPECT_EQ(Disk(), File({a, b2}));
  // Deleting the same key twice is not a quiet success: the second call returns 0 and sets
  // kPieceFileNoRecord.
  EXPECT_EQ(PieceFile_DeleteRecord(rec, {9, 5, 6}), 0);
  EXPECT_EQ(rec.State, kPieceFileNoRecord);
  EXPECT_EQ(PieceFile_DeleteRecord(rec, {3, 0, 1000}), 1);
  EXPECT_EQ(PieceFile_DeleteRecord(rec, {4, 10, 30}), 1);
  EXPECT_EQ(Disk(), File({}));  // the header alone is left

  // A key that does not fit its data is refused and writes nothing.
  EXPECT_EQ(PieceFile_WriteRecord(U(a.data), 999, rec, {3, 0, 1000}), 0);
  // Length and range agree here, both being 0, yet an empty record is still refused.
  EXPECT_EQ(PieceFile_WriteRecord(U(a.data), 0, rec, {3, 0, 0}), 0);
  EXPECT_EQ(Disk(), File({}));
}

TEST_F(PieceFileWriteTest, CutBytesMovesTheTailDown) {
  const std::string original = vktest::Pattern(300000, 11);  // more than two move buffers
  struct Case { const char* name; int64_t pos, n; uint8_t result; };
  // A cut may end exactly at the end of the file (299000 + 1000 = 300000) but not beyond it
  // (300500). A refused cut must leave the file unchanged, which the comparison below checks for
  // the cases with result 0.
  const Case cases[] = {
      {"inside", 5000, 1000, 1},   {"at the end", 299000, 1000, 1}, {"everything", 0, 300000, 1},
      {"past the end", 299500, 1000, 0}, {"nothing", 10, 0, 0},      {"before the start", -1, 10, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(vktest::WriteFile(rec.Path, original));
    plat::File f;
    ASSERT_TRUE(f.open(rec.Path, plat::OpenMode::ReadWrite));
    EXPECT_EQ(PieceFile_CutBytes(f, c.pos, c.n), c.result);
    f.close();
    std::string want = original;
    if (c.result) want.erase(static_cast<size_t>(c.pos), static_cast<size_t>(c.n));
    EXPECT_EQ(Disk(), want);
  }
}

TEST_F(PieceFileWriteTest, PartialRecordsServeOnlyTheRestore) {
  const StoredPart p{2, 100, 300, vktest::Pattern(200, 5)}, other{2, 100, 300, vktest::Pattern(200, 6)},
      q{1, 0, 10, "0123456789"};
  ASSERT_EQ(Put(q), 1);
  ASSERT_EQ(Put(p, 1), 1);
  std::string disk = Disk();
  // Header, then q's record (36 + 10), then p's (36 + 200). The second record therefore starts at
  // 80, and the flag is read at its offset inside each record header.
  ASSERT_EQ(disk.size(), 34u + 46 + 236);
  EXPECT_EQ(disk[34 + 46 + kRecordPartialFlag], 1);
  EXPECT_EQ(disk[34 + kRecordPartialFlag], 0);

  // Lookups for verified data do not see it; the restore does.
  EXPECT_EQ(Get(p), "<none>");
  EXPECT_EQ(rec.State, kPieceFileNoRecord);
  EXPECT_EQ(Get(p, 1), p.data);
  std::list<PieceFileEntryRec> list;
  EXPECT_EQ(PieceFile_ListRecords(rec, list), 0);
  // The partial record is skipped, not treated as an error: listing gives q alone and still
  // returns 0.
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list.front().PieceIndex, 1);

  // The same bytes written as a partial record again: unchanged. Verified
  // with the same bytes: the record is replaced by a verified one.
  ASSERT_EQ(Put(p, 1), 1);
  EXPECT_EQ(Disk(), disk);
  ASSERT_EQ(Put(p), 1);
  EXPECT_EQ(Disk(), File({q, p}));
  EXPECT_EQ(Get(p), p.data);
  // A partial write with bytes the verified record already holds keeps it;
  // with other bytes it replaces it.
  ASSERT_EQ(Put(p, 1), 1);
  EXPECT_EQ(Disk(), File({q, p}));
  // Same key, different bytes: the verified record is gone afterwards, so a normal read finds
  // nothing until verified data is written again.
  ASSERT_EQ(Put(other, 1), 1);
  EXPECT_EQ(Get(other), "<none>");
  EXPECT_EQ(Get(other, 1), other.data);
}

TEST_F(PieceFileWriteTest, WritersMendATornEndAndDropWhatWentWithIt) {
  const StoredPart good{1, 0, 44, vktest::Pattern(44, 1)}, lost{2, 188, 256, vktest::Pattern(68, 2)},
      fresh{0, 0, 256, vktest::Pattern(256, 3)};
  const std::string prefix = File({good});
  const std::string lost_record = vktest::RecordBytes(lost);
  std::string garbage = vktest::RecordBytes({7, 0, 30, std::string(30, 'g')});
  // With a bad header the record's length cannot be relied on, so whatever follows it is out of
  // reach too.
  garbage[3] ^= 0x40;  // header CRC no longer matches

  struct Case {
    const char* name;
    std::string tail;   // what follows the good record
    bool lost_listed;   // the listed record of piece 2 went with the tail
  };
  // A lost record is 104 bytes (36 + 68), so 20 bytes stop inside its header and 70 inside its
  // data. In the doubled case the first copy is kept and the second dropped, so piece 2 is not
  // lost.
  const Case cases[] = {
      {"append torn inside the header", lost_record.substr(0, 20), true},
      {"append torn inside the data", lost_record.substr(0, 70), true},
      {"garbage header hides a record", garbage + lost_record, true},
      {"cut moved the tail but did not truncate", lost_record + lost_record, false},
      {"sound file", lost_record, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    rec.File.close();
    ASSERT_TRUE(vktest::WriteFile(rec.Path, prefix + c.tail));
    PieceMapRec map;
    map.HaveBits.assign(2, 0x07);  // pieces 0, 1 and 2
    map.PieceFileEntries = {{1, 0, 44}, {2, 188, 256}};

    // Readers leave the file as it is.
    EXPECT_EQ(Get(good), good.data);
    std::list<PieceFileEntryRec> list;
    PieceFile_ListRecords(rec, list);
    EXPECT_EQ(Disk(), prefix + c.tail);

    // The writer first cuts the file back to its last sound record and then appends. Passing the
    // map lets it forget the pieces that went with the cut tail.
    ASSERT_EQ(Put(fresh, 0, &map), 1);
    // True when the tail begins with one complete copy of piece 2's record, which must then
    // survive the mend. With garbage in front the record is whole but unreachable, so this is
    // false.
    const bool whole_lost = c.tail.size() >= lost_record.size() && c.tail.compare(0, lost_record.size(), lost_record) == 0;
    EXPECT_EQ(Disk(), prefix + (whole_lost ? lost_record : "") + vktest::RecordBytes(fresh));
    EXPECT_EQ(Get(good), good.data);
    EXPECT_EQ(Get(fresh), fresh.data);
    // 0x07 without bit 2 is 0x03. The write adds no entry for the fresh record, so the count below
    // is 1 or 2, never 3.
    EXPECT_EQ(map.HaveBits[0], c.lost_listed ? 0x03 : 0x07);
    EXPECT_EQ(map.PieceFileEntries.size(), c.lost_listed ? 1u : 2u);
  }

  // Deleting mends as well, and then finds what is left.
  rec.File.close();
  ASSERT_TRUE(vktest::WriteFile(rec.Path, prefix + garbage + lost_record));
  PieceMapRec map;
  map.HaveBits.assign(2, 0x07);
  map.PieceFileEntries = {{1, 0, 44}, {2, 188, 256}};
  EXPECT_EQ(PieceFile_DeleteRecord(rec, {1, 0, 44}, &map), 1);
  EXPECT_EQ(Disk(), File({}));
  // Only piece 2, lost in the mend, is cleared. Piece 1's bit stays set although its record was
  // just deleted: the delete does not clear the bit of the key it was asked to remove.
  EXPECT_EQ(map.HaveBits[0], 0x03);
}

TEST_F(PieceFileWriteTest, CorruptRecordIsCutOutWhenItsErrorIsHandled) {
  const StoredPart a{0, 40, 64, std::string(24, 'a')}, b{3, 0, 1000, vktest::Pattern(1000, 7)},
      c{7, 10, 20, "0123456789"};
  std::string bytes = File({a, b, c});
  // 34 for the file header, 60 for a's record and 36 for b's header lead to b's data. Its header
  // stays valid, so the record can still be located and cut out.
  bytes[34 + 60 + 36 + 500] ^= 1;  // inside b's data
  ASSERT_TRUE(vktest::WriteFile(rec.Path, bytes));
  PieceMapRec map;
  map.HaveBits.assign(2, 0xFF);
  map.PieceFileEntries = {{0, 40, 64}, {3, 0, 1000}, {7, 10, 20}};
  EXPECT_EQ(Get(b), "<none>");
  ASSERT_EQ(rec.State, kPieceFileCorrupt);
  // Acts on the State left by the failed read, so no other call on rec may come between them. For
  // a corrupt record it drops that piece from the map and removes the record from disk, keeping
  // the sound ones on both sides.
  EXPECT_EQ(PieceFile_HandleError(rec, map, {3, 0, 1000}), 1);
  EXPECT_EQ(map.HaveBits[0], 0xF7);
  EXPECT_EQ(map.PieceFileEntries.size(), 2u);
  EXPECT_EQ(Disk(), File({a, c}));
}

TEST_F(PieceFileWriteTest, WritersRefuseAForeignFileAndABusyMutex) {
  const std::string foreign = vktest::PieceFileBytes(Hash(2), {{1, 0, 3, "abc"}});
  ASSERT_TRUE(vktest::WriteFile(rec.Path, foreign));
  // The key exists in the foreign file, so the refusal comes from the header's hash and not from a
  // failed lookup.
  EXPECT_EQ(Put({1, 0, 3, "xyz"}), 0);
  EXPECT_EQ(rec.State, kPieceFileBadHeader);
  EXPECT_EQ(PieceFile_DeleteRecord(rec, {1, 0, 3}), 0);
  EXPECT_EQ(rec.State, kPieceFileBadHeader);
  EXPECT_EQ(Disk(), foreign);

  ASSERT_TRUE(vktest::WriteFile(rec.Path, File({{1, 0, 3, "abc"}})));
  {
    vktest::MutexSquatter hold(PieceFileMutex);
    EXPECT_EQ(Put({1, 0, 3, "xyz"}), 0);
    EXPECT_EQ(rec.State, kPieceFileBusy);
    EXPECT_EQ(PieceFile_DeleteRecord(rec, {1, 0, 3}), 0);
    EXPECT_EQ(rec.State, kPieceFileBusy);
  }
  EXPECT_EQ(Disk(), File({{1, 0, 3, "abc"}}));
}

}  // namespace
