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

std::array<uint8_t, 20> Hash(uint8_t seed) {
  std::array<uint8_t, 20> h{};
  for (size_t k = 0; k < h.size(); ++k) h[k] = static_cast<uint8_t>(seed + k);
  return h;
}

struct PieceFileTest : ::testing::Test {
  std::string dir;
  PieceFileRec rec;
  const std::vector<StoredPart> parts = {
      {0, 40, 64, std::string(24, 'a')}, {3, 0, 1000, vktest::Pattern(1000, 7)}, {7, 10, 20, "0123456789"}};

  void SetUp() override {
    dir = vktest::ScratchDir(std::string("piecefile_") + ::testing::UnitTest::GetInstance()->current_test_info()->name());
    rec.Path = dir + "\\T_piece.vkpm";
    rec.InfoHash = Hash(1);
  }
  void Write(const std::string& bytes) { ASSERT_TRUE(vktest::WriteFile(rec.Path, bytes)); }
  std::string Good() { return vktest::PieceFileBytes(Hash(1), parts); }
};

TEST_F(PieceFileTest, ListsAndReadsEveryRecord) {
  std::string bytes = Good();
  EXPECT_EQ(vktest::PieceFileBytes(Hash(1), {}).size(), 34u);
  EXPECT_EQ(vktest::PieceFileBytes(Hash(1), {parts[1]}).size(), 1070u);
  Write(bytes);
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
  EXPECT_FALSE(PieceFile_ReadRecord(rec, {3, 0, 999}, 0, data));
  EXPECT_EQ(rec.State, kPieceFileNoRecord);

  // The lookup leaves the file at the record's header.
  std::array<uint8_t, kPieceRecordHeaderSize> head{};
  ASSERT_EQ(PieceFile_FindRecord(*rec.File.get(), {7, 10, 20}, nullptr, &head), 0);
  EXPECT_EQ(head[0], 7);
  uint8_t again[kPieceRecordHeaderSize];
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
  plat::Dir_Remove(rec.Path);

  struct Case { const char* name; std::string bytes; uint8_t state; };
  std::string foreign = vktest::PieceFileBytes(Hash(2), parts);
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
    rec.File.close();
    Write(c.bytes);
    plat::File* f = PieceFile_Open(rec);
    EXPECT_EQ(rec.State, c.state);
    EXPECT_EQ(f != nullptr, c.state == kPieceFileOk);
    EXPECT_EQ(rec.File.is_open(), c.state == kPieceFileOk);
  }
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
  std::string bad_range = vktest::PieceFileBytes(Hash(1), {parts[0], empty, parts[2]});
  std::string cut = Good();
  cut.resize(cut.size() - 5);  // the last record runs past the end

  struct Case {
    const char* name;
    std::string bytes;
    size_t listed;
    uint8_t list_result;
    uint8_t first, second, third;  // results of reading each part
  };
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
      EXPECT_EQ(data.empty(), want[k] != 0);
    }
  }
}

TEST_F(PieceFileTest, BusyMutexGivesStateEight) {
  Write(Good());
  std::atomic<bool> held{false}, release{false};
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
  EXPECT_EQ(PieceFile_ListRecords(rec, list), 0);
  EXPECT_EQ(rec.State, kPieceFileBusy);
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
  map.HaveBits.assign(3, 0xFF);
  map.PieceFileEntries = {{0, 40, 64}, {3, 0, 1000}, {7, 10, 20}};

  // A missing record drops only its own piece.
  rec.State = kPieceFileNoRecord;
  EXPECT_EQ(PieceFile_ReportTorrentError(rec, {3, 0, 1000}, map, "ABC"), 1);
  EXPECT_EQ(map.HaveBits[0], 0xF7);
  EXPECT_EQ(map.PieceFileEntries.size(), 2u);
  EXPECT_EQ(t.State, kStateError);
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
  EXPECT_EQ(fake.logs.size(), 2u);
  Torrents.Clear();
}

}  // namespace
