/*
 * Checks how a downloaded piece reaches the disk and what the torrent claims afterwards. A
 * completed piece is checked against its SHA1, split into one part per file, and stored: parts of
 * wanted files go into the files, parts of skipped ones into the piece-state file. The piece bit
 * and the byte counters follow once the parts are stored, then the peers are told, and the last
 * wanted piece turns the torrent to seeding. Tests enter this path through
 * Peer_VerifyCompletedPiece, or through the fixture's Write, whose result code tells which kind of
 * storage failed. The DiskHelpers tests at the end cover the folder, zero-fill and preallocation
 * functions by themselves.
 */
#include <gtest/gtest.h>

#include "core/Constant.h"
#include "peer/Peer_IO.h"
#include "platform/digest.h"
#include "tests/DiskTorrentFixture.h"

namespace {
using namespace vk;
using vktest::FixtureFile;
using vktest::StoredPart;

using PieceWrite = vktest::DiskTorrentFixture;

TEST_F(PieceWrite, PartsOfAPieceInTheFiles) {
  // b starts 100 bytes into piece 3.
  Build({{{"a"}, 256}, {{"x"}, 612}, {{"b"}, 700}}, 256);
  struct Case { size_t file; int64_t piece; bool touches; int64_t begin, length, pos; };
  // The files start at torrent offsets 0, 256 and 868. Piece 3 covers 768 to 1023, so x gives it
  // 868 - 768 = 100 bytes from position 768 - 256 = 512, and b fills the other 156. Piece 6 starts
  // at 1536, which is position 668 of b, with 32 bytes left.
  const Case cases[] = {
      {0, 0, true, 0, 256, 0},   {0, 1, false, 0, 0, 0},    {1, 3, true, 0, 100, 512},
      {2, 3, true, 100, 156, 0}, {2, 4, true, 0, 256, 156}, {2, 6, true, 0, 32, 668},
      {2, 2, false, 0, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "file " << c.file << " piece " << c.piece);
    FilePartRec part;
    ASSERT_EQ(Piece_FilePart(File(c.file), c.piece, pl, part), c.touches);
    // With no shared bytes there is no part to compare.
    if (!c.touches) continue;
    EXPECT_EQ(part.Begin, c.begin);
    EXPECT_EQ(part.Length, c.length);
    EXPECT_EQ(part.FilePos, c.pos);
  }
  FilePartRec part;
  // x goes on both before and after piece 2, which is what Inside reports; a skipped file has no
  // stored part for such a piece.
  ASSERT_TRUE(Piece_FilePart(File(1), 2, pl, part));
  EXPECT_TRUE(part.Inside);
}

TEST_F(PieceWrite, VerifiedPiecesFillEveryFileAndCompleteTheTorrent) {
  // An empty file inside piece 3, a file in a folder that does not exist yet,
  // and a short last piece (77 bytes).
  Build({{{"a"}, 256}, {{"x"}, 612}, {{"e"}, 0}, {{"b"}, 700}, {{"sub", "deep", "c"}, 45}}, 256);
  ASSERT_EQ(t->FilesInfo.PieceCount, 7);
  // The last piece comes first, so files have to be created by pieces that do not start at their
  // beginning. Piece 6 holds the last 32 bytes of b and all 45 of c.
  const int32_t order[] = {6, 3, 0, 4, 1, 5, 2};
  for (int32_t p : order) {
    SCOPED_TRACE(p);
    // The reference is not usable after the check, because a finished piece is taken out of
    // PiecesInProgress.
    PieceInProgressRec& piece = InProgress(p, Piece(p));
    Peer_VerifyCompletedPiece(ctx, piece);
    EXPECT_TRUE(t->PiecesInProgress.empty());
    EXPECT_TRUE(Have(p));
    if (p == 6) {
      // Files are made at their full length before the first part goes in.
      EXPECT_EQ(plat::File_GetSize(PathOf(3)), 700);
      EXPECT_EQ(plat::File_GetSize(PathOf(4)), 45);
      // A size of -1 means there is no such file: a has no byte in piece 6 and is not created yet.
      EXPECT_EQ(plat::File_GetSize(PathOf(0)), -1);
      EXPECT_EQ(t->State, kStateDownloading);
    }
  }
  // The empty file is included: it too must exist, be marked as allocated and count 0 done bytes.
  for (size_t k = 0; k < files.size(); ++k) {
    SCOPED_TRACE(k);
    EXPECT_EQ(OnDisk(k), Expected(k));
    EXPECT_EQ(File(k).DoneBytes, files[k].length);
    EXPECT_EQ(File(k).Allocated, 1);
  }
  EXPECT_EQ(t->FilesInfo.HaveBytes, 1613);
  EXPECT_EQ(t->FilesInfo.PiecesHave, 7);
  EXPECT_EQ(t->FilesInfo.WantedPiecesHave, 7);
  EXPECT_EQ(t->State, kStateSeeding);
  // One balloon for seven pieces: it belongs to the completion, not to the single writes.
  ASSERT_EQ(balloons.size(), 1u);
  EXPECT_EQ(balloons[0].title, kTitle);
  EXPECT_EQ(balloons[0].text, "Скачан торрент 'Тест'");
  EXPECT_EQ(balloons[0].icon, kBalloonInfo);
  EXPECT_TRUE(logs.empty());
  // With no skipped file there is nothing to store apart, so the piece-state file is not created.
  EXPECT_FALSE(plat::Path_IsFile(t->PieceFile.Path));
}

TEST_F(PieceWrite, SkippedFirstFileGoesToThePieceStateFile) {
  Build({{{"a"}, 300, 3}, {{"b"}, 400}}, 256);
  // Piece 1 covers bytes 256 to 511. The last 44 bytes of a go to a record with piece offsets 0 to
  // 44, and the other 212 go to b.
  ASSERT_EQ(Write(1), kWriteOk);
  auto records = Records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].first.piece, 1);
  EXPECT_EQ(records[0].first.begin, 0);
  EXPECT_EQ(records[0].first.end, 44);
  EXPECT_EQ(records[0].first.data, Expected(0).substr(256));
  EXPECT_EQ(records[0].second, 0);
  // The rest of the piece, from its offset 44, at the start of b.
  EXPECT_EQ(OnDisk(1).substr(0, 212), Expected(1).substr(0, 212));
  // b was created at its full 400 bytes, so the 188 not yet downloaded read as zeros.
  EXPECT_EQ(OnDisk(1).substr(212), std::string(188, '\0'));
  EXPECT_EQ(plat::File_GetSize(PathOf(0)), -1);
  EXPECT_EQ(File(1).DoneBytes, 212);
  EXPECT_EQ(File(0).DoneBytes, 0);
  // Bytes kept in the piece-state file are not counted: 212 is b's share alone, and storing piece
  // 0 further down leaves it unchanged.
  EXPECT_EQ(t->FilesInfo.HaveBytes, 212);
  ASSERT_EQ(t->FilesInfo.Map.PieceFileEntries.size(), 1u);
  EXPECT_EQ(t->FilesInfo.Map.PieceFileEntries.front().End, 44);
  EXPECT_TRUE(Have(1));

  // The first piece of a skipped file is kept whole in the piece-state file.
  ASSERT_EQ(Write(0), kWriteOk);
  ASSERT_EQ(Records().size(), 2u);
  EXPECT_EQ(Records()[1].first.data, Piece(0));
  EXPECT_EQ(t->FilesInfo.HaveBytes, 212);

  // A piece strictly inside a skipped file has no part to keep.
  Build({{{"a"}, 600, 3}, {{"b"}, 100}}, 256);
  // Piece 1 is bytes 256 to 511 of a file of 600, so a goes on at both sides of it. The write is
  // refused without a log line.
  EXPECT_EQ(Write(1), kWritePieceFileError);
  EXPECT_FALSE(Have(1));
  EXPECT_TRUE(logs.empty());
}

TEST_F(PieceWrite, AFileOfAnotherSizeIsNeverOverwritten) {
  Build({{{"a"}, 500}}, 256);
  // Ten bytes stand where 500 are expected. The write must stop before it touches them, put the
  // torrent in the error state and close the file.
  ASSERT_TRUE(vktest::WriteFile(PathOf(0), "0123456789"));
  EXPECT_EQ(Write(0), kWriteFileError);
  EXPECT_EQ(OnDisk(0), "0123456789");
  EXPECT_FALSE(Have(0));
  EXPECT_EQ(File(0).DoneBytes, 0);
  EXPECT_EQ(t->State, kStateError);
  EXPECT_FALSE(File(0).FileHandle.is_open());
  ASSERT_EQ(balloons.size(), 1u);
  EXPECT_EQ(balloons[0].text, "Ошибка торрента 'Тест'.\nОшибка размера файла '" + PathOf(0) + "'");
  EXPECT_EQ(balloons[0].icon, 3);
  ASSERT_EQ(logs.size(), 1u);
  EXPECT_EQ(logs[0].first, Log_FormatTimeStamp() + "Ошибка торрента 'Тест'.    Ошибка размера файла '" + PathOf(0) +
                               "'  На диске 10 БДолжно быть 500 Б");
}

TEST_F(PieceWrite, FolderAndFileCreationFailuresStopThePiece) {
  struct Case { const char* name; int64_t free; bool block_folder; std::string balloon_end; };
  // A free space of -1 means unknown and does not stop the creation, so the first case can fail
  // only at the folder. In the second, 100 free bytes are too few for a file of 500.
  const Case cases[] = {
      {"folder cannot be made", -1, true, "\nОшибка при создании папки торрента!"},
      {"not enough free space", 100, false, "\nОшибка при создании файла '"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Build({{{"sub", "deep", "c"}, 500}}, 256);
    balloons.clear();
    logs.clear();
    // The hook gets its own copy, so it does not depend on c after this round of the loop.
    const int64_t free = c.free;
    TransferEnv.FreeBytes = [free](const std::string&) { return free; };
    if (c.block_folder) {
      // A plain file named "sub" takes the name that the first folder needs.
      ASSERT_TRUE(vktest::WriteFile(folder + "sub", "a file where a folder should be"));
    }
    EXPECT_EQ(Write(0), kWriteFileError);
    EXPECT_EQ(t->State, kStateError);
    EXPECT_FALSE(Have(0));
    EXPECT_EQ(plat::File_GetSize(PathOf(0)), -1);
    ASSERT_EQ(balloons.size(), 1u);
    // find must return 0: the balloon has to begin with this text, and what follows is left open.
    // The log line is compared in full.
    EXPECT_EQ(balloons[0].text.find("Ошибка торрента 'Тест'." + c.balloon_end), 0u);
    ASSERT_EQ(logs.size(), 1u);
    const std::string log_end = c.block_folder ? "Ошибка при создании папки торрента '" + folder + "sub\\deep\\'."
                                               : "Ошибка при создании файла '" + PathOf(0) + "'";
    EXPECT_EQ(logs[0].first, Log_FormatTimeStamp() + "Ошибка торрента 'Тест'.    " + log_end);
  }
}

TEST_F(PieceWrite, AFailedWriteDoesNotCountThePiece) {
  Build({{{"a"}, 300}, {{"b"}, 300}}, 256);
  // The size is already right, so the size check passes and the failure comes from the write
  // itself.
  ASSERT_TRUE(vktest::WriteFile(PathOf(1), std::string(300, '\0')));
  // b is open, but only for reading, while it counts as open for writing:
  // its part of piece 1 cannot be stored.
  ASSERT_TRUE(File(1).FileHandle.open(PathOf(1), plat::OpenMode::Read));
  File(1).OpenForWrite = 1;
  EXPECT_EQ(Write(1), kWriteFileError);
  EXPECT_FALSE(Have(1));
  // 44 bytes of piece 1 belong to a, where nothing hinders the write, yet a's count stays at 0 as
  // well: no counter moves unless the whole piece is stored.
  EXPECT_EQ(File(0).DoneBytes, 0);
  EXPECT_EQ(File(1).DoneBytes, 0);
  EXPECT_EQ(t->FilesInfo.HaveBytes, 0);
  EXPECT_EQ(t->FilesInfo.PiecesHave, 0);
  EXPECT_EQ(t->State, kStateError);
  EXPECT_FALSE(File(0).FileHandle.is_open());
  EXPECT_FALSE(File(1).FileHandle.is_open());
  ASSERT_EQ(balloons.size(), 1u);
  EXPECT_EQ(balloons[0].text, "Ошибка торрента 'Тест'.\nОшибка записи в файл '" + PathOf(1) + "'");

  // Opened read-only for an upload, with its mark saying so: reopened for
  // writing first.
  t->State = kStateDownloading;
  ASSERT_TRUE(File(1).FileHandle.open(PathOf(1), plat::OpenMode::Read));
  File(1).OpenForWrite = 0;
  EXPECT_EQ(Write(1), kWriteOk);
  EXPECT_EQ(File(1).OpenForWrite, 1);
  EXPECT_EQ(OnDisk(1).substr(0, 212), Expected(1).substr(0, 212));
  EXPECT_EQ(File(0).DoneBytes, 44);
  EXPECT_EQ(File(1).DoneBytes, 212);
}

TEST_F(PieceWrite, HaveGoesOnlyToThePeersTheRuleAllows) {
  Build({{{"a"}, 1024}}, 256);
  struct PeerSetup { uint64_t conn; uint8_t handshake, am_interested, peer_choking; };
  const PeerSetup setups[] = {
      {0x7F01, 1, 1, 0},  // we want its pieces and it lets us have them
      {0x7F02, 1, 0, 0},  // downloads from us only
      {0x7F03, 1, 1, 1},  // chokes us
      {0, 0, 1, 0},       // not connected
      {0x7F05, 0, 1, 0},  // handshake not done: gets the piece in our bitfield
  };
  for (const auto& s : setups) {
    PeerRec& p = t->Peers.Append();
    p.Conn = s.conn;
    p.ConnKind = s.conn ? kConnOutgoing : kConnNone;
    p.HandshakeDone = s.handshake;
    p.AmInterested = s.am_interested;
    p.PeerChoking = s.peer_choking;
  }
  // The got column follows the order of setups. Only with both settings on is the message held
  // back from connected peers, and then it goes just to a peer whose pieces we want and who does
  // not choke us.
  struct Case { uint8_t lan, no_have; std::vector<bool> got; };
  const Case cases[] = {
      {0, 0, {true, true, true, false, false}},
      {1, 0, {true, true, true, false, false}},
      {0, 1, {true, true, true, false, false}},
      {1, 1, {true, false, false, false, false}},
  };
  // Each case writes a new piece, 0 to 3, which uses up the four pieces of the torrent.
  int32_t piece = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << int(c.lan) << int(c.no_have));
    // Nothing sends these queues here, so they are emptied to leave only this round's message to
    // count.
    for (PeerRec& p : t->Peers) p.SendQueue.clear();
    ctx.Settings.LanOptimization = c.lan;
    ctx.Settings.NoHave = c.no_have;
    // Telling the peers walks the same list that the cursor points into. The cursor is put on the
    // fourth peer to show that the walk leaves it in place.
    auto cursor = std::next(t->Peers.begin(), 3);
    t->Peers.Cursor = cursor;
    ASSERT_EQ(Write(piece), kWriteOk);
    EXPECT_EQ(t->Peers.Cursor, cursor);
    size_t k = 0;
    for (PeerRec& p : t->Peers) {
      SCOPED_TRACE(k);
      ASSERT_EQ(p.SendQueue.size(), c.got[k] ? 1u : 0u);
      if (c.got[k]) {
        const SendQueueRec& m = p.SendQueue.front();
        ASSERT_EQ(m.Length, 9);
        // A have message: the length 5 in four bytes, the id 4, then the piece index in four
        // bytes, highest byte first.
        const uint8_t want[9] = {0, 0, 0, 5, 4, 0, 0, 0, static_cast<uint8_t>(piece)};
        EXPECT_EQ(std::memcmp(m.Buffer.get(), want, 9), 0);
      }
      ++k;
    }
    ++piece;
  }
}

TEST_F(PieceWrite, TheLastWantedPieceCompletesTheTorrentOnce) {
  struct Case { uint8_t state_before; uint8_t state_after; size_t balloons; };
  const Case cases[] = {
      {kStateDownloading, kStateSeeding, 1},
      {kStatePaused, kStateSeeding, 1},
      {kStateError, kStateError, 0},  // an error found meanwhile stands
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(int(c.state_before));
    // Pieces 2 and 3 lie in a skipped file and stay missing.
    Build({{{"a"}, 512}, {{"s"}, 512, 3}}, 256);
    balloons.clear();
    // Only pieces 0 and 1 count as wanted, so the torrent completes with half of its pieces.
    ASSERT_EQ(t->FilesInfo.WantedPieces, 2);
    PeerRec& peer = t->Peers.Append();
    peer.Conn = 0x7F01;
    peer.HandshakeDone = 1;
    ASSERT_EQ(Write(0), kWriteOk);
    EXPECT_EQ(t->State, kStateDownloading);

    // Another piece has a block out to the peer; the last piece's own blocks
    // had counted when they arrived.
    PieceInProgressRec& other = InProgress(2, Piece(2), 0);
    other.Blocks[0].Requester = peer.Conn;
    PieceInProgressRec& last = InProgress(1, Piece(1));
    // This block names the same peer but is no longer counted. If completion took it off again,
    // the counters would miss 0.
    last.Blocks[0].Requester = peer.Conn;
    t->OutstandingRequests = 1;
    peer.Outstanding = 1;
    t->State = c.state_before;
    Peer_VerifyCompletedPiece(ctx, last);
    EXPECT_TRUE(Have(1));
    EXPECT_FALSE(Have(2));
    EXPECT_EQ(t->FilesInfo.WantedPiecesHave, 2);
    EXPECT_EQ(t->State, c.state_after);
    // A case that shows a balloon is one that completes. Completion gives up the request for piece
    // 2, while a torrent in the error state keeps it.
    EXPECT_EQ(t->OutstandingRequests, c.balloons ? 0 : 1);
    EXPECT_EQ(peer.Outstanding, c.balloons ? 0 : 1);
    ASSERT_EQ(balloons.size(), c.balloons);
    if (c.balloons) {
      EXPECT_EQ(balloons[0].text, "Скачан торрент 'Тест'");
      EXPECT_EQ(balloons[0].icon, kBalloonInfo);
    }
    // A piece written after that shows nothing more.
    ASSERT_EQ(Write(1), kWriteOk);
    EXPECT_EQ(balloons.size(), c.balloons);
  }
}

TEST_F(PieceWrite, AFailedCheckIsWastedAndLogged) {
  Build({{{"a"}, 40000}}, 32768);
  // Not every block has arrived: nothing happens.
  PieceInProgressRec& waiting = InProgress(0, Piece(0), 0b01);
  Peer_VerifyCompletedPiece(ctx, waiting);
  ASSERT_EQ(t->PiecesInProgress.size(), 1u);
  EXPECT_EQ(waiting.Blocks[0].Received, 1);
  t->PiecesInProgress.clear();

  std::string bad = Piece(0);
  // One flipped bit in the second block is enough to fail the hash. The whole piece of 32768 bytes
  // counts as wasted and no file is created.
  bad[20000] ^= 1;
  PieceInProgressRec& piece = InProgress(0, bad);
  Peer_VerifyCompletedPiece(ctx, piece);
  EXPECT_TRUE(t->PiecesInProgress.empty());
  EXPECT_EQ(t->WastedBytes, 32768);
  EXPECT_FALSE(Have(0));
  EXPECT_EQ(plat::File_GetSize(PathOf(0)), -1);
  EXPECT_TRUE(balloons.empty());
  ASSERT_EQ(logs.size(), 1u);
  EXPECT_EQ(logs[0].first, Log_FormatTimeStamp() +
                               "При приеме части 0 торрента 'Тест' произошла ошибка: - не совпал SHA1 хеш с ожидаемым!");
  EXPECT_EQ(logs[0].second, kLogImageWarning);

  // A piece of the wrong size is wasted and left to time out.
  PieceInProgressRec& odd = InProgress(0, Piece(0).substr(0, 30000));
  Peer_VerifyCompletedPiece(ctx, odd);
  // Unlike a piece with a wrong hash, this one stays in the list. Its blocks are marked as not
  // received, and its 30000 bytes are added to the waste.
  ASSERT_EQ(t->PiecesInProgress.size(), 1u);
  EXPECT_EQ(t->WastedBytes, 32768 + 30000);
  EXPECT_EQ(odd.Blocks[0].Received, 0);
  EXPECT_EQ(odd.Blocks[1].Received, 0);
}

TEST_F(PieceWrite, ANewFileTakesItsBoundaryPartsFromThePieceStateFile) {
  // s spans pieces 0 to 3 and shares 0 with a and 3 with b.
  Build({{{"a"}, 100}, {{"s"}, 700, 3}, {{"b"}, 50}}, 256);
  // Piece 0 holds the first 156 bytes of s and piece 3 its last 32. Both parts go to the
  // piece-state file while s is skipped.
  ASSERT_EQ(Write(0), kWriteOk);
  ASSERT_EQ(Write(3), kWriteOk);
  ASSERT_EQ(Records().size(), 2u);
  EXPECT_EQ(plat::File_GetSize(PathOf(1)), -1);

  // The user wants s after all: the first piece written into it creates it
  // with the stored parts in place.
  File(1).Priority = 1;
  ASSERT_EQ(Write(1), kWriteOk);
  std::string s = OnDisk(1);
  ASSERT_EQ(s.size(), 700u);
  EXPECT_EQ(s.substr(0, 156), Expected(1).substr(0, 156));
  // 668 is 700 - 32, where the part from piece 3 begins. The bytes between 412 and 667 belong to
  // piece 2, which is still to come.
  EXPECT_EQ(s.substr(668), Expected(1).substr(668));
  ASSERT_EQ(Write(2), kWriteOk);
  EXPECT_EQ(OnDisk(1), Expected(1));
  // 156 + 256 + 256 + 32 = 700: the two parts copied from their records count like the two written
  // directly.
  EXPECT_EQ(File(1).DoneBytes, 700);
  EXPECT_TRUE(logs.empty());
}

TEST_F(PieceWrite, APartialPieceKeepsOnlyItsReceivedBlocks) {
  // Piece 0: s takes bytes 0 to 20000 (blocks 0 and 1), b the rest.
  Build({{{"s"}, 20000, 3}, {{"b"}, 200000}}, 65536);
  std::vector<uint8_t> mask = {0b0101};  // blocks 0 and 2
  // The mask works both ways: it says which blocks arrived and comes back with those that were
  // really kept.
  ASSERT_EQ(Write(0, 1, &mask), kWriteOk);
  // Block 1 is missing, so s's part is not kept and block 0 counts as
  // missing too.
  EXPECT_EQ(mask[0], 0b0100);
  EXPECT_TRUE(Records().empty());
  std::string b = OnDisk(1);
  ASSERT_EQ(b.size(), 200000u);
  const std::string want = Expected(1);
  EXPECT_EQ(b.substr(0, 12768), std::string(12768, '\0'));  // block 1 did not arrive
  // In b, each offset is the piece offset less 20000. Block 2 starts at 32768 in the piece and so
  // at 12768 in b, and block 3 at 29152.
  EXPECT_EQ(b.substr(12768, 16384), want.substr(12768, 16384));
  EXPECT_EQ(b.substr(29152, 16384), std::string(16384, '\0'));
  // Kept blocks are not verified, so neither the piece bit nor the byte counters may move.
  EXPECT_FALSE(Have(0));
  EXPECT_EQ(File(1).DoneBytes, 0);
  EXPECT_EQ(t->FilesInfo.HaveBytes, 0);
  EXPECT_TRUE(balloons.empty());
  EXPECT_TRUE(logs.empty());

  // Blocks 0 and 1 together cover all 20000 bytes of s, so its part can now be stored, and the
  // mask comes back unchanged.
  mask = {0b1011};  // blocks 0, 1 and 3
  ASSERT_EQ(Write(0, 1, &mask), kWriteOk);
  EXPECT_EQ(mask[0], 0b1011);
  auto records = Records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].second, 1);  // partial
  EXPECT_EQ(records[0].first.data, Expected(0));
  b = OnDisk(1);
  EXPECT_EQ(b.substr(0, 12768), want.substr(0, 12768));
  EXPECT_EQ(b.substr(29152, 16384), want.substr(29152, 16384));
  // A partial record is not listed among the entries, and a read that asks for verified data is
  // told there is no record.
  EXPECT_TRUE(t->FilesInfo.Map.PieceFileEntries.empty());
  std::vector<uint8_t> data;
  EXPECT_FALSE(PieceFile_ReadRecord(t->PieceFile, {0, 0, 20000}, 0, data));
  EXPECT_EQ(t->PieceFile.State, kPieceFileNoRecord);

  // The verified piece replaces the partial record.
  ASSERT_EQ(Write(0), kWriteOk);
  records = Records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].second, 0);
  EXPECT_TRUE(PieceFile_ReadRecord(t->PieceFile, {0, 0, 20000}, 0, data));
  // 65536 - 20000 = 45536 bytes of piece 0 lie in b, and now they are all there.
  EXPECT_EQ(OnDisk(1).substr(0, 45536), want.substr(0, 45536));
  EXPECT_TRUE(Have(0));
}

TEST_F(PieceWrite, ATornPieceStateFileIsMendedAndItsLossReported) {
  // a and c are skipped; piece 1 keeps a's end, piece 2 c's start.
  Build({{{"a"}, 300, 3}, {{"b"}, 400}, {{"c"}, 300, 3}}, 256);
  // Piece 1 holds the last 44 bytes of a and then 212 of b. Piece 2 holds 188 bytes of b and then
  // the first 68 of c, from 188 to 256.
  const StoredPart kept{1, 0, 44, Piece(1).substr(0, 44)}, lost{2, 188, 256, Piece(2).substr(188)};
  std::string garbage = vktest::RecordBytes({9, 0, 30, std::string(30, 'g')});
  // The flipped bit spoils this record. The one behind it is intact but is lost too, since the
  // mended file keeps only what stands before the damage.
  garbage[2] ^= 1;
  ASSERT_TRUE(vktest::WriteFile(t->PieceFile.Path, vktest::PieceFileBytes(meta.InfoHash, {kept}) + garbage +
                                                       vktest::RecordBytes(lost)));
  // Pieces 1 and 2 were present, b written whole.
  FilesInfoRec& fi = t->FilesInfo;
  Torrent_SetPieceBit(fi.Map.HaveBits, 1, 1);
  Torrent_SetPieceBit(fi.Map.HaveBits, 2, 1);
  fi.Map.PieceFileEntries = {{1, 0, 44}, {2, 188, 256}};
  fi.PiecesHave = 2;
  fi.HaveBytes = 400;
  File(1).DoneBytes = 400;

  ASSERT_EQ(Write(0), kWriteOk);
  EXPECT_TRUE(Have(0));
  EXPECT_TRUE(Have(1));
  EXPECT_FALSE(Have(2));
  // Piece 2 lost its part of c and is dropped, so its 188 bytes in b stop counting although they
  // are still on disk.
  EXPECT_EQ(fi.HaveBytes, 400 - 188);
  EXPECT_EQ(File(1).DoneBytes, 400 - 188);
  // Two were present, piece 2 is lost and piece 0 is gained. The torrent goes on downloading,
  // because the write itself succeeded.
  EXPECT_EQ(fi.PiecesHave, 2);
  EXPECT_EQ(t->State, kStateDownloading);
  auto records = Records();
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].first.piece, 1);
  EXPECT_EQ(records[1].first.piece, 0);
  const std::string text = "Ошибка торрента 'Тест'.\nОшибка в файле '" + t->PieceFile.Path + "'. Код: 5";
  ASSERT_EQ(balloons.size(), 1u);
  EXPECT_EQ(balloons[0].text, text);
  EXPECT_EQ(balloons[0].icon, 3);
  ASSERT_EQ(logs.size(), 1u);
  EXPECT_EQ(logs[0], std::make_pair(text, kLogImageTorrentError));

  // A refused part is reported: a foreign file drops every stored piece.
  ASSERT_TRUE(vktest::WriteFile(t->PieceFile.Path, vktest::PieceFileBytes(plat::Sha1("other", 5), {})));
  // The handle is closed so that the next write opens the file anew and meets the other torrent's
  // hash in it.
  t->PieceFile.File.close();
  balloons.clear();
  EXPECT_EQ(Write(3), kWritePieceFileError);
  // Pieces 0 and 1 both relied on stored parts, so they go as well. Here the new part cannot be
  // stored either, and the torrent ends in the error state.
  EXPECT_FALSE(Have(0));
  EXPECT_FALSE(Have(1));
  EXPECT_FALSE(Have(3));
  EXPECT_EQ(t->State, kStateError);
  ASSERT_EQ(balloons.size(), 1u);
  EXPECT_EQ(balloons[0].text, "Ошибка торрента 'Тест'.\nОшибка в файле '" + t->PieceFile.Path + "'. Код: 4");
}

TEST(DiskHelpers, CreateParentFoldersMakesEveryFolderButTheLast) {
  const std::string dir = vktest::ScratchDir("disk_create_folders");
  EXPECT_EQ(Disk_CreateParentFolders(""), 1);
  // Forward slashes separate folders too. The last field is taken as the file name and is not
  // created.
  ASSERT_EQ(Disk_CreateParentFolders(dir + "/a/b/file.bin"), 1);
  EXPECT_TRUE(plat::Path_IsDir(dir + "\\a"));
  EXPECT_TRUE(plat::Path_IsDir(dir + "\\a\\b"));
  EXPECT_FALSE(plat::Path_IsDir(dir + "\\a\\b\\file.bin"));
  EXPECT_FALSE(plat::Path_IsFile(dir + "\\a\\b\\file.bin"));
  EXPECT_EQ(Disk_CreateParentFolders(dir + "\\a\\b\\file.bin"), 1);
  // The trailing backslash leaves the last field empty, so y counts as a folder and is made.
  ASSERT_EQ(Disk_CreateParentFolders(dir + "\\x\\\\y\\"), 1);  // empty fields are passed over
  EXPECT_TRUE(plat::Path_IsDir(dir + "\\x\\y"));
  ASSERT_TRUE(vktest::WriteFile(dir + "\\f", "x"));
  // f is a plain file, so no folder can be made below it and the call fails.
  EXPECT_EQ(Disk_CreateParentFolders(dir + "\\f\\g\\file.bin"), 0);
}

TEST(DiskHelpers, ZeroFillUsesItsChunks) {
  struct Case { int64_t size, chunk, count; };
  // From 104857600 bytes on the chunk is 10485760, below that 1048576, and a smaller file is
  // filled in one chunk of its own size. The count is the size divided by the chunk, rounded up.
  const Case cases[] = {
      {104857600, 10485760, 10}, {104857599, 1048576, 100}, {1048576, 1048576, 1}, {1048575, 1048575, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.size);
    int64_t chunk = Disk_ZeroFillChunk(c.size);
    EXPECT_EQ(chunk, c.chunk);
    EXPECT_EQ((c.size + chunk - 1) / chunk, c.count);
  }
  const std::string dir = vktest::ScratchDir("disk_zero_fill");
  const std::string path = dir + "\\z.bin";
  // The old file is longer than the new size, so the fill must also cut it down, not just
  // overwrite its start.
  ASSERT_TRUE(vktest::WriteFile(path, std::string(5000000, 'x')));
  const int64_t size = 2 * 1048576 + 7;  // three chunks, the last one 7 bytes
  ASSERT_EQ(Disk_FillFileZeros(path, size), 1);
  std::string bytes;
  ASSERT_TRUE(vktest::ReadFile(path, bytes));
  EXPECT_EQ(bytes, std::string(static_cast<size_t>(size), '\0'));
  ASSERT_EQ(Disk_FillFileZeros(path, 0), 1);
  EXPECT_EQ(plat::File_GetSize(path), 0);
  // The parent folder does not exist, and the fill does not create it.
  EXPECT_EQ(Disk_FillFileZeros(dir + "\\missing\\z.bin", 10), 0);
}

TEST(DiskHelpers, PreallocationAsksForFreeSpaceFirst) {
  // TransferEnv is shared with the other tests, so it is saved here and put back at the end.
  const auto saved = TransferEnv;
  const std::string dir = vktest::ScratchDir("disk_prealloc");
  const std::string path = dir + "\\p.bin";
  struct Case { int64_t free, size; uint8_t result; };
  // Free space must be larger than the file: 300000 for 300000 is refused, one byte more is
  // enough. An unknown amount, -1, lets the file be made.
  const Case cases[] = {{-1, 300000, 1}, {300000, 300000, 0}, {300001, 300000, 1}, {-1, 0, 1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.free << " " << c.size);
    // Removing the file of the previous case makes the size of -1 below prove that a refused call
    // created nothing.
    plat::File_Delete(path);
    const int64_t free = c.free;
    TransferEnv.FreeBytes = [free](const std::string&) { return free; };
    EXPECT_EQ(Disk_PreallocateFile(path, c.size), c.result);
    EXPECT_EQ(plat::File_GetSize(path), c.result ? c.size : -1);
  }
  // The platform's own answer: a file on this drive fits.
  TransferEnv.FreeBytes = nullptr;
  EXPECT_GT(plat::Disk_FreeBytes(path), 0);
  ASSERT_TRUE(vktest::WriteFile(path, "old bytes"));
  EXPECT_EQ(Disk_PreallocateFile(path, 4096), 1);
  std::string bytes;
  ASSERT_TRUE(vktest::ReadFile(path, bytes));
  // Preallocating over an existing file leaves none of its old bytes.
  EXPECT_EQ(bytes, std::string(4096, '\0'));
  TransferEnv = saved;
}

}  // namespace
