#include <gtest/gtest.h>

#include "core/Constant.h"
#include "tests/DiskTorrentFixture.h"

namespace {
using namespace vk;
using vktest::FixtureFile;

struct PieceRead : vktest::DiskTorrentFixture {
  // Every wanted file on disk with its bytes, every piece present.
  void PutOnDisk() {
    // The ASSERT below leaves only this helper when it fails; the calling test goes on.
    for (size_t k = 0; k < files.size(); ++k) {
      // A want of 3 marks a skipped file. Its bytes stay off the disk, so a test must supply them
      // through a record or a file of its own.
      if (files[k].want == 3) continue;
      ASSERT_TRUE(vktest::WriteFile(PathOf(k), Expected(k)));
      File(k).Allocated = 1;
    }
    // The bits are set even for pieces that reach into a skipped file, so a read of such a piece
    // gets as far as looking for the skipped part.
    for (int32_t p = 0; p < t->FilesInfo.PieceCount; ++p) Torrent_SetPieceBit(t->FilesInfo.Map.HaveBits, p, 1);
    t->FilesInfo.PiecesHave = t->FilesInfo.PieceCount;
  }
  // Block mode; "<none>" when nothing came back.
  std::string Block(int32_t p, int32_t begin, int32_t length) {
    std::unique_ptr<uint8_t[]> b = Peer_ReadPiece(ctx, p, begin, length, 0);
    // The buffer carries no size, so the string takes the requested length; Whole uses PieceSize
    // instead, which is 32 and not 256 for a short last piece.
    return b ? std::string(reinterpret_cast<const char*>(b.get()), static_cast<size_t>(length)) : "<none>";
  }
  // Whole-piece mode: begin and length are passed as 0 and the last argument selects the mode.
  std::string Whole(int32_t p) {
    std::unique_ptr<uint8_t[]> b = Peer_ReadPiece(ctx, p, 0, 0, 1);
    return b ? std::string(reinterpret_cast<const char*>(b.get()), static_cast<size_t>(PieceSize(p))) : "<none>";
  }
  // Piece indices from front to back, which is from the most to the least recently used.
  std::vector<int32_t> Cached() {
    std::vector<int32_t> out;
    for (const auto& e : t->PieceCache) out.push_back(e.PieceIndex);
    return out;
  }
};

TEST_F(PieceRead, BlocksAreVerifiedAndLaterServedFromTheCache) {
  Build({{{"a"}, 100}, {{"b"}, 700}}, 256);
  PutOnDisk();
  // Piece 1 is bytes 256 to 511 of the torrent, so it lies wholly in b, at offset 156. The read
  // opens b for reading only and leaves the handle open.
  EXPECT_EQ(Block(1, 10, 100), Piece(1).substr(10, 100));
  ASSERT_EQ(Cached(), std::vector<int32_t>{1});
  EXPECT_EQ(t->PieceCache.front().LastUse, 5000);
  EXPECT_TRUE(File(1).FileHandle.is_open());
  EXPECT_EQ(File(1).OpenForWrite, 0);
  EXPECT_EQ(Block(0, 0, 256), Piece(0));
  EXPECT_EQ(Cached(), (std::vector<int32_t>{0, 1}));

  // The files are gone: the cache alone answers, and the entry moves up.
  for (size_t k = 0; k < 2; ++k) {
    File(k).FileHandle.close();
    ASSERT_TRUE(plat::File_Delete(PathOf(k)));
  }
  ctx.Now = 5010;
  // 200 + 56 = 256, so the block ends exactly at the piece's end.
  EXPECT_EQ(Block(1, 200, 56), Piece(1).substr(200, 56));
  EXPECT_EQ(Cached(), (std::vector<int32_t>{1, 0}));
  EXPECT_EQ(t->PieceCache.front().LastUse, 5010);
  EXPECT_TRUE(balloons.empty());
  EXPECT_EQ(t->State, kStateDownloading);
}

TEST_F(PieceRead, TheCacheKeepsTheMostRecentlyUsedPieces) {
  Build({{{"a"}, 1024}}, 256);
  PutOnDisk();
  t->PieceCacheMax = 2;
  // With room for two pieces, storing 3 pushes out 1, the least recently used.
  for (int32_t p : {1, 2, 3}) EXPECT_EQ(Block(p, 0, 16), Piece(p).substr(0, 16));
  EXPECT_EQ(Cached(), (std::vector<int32_t>{3, 2}));

  // Storing a cached piece again only moves it up.
  const uint8_t* before = t->PieceCache.back().Data.get();
  Peer_CachePiece(ctx, 2, reinterpret_cast<const uint8_t*>(Piece(2).data()));
  EXPECT_EQ(Cached(), (std::vector<int32_t>{2, 3}));
  EXPECT_EQ(t->PieceCache.front().Data.get(), before);
  // A limit of 0 is raised to 1 when the next piece is stored, so the new piece stays and the
  // others go.
  t->PieceCacheMax = 0;
  Peer_CachePiece(ctx, 0, reinterpret_cast<const uint8_t*>(Piece(0).data()));
  EXPECT_EQ(t->PieceCacheMax, 1);
  EXPECT_EQ(Cached(), std::vector<int32_t>{0});
}

// A range must start at 0 or later, be longer than 0 and end within the piece: 200 + 57 = 257 is
// one byte too far, while 255 + 1 = 256 still fits.
TEST_F(PieceRead, RangesOutsideThePieceAreRefused) {
  Build({{{"a"}, 1024}}, 256);
  PutOnDisk();
  struct Case { int32_t begin, length; CacheRead result; };
  const Case cases[] = {
      {200, 57, CacheRead::Refused}, {-1, 10, CacheRead::Refused}, {0, 0, CacheRead::Refused},
      {0, 256, CacheRead::NotCached}, {255, 1, CacheRead::NotCached},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.begin << "+" << c.length);
    // Starts as Hit, which no case expects, so a call that leaves the result untouched fails.
    CacheRead r = CacheRead::Hit;
    EXPECT_EQ(Peer_ReadCachedBlock(ctx, 1, c.begin, c.length, r), nullptr);
    EXPECT_EQ(r, c.result);
    // Blocks in range are not read here: they would put piece 1 in the cache and spoil the
    // NotCached cases and the final check.
    if (c.result == CacheRead::Refused) {
      EXPECT_EQ(Block(1, c.begin, c.length), "<none>");
    }
  }
  EXPECT_TRUE(t->PieceCache.empty());
}

TEST_F(PieceRead, TheLastPieceIsReadWithItsRealSize) {
  Build({{{"a"}, 100}, {{"b"}, 700}}, 256);  // the last piece holds 32 bytes
  PutOnDisk();
  EXPECT_EQ(Block(3, 0, 32), Piece(3));
  EXPECT_EQ(Whole(3), Piece(3));

  // The file shrank under its open handle: the read comes up short.
  t->PieceCache.clear();
  plat::File f;
  ASSERT_TRUE(f.open(PathOf(1), plat::OpenMode::ReadWrite));
  // Piece 3 lies at offsets 668 to 699 of b, so a cut at 690 leaves 22 of its 32 bytes. Such a
  // short read is refused without an error state or a message.
  ASSERT_TRUE(f.truncate(690));
  f.close();
  EXPECT_EQ(Block(3, 0, 32), "<none>");
  EXPECT_EQ(t->State, kStateDownloading);
  EXPECT_TRUE(balloons.empty());
  EXPECT_TRUE(logs.empty());
}

// Piece 0 takes 100 bytes from the skipped s and 156 from b. The sources of s's part are tried one
// after another, with the cache emptied in between so that each read goes to the disk.
TEST_F(PieceRead, ASkippedFilePartIsReadFromItsRecordOrItsFile) {
  Build({{{"s"}, 100, 3}, {{"b"}, 700}}, 256);
  PutOnDisk();
  const std::string head = Piece(0).substr(0, 100);
  // From the record.
  ASSERT_EQ(PieceFile_WriteRecord(reinterpret_cast<const uint8_t*>(head.data()), 100, t->PieceFile, {0, 0, 100}), 1);
  EXPECT_EQ(Block(0, 0, 256), Piece(0));
  t->PieceCache.clear();

  // No record, but the skipped file is there at full length.
  t->PieceFile.File.close();
  ASSERT_TRUE(plat::File_Delete(t->PieceFile.Path));
  ASSERT_TRUE(vktest::WriteFile(PathOf(0), Expected(0)));
  File(0).Allocated = 1;
  // The block runs from 90 to 109 and so crosses from s into b at 100.
  EXPECT_EQ(Block(0, 90, 20), Piece(0).substr(90, 20));
  EXPECT_TRUE(balloons.empty());
  t->PieceCache.clear();

  // Neither: nothing is served and the listed piece is dropped.
  File(0).FileHandle.close();
  ASSERT_TRUE(plat::File_Delete(PathOf(0)));
  File(0).Allocated = 0;
  // The entry claims that the piece-state file holds bytes 0 to 100 of piece 0; the failed read
  // must then take back the piece's bit.
  t->FilesInfo.Map.PieceFileEntries = {{0, 0, 100}};
  EXPECT_EQ(Block(0, 0, 256), "<none>");
  EXPECT_FALSE(Have(0));
  EXPECT_EQ(t->State, kStateError);
  ASSERT_EQ(balloons.size(), 1u);
  EXPECT_EQ(balloons[0].text, "Ошибка торрента 'Тест'.\nОшибка в файле '" + t->PieceFile.Path + "'. Код: 2");
}

TEST_F(PieceRead, DamagedOrMissingDataIsNeverServed) {
  Build({{{"a"}, 100}, {{"b"}, 700}}, 256);
  PutOnDisk();
  std::string damaged = Expected(1);
  damaged[300] ^= 1;  // in piece 1
  ASSERT_TRUE(vktest::WriteFile(PathOf(1), damaged));
  EXPECT_EQ(Block(1, 0, 16), "<none>");
  EXPECT_TRUE(t->PieceCache.empty());
  EXPECT_EQ(t->State, kStateError);
  EXPECT_FALSE(File(0).FileHandle.is_open());
  EXPECT_FALSE(File(1).FileHandle.is_open());
  ASSERT_EQ(balloons.size(), 1u);
  EXPECT_EQ(balloons[0].title, kTitle);
  EXPECT_EQ(balloons[0].text, "Ошибка торрента 'Тест'.\nОшибка SHA1 в файле '" + PathOf(1) + "'.");
  EXPECT_EQ(balloons[0].icon, 3);
  ASSERT_EQ(logs.size(), 1u);
  // The expected line calls Log_FormatTimeStamp again, so it matches only if the stamp is the same
  // as when the line was logged.
  EXPECT_EQ(logs[0].first, Log_FormatTimeStamp() + "В файле '" + PathOf(1) +
                               "' торрента 'Тест' не совпала SHA1 сумма с ожидаемой!");
  EXPECT_EQ(logs[0].second, kLogImageTorrentError);

  // The restore reads what is there, unchecked.
  t->State = kStateDownloading;
  std::string want = Piece(1);
  // Piece 0 uses the first 156 bytes of b, so the damage at offset 300 of b is byte 144 of piece
  // 1.
  want[300 - 156] ^= 1;
  EXPECT_EQ(Whole(1), want);

  // A missing file.
  balloons.clear();
  logs.clear();
  // Whole opened b again; the handle has to go before the delete, or the data could still be
  // reached through it.
  File(1).FileHandle.close();
  ASSERT_TRUE(plat::File_Delete(PathOf(1)));
  EXPECT_EQ(Block(2, 0, 16), "<none>");
  EXPECT_EQ(t->State, kStateError);
  ASSERT_EQ(balloons.size(), 1u);
  EXPECT_EQ(balloons[0].text,
            "Ошибка торрента 'Тест'.\nОтсутствует или имеет некорректный размер, файл '" + PathOf(1) + "'.");
  ASSERT_EQ(logs.size(), 1u);
  EXPECT_EQ(logs[0].first, Log_FormatTimeStamp() + "Файл '" + PathOf(1) +
                               "' торрента 'Тест' отсутствует или имеет некорректный размер.");
}

TEST_F(PieceRead, TheRestoreTakesPartialRecordsAndLeavesMissingPartsZero) {
  Build({{{"s"}, 100, 3}, {{"b"}, 700}}, 256);
  PutOnDisk();
  Torrent_SetPieceBit(t->FilesInfo.Map.HaveBits, 0, 0);
  const std::string head = Piece(0).substr(0, 100);
  // No record: zeros, and nothing is said.
  EXPECT_EQ(Whole(0), std::string(100, '\0') + Piece(0).substr(100));
  EXPECT_TRUE(balloons.empty());
  EXPECT_EQ(t->State, kStateDownloading);

  ASSERT_EQ(PieceFile_WriteRecord(reinterpret_cast<const uint8_t*>(head.data()), 100, t->PieceFile, {0, 0, 100}, 1),
            1);
  EXPECT_EQ(Whole(0), Piece(0));
  // A block read wants verified data: the partial record does not count.
  Torrent_SetPieceBit(t->FilesInfo.Map.HaveBits, 0, 1);
  // This also shows that the whole-piece read above stayed out of the cache, which would otherwise
  // have served the block.
  EXPECT_EQ(Block(0, 0, 16), "<none>");
  EXPECT_TRUE(balloons.empty());
}

TEST_F(PieceRead, AnEmptyFileInsideAPieceServesNormally) {
  Build({{{"a"}, 100}, {{"e"}, 0}, {{"b"}, 700}}, 256);
  PutOnDisk();
  EXPECT_EQ(Block(0, 0, 256), Piece(0));
  // The empty file has no bytes in the piece, so it is passed over and not opened.
  EXPECT_FALSE(File(1).FileHandle.is_open());
  EXPECT_TRUE(logs.empty());
}

// A stopped torrent serves neither mode. A queued one refuses blocks but still allows the
// whole-piece read, and the forced flag lifts the refusal for blocks.
TEST_F(PieceRead, AStoppedOrQueuedTorrentReadsNothing) {
  Build({{{"a"}, 1024}}, 256);
  PutOnDisk();
  t->State = kStateStopped;
  EXPECT_EQ(Block(1, 0, 16), "<none>");
  EXPECT_EQ(Whole(1), "<none>");
  t->State = kStateDownloading;
  t->Flags = kFlagQueued;
  EXPECT_EQ(Block(1, 0, 16), "<none>");
  EXPECT_EQ(Whole(1), Piece(1));
  t->Flags = kFlagQueued | kFlagForced;
  EXPECT_EQ(Block(1, 0, 16), Piece(1).substr(0, 16));
  EXPECT_TRUE(balloons.empty());
  EXPECT_EQ(t->State, kStateDownloading);
}

}  // namespace
