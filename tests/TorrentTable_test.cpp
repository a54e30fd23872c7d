/*
 * Takes torrents of a few small files from disk to a verified piece bitmap. Prepare writes the
 * files in a chosen state and builds the file table, Torrent_ResumeFromFiles sets bits from file
 * sizes alone, and Torrent_CheckPieces then hashes the data and corrects those bits. Bytes of
 * skipped files that share a piece with a wanted one come from the piece-state file. The size
 * check, the counters, the bit access and the progress report are tested on the same structures.
 * The global ProgressList links them: a check stops once its entry is gone.
 */
#include <gtest/gtest.h>

#include <thread>

#include "core/Torrent.h"
#include "tests/TorrentFixture.h"
#include "transfer/PieceFile.h"

namespace {
using namespace vk;
using vktest::FixtureFile;

// Small enough to work out by hand: piece p starts at stream offset 64 * p.
constexpr int32_t kPL = 64;

// The character at index p stands for piece p, so "1011" means that only piece 1 is absent.
std::string Bits(const PieceMapRec& map, int64_t pieces) {
  std::string s;
  for (int64_t p = 0; p < pieces; ++p) s += Torrent_GetPieceBit(map.HaveBits, p) ? '1' : '0';
  return s;
}

// What is on disk for one file of a case.
enum Disk { kWhole, kMissing, kShort, kCorrupt };

// Keeps together what a resume and a check share. The bits, file table and stored-part list in
// map, and piece_file, are changed by the calls, so each case needs a fresh one.
struct Prepared {
  std::string folder;
  TorrentMetaRec meta;
  PieceMapRec map;
  PieceFileRec piece_file;
  int64_t pieces = 0;
};

// Writes the files of a torrent to a fresh folder as disk says and builds
// its table; a piece-state file with parts is written when parts are given.
Prepared Prepare(const std::string& scratch, bool multi, const std::vector<FixtureFile>& files,
                 const std::vector<Disk>& disk, const std::vector<vktest::StoredPart>& parts = {}) {
  Prepared p;
  // The trailing backslash is needed because file names are appended directly.
  p.folder = vktest::ScratchDir(scratch) + "\\";
  p.meta = vktest::MakeMeta("T", multi, files, kPL);
  for (size_t k = 0; k < files.size(); ++k) {
    std::string data = vktest::FileData(files, k);
    if (disk[k] == kMissing) continue;
    // Cutting or flipping a byte needs a file that is not empty. The flipped byte is the middle
    // one: in a file of 200 bytes that is byte 100, which lies in piece 1.
    if (disk[k] == kShort) data.pop_back();
    if (disk[k] == kCorrupt) data[data.size() / 2] ^= 0x55;
    std::string rel;
    for (const auto& c : files[k].path) rel += (rel.empty() ? "" : "\\") + c;
    EXPECT_TRUE(vktest::WriteTree(p.folder, rel, data));
  }
  p.pieces = p.meta.Geometry().PieceCount();
  // Rounds up to whole bytes and adds a spare one, which the bit functions do not address: 4
  // pieces take 2 bytes, 9 take 3.
  p.map.HaveBits.assign(static_cast<size_t>((p.pieces + 7) / 8 + 1), 0);
  p.piece_file.Path = p.folder + "T" + kPieceFileSuffix;
  p.piece_file.InfoHash = p.meta.InfoHash;
  if (!parts.empty()) {
    // The stored parts carry the same info hash as piece_file, and listing them here fills the
    // entries that the later resume and check use.
    EXPECT_TRUE(vktest::WriteFile(p.piece_file.Path, vktest::PieceFileBytes(p.meta.InfoHash, parts)));
    EXPECT_EQ(PieceFile_ListRecords(p.piece_file, p.map.PieceFileEntries), 0);
  }
  EXPECT_EQ(Torrent_BuildFileTable(p.folder, p.map, p.meta, ""), 1);
  // A check goes on only while its progress entry is listed.
  ProgressList.clear();
  ProgressList.push_back({p.meta.InfoHashHex, 0, 0});
  return p;
}

// The piece of the stream from..to of a fixture.
std::string Slice(const std::vector<FixtureFile>& files, int64_t from, int64_t to) {
  // The end is exclusive, so 100 to 128 gives 28 bytes of the files laid end to end.
  return vktest::StreamOf(files).substr(static_cast<size_t>(from), static_cast<size_t>(to - from));
}

// Offsets within a piece follow from the stream: a ends at 100, which is 36 bytes into piece 1.
// LastPieceEnd is exclusive, so b, ending at 128, has 64 and not 0. The empty file keeps its
// position but has EndOffset one below StartOffset.
TEST(FileTable, GeometryOfFilesAcrossPieces) {
  std::vector<FixtureFile> files = {{{"a"}, 100}, {{"e"}, 0}, {{"d", "b"}, 28}, {{"c"}, 64}};
  Prepared p = Prepare("table_geometry", true, files, {kMissing, kMissing, kMissing, kMissing});
  ASSERT_EQ(p.map.Files.size(), 5u);  // plus the spare element
  struct Want { const char* path; int32_t first, last, off, end; int64_t start, stop; };
  const Want want[] = {{"a", 0, 1, 0, 36, 0, 99},
                       {"e", 1, 1, 36, 36, 100, 99},
                       {"d\\b", 1, 1, 36, 64, 100, 127},
                       {"c", 2, 2, 0, 64, 128, 191}};
  for (size_t k = 0; k < 4; ++k) {
    SCOPED_TRACE(k);
    const FileRec& f = p.map.Files[k];
    EXPECT_EQ(f.Path, want[k].path);
    EXPECT_EQ(f.FirstPiece, want[k].first);
    EXPECT_EQ(f.LastPiece, want[k].last);
    EXPECT_EQ(f.FirstPieceOffset, want[k].off);
    EXPECT_EQ(f.LastPieceEnd, want[k].end);
    EXPECT_EQ(f.StartOffset, want[k].start);
    EXPECT_EQ(f.EndOffset, want[k].stop);
    EXPECT_EQ(f.Allocated, 0);
  }
  EXPECT_EQ(p.map.Files[4].Length, 0);
}

// A file counts as allocated only at its exact length, while DoneBytes takes the size found, here
// 49 of 50. A torrent without files, or with a file that has no path, is refused with 0.
TEST(FileTable, SizesOnDiskAndRefusals) {
  std::vector<FixtureFile> files = {{{"a"}, 100}, {{"b"}, 50}};
  Prepared p = Prepare("table_sizes", true, files, {kWhole, kShort});
  EXPECT_EQ(p.map.Files[0].Allocated, 1);
  EXPECT_EQ(p.map.Files[0].DoneBytes, 100);
  EXPECT_EQ(p.map.Files[1].Allocated, 0);
  EXPECT_EQ(p.map.Files[1].DoneBytes, 49);

  PieceMapRec map;
  TorrentMetaRec none = p.meta;
  none.Files.clear();
  EXPECT_EQ(Torrent_BuildFileTable(p.folder, map, none, ""), 0);
  TorrentMetaRec no_path = p.meta;
  no_path.Files.back().Path.clear();
  EXPECT_EQ(Torrent_BuildFileTable(p.folder, map, no_path, ""), 0);
}

// Each path component is cleaned by itself: ".." becomes "_", and a colon, slash or backslash
// inside a name becomes "_", so "C:\x" turns into "C__x" and only the joins between components
// remain separators.
TEST(FileTable, HostilePathsStayInsideTheSaveFolder) {
  std::vector<FixtureFile> files = {{{"..", "..", "evil"}, 10}, {{"C:\\x", "a/b"}, 10}};
  TorrentMetaRec meta = vktest::MakeMeta("..", true, files, kPL);
  PieceMapRec map;
  std::string folder = vktest::ScratchDir("table_hostile") + "\\";
  ASSERT_EQ(Torrent_BuildFileTable(folder, map, meta, ""), 1);
  EXPECT_EQ(map.Files[0].Path, "_\\_\\evil");
  EXPECT_EQ(map.Files[1].Path, "C__x\\a_b");
  // A single-file name given by the user or a list file is one safe name.
  TorrentMetaRec single = vktest::MakeMeta("s", false, {{{"f"}, 10}}, kPL);
  ASSERT_EQ(Torrent_BuildFileTable(folder, map, single, "..\\..\\x"), 1);
  EXPECT_EQ(map.Files[0].Path.find('\\'), std::string::npos);
}

// The resume judges by length alone: 200 bytes on disk set all 4 bits and 199 set none.
TEST(FastResume, SingleFileNeedsItsExactLength) {
  std::vector<FixtureFile> files = {{{"f"}, 200}};
  for (Disk d : {kWhole, kShort}) {
    SCOPED_TRACE(d);
    Prepared p = Prepare("resume_single", false, files, {d});
    // Starts at -1 to show that the resume sets the value itself, also when it finds nothing.
    int64_t present = -1;
    ASSERT_EQ(Torrent_ResumeFromFiles(p.folder, p.map, p.meta, present, p.map.PieceFileEntries), 1);
    EXPECT_EQ(Bits(p.map, 4), d == kWhole ? "1111" : "0000");
    EXPECT_EQ(present, d == kWhole ? 200 : 0);
  }
  // A single-file torrent whose path has two components gets a file table, but the resume refuses
  // it with 0.
  TorrentMetaRec deep = vktest::MakeMeta("d", false, {{{"x", "y"}, 10}}, kPL);
  PieceMapRec map;
  int64_t present = 0;
  ASSERT_EQ(Torrent_BuildFileTable("", map, deep, ""), 1);
  EXPECT_EQ(Torrent_ResumeFromFiles("", map, deep, present, map.PieceFileEntries), 0);
}

TEST(FastResume, LastPieceOfAFileBeforeAMissingOneIsNotMarked) {
  // a fills pieces 0..1 and the start of 2; b (missing, wanted) the rest.
  std::vector<FixtureFile> files = {{{"a"}, 150}, {{"b"}, 100}};
  Prepared p = Prepare("resume_multi", true, files, {kWhole, kMissing});
  int64_t present = 0;
  ASSERT_EQ(Torrent_ResumeFromFiles(p.folder, p.map, p.meta, present, p.map.PieceFileEntries), 1);
  // The 22 bytes of a in piece 2 are not counted, so present is two whole pieces, 128.
  EXPECT_EQ(Bits(p.map, 4), "1100");
  EXPECT_EQ(present, 128);

  // After the check every piece wholly inside a is present, the shared one not.
  Torrent_CheckPieces(p.folder, p.pieces - 1, p.pieces, p.map, p.meta, present, p.map.PieceFileEntries, p.piece_file);
  EXPECT_EQ(Bits(p.map, 4), "1100");
  EXPECT_EQ(present, 128);
}

struct CheckCase {
  const char* name;
  bool multi;
  std::vector<FixtureFile> files;
  std::vector<Disk> disk;
  const char* bits;  // after the check
  int64_t present;
};

// Runs the resume and then the check for each case, so the expected bits are the hash results and
// not the guess by size. The single corrupt file first gets all 200 bytes and ends with 64 + 64 +
// 8 = 136.
TEST(HashCheck, TableOfDiskStates) {
  const std::vector<FixtureFile> one = {{{"f"}, 200}};  // 4 pieces, the last 8 bytes
  // The middle file covers 100 to 150 and so touches pieces 1 and 2. Without it pieces 0 and 3
  // remain, 64 + 48 = 112 bytes; a wrong length costs the same as a missing file.
  const std::vector<FixtureFile> three = {{{"a"}, 100}, {{"b"}, 50}, {{"c"}, 90}};  // 240: 4 pieces
  const CheckCase cases[] = {
      {"single complete", false, one, {kWhole}, "1111", 200},
      {"single corrupt", false, one, {kCorrupt}, "1011", 136},
      {"single missing", false, one, {kMissing}, "0000", 0},
      {"single wrong size", false, one, {kShort}, "0000", 0},
      {"multi complete", true, three, {kWhole, kWhole, kWhole}, "1111", 240},
      {"multi middle missing", true, three, {kWhole, kMissing, kWhole}, "1001", 112},
      {"multi middle wrong size", true, three, {kWhole, kShort, kWhole}, "1001", 112},
      {"multi last corrupt", true, three, {kWhole, kWhole, kCorrupt}, "1110", 192},
      // Files that end on piece boundaries: each piece is judged when the
      // next one starts.
      {"aligned files", true, {{{"a"}, 64}, {{"b"}, 64}, {{"c"}, 10}}, {kWhole, kWhole, kWhole}, "111", 138},
      {"aligned total", true, {{{"a"}, 30}, {{"b"}, 98}}, {kWhole, kWhole}, "11", 128},
      {"single aligned", false, {{{"f"}, 128}}, {kWhole}, "11", 128},
      // An empty file holds no byte: it neither breaks nor adds a piece.
      {"empty file between", true, {{{"a"}, 100}, {{"e"}, 0}, {{"c"}, 140}}, {kWhole, kMissing, kWhole}, "1111", 240},
      {"empty file last", true, {{{"a"}, 100}, {{"e"}, 0}}, {kWhole, kWhole}, "11", 100},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Prepared p = Prepare("check_table", c.multi, c.files, c.disk);
    int64_t present = 0;
    ASSERT_EQ(Torrent_ResumeFromFiles(p.folder, p.map, p.meta, present, p.map.PieceFileEntries), 1);
    Torrent_CheckPieces(p.folder, p.pieces - 1, p.pieces, p.map, p.meta, present, p.map.PieceFileEntries,
                        p.piece_file);
    EXPECT_EQ(Bits(p.map, p.pieces), c.bits);
    EXPECT_EQ(present, c.present);
  }
}

// More pieces than buffers in flight: hashed on several threads, judged in
// piece order; two bad pieces among them, one of them the short last piece.
TEST(HashCheck, ManyPiecesAreJudgedInOrderOnSeveralThreads) {
  const int64_t size = 300 * kPL + 17;  // 301 pieces
  // The border between the files falls inside piece 100: a gives its first 5 bytes and b the other
  // 59, so a piece put together from two files is hashed too.
  std::vector<FixtureFile> files = {{{"a"}, size / 3}, {{"b"}, size - size / 3}};
  Prepared p = Prepare("check_many", true, files, {kWhole, kWhole});
  // One byte of piece 7 and one of the last piece are changed on disk.
  std::string a, b;
  ASSERT_TRUE(vktest::ReadFile(p.folder + "a", a));
  ASSERT_TRUE(vktest::ReadFile(p.folder + "b", b));
  // Byte 453 of the stream, in piece 7, which covers 448 to 512.
  a[7 * kPL + 5] ^= 1;
  b[b.size() - 3] ^= 1;
  ASSERT_TRUE(vktest::WriteFile(p.folder + "a", a));
  ASSERT_TRUE(vktest::WriteFile(p.folder + "b", b));
  int64_t present = 0;
  // There is no resume before this, so the bits start at 0 and each one set comes from a matching
  // hash.
  Torrent_CheckPieces(p.folder, p.pieces - 1, p.pieces, p.map, p.meta, present, p.map.PieceFileEntries, p.piece_file);
  std::string want(static_cast<size_t>(p.pieces), '1');
  want[7] = '0';
  want.back() = '0';
  EXPECT_EQ(Bits(p.map, p.pieces), want);
  EXPECT_EQ(present, size - 17 - kPL);
}

// A corrupt file keeps its length, so the resume marks it complete, and the check has to clear
// bits as well as set them.
TEST(HashCheck, BitsSetByTheResumeAreClearedWhenTheDataIsWrong) {
  std::vector<FixtureFile> files = {{{"a"}, 100}, {{"b"}, 50}};
  Prepared p = Prepare("check_resume_wrong", true, files, {kCorrupt, kWhole});
  int64_t present = 0;
  Torrent_ResumeFromFiles(p.folder, p.map, p.meta, present, p.map.PieceFileEntries);
  EXPECT_EQ(Bits(p.map, 3), "111");
  Torrent_CheckPieces(p.folder, p.pieces - 1, p.pieces, p.map, p.meta, present, p.map.PieceFileEntries, p.piece_file);
  EXPECT_EQ(Bits(p.map, 3), "011");  // the flipped byte is in piece 0
}

// a (wanted) 0..100, b (skipped, missing) 100..200, c (wanted) 200..300:
// piece 1 = a + b's first part, piece 3 = b's last part + c.
const std::vector<FixtureFile> kSkippedMiddle = {{{"a"}, 100}, {{"b"}, 100, 3}, {{"c"}, 100}};

TEST(HashCheck, SkippedFileBoundaryPiecesComeFromThePieceStateFile) {
  auto& f = kSkippedMiddle;
  // A stored part names its piece and its range within that piece. Piece 1 has 36 bytes from a and
  // lacks 36 to 64; piece 3 lacks its first 8 bytes, which come before the 56 from c.
  std::vector<vktest::StoredPart> parts = {{1, 36, 64, Slice(f, 100, 128)}, {3, 0, 8, Slice(f, 192, 200)}};
  Prepared p = Prepare("check_skipped", true, f, {kWhole, kMissing, kWhole}, parts);
  ASSERT_EQ(p.map.PieceFileEntries.size(), 2u);
  int64_t present = 0;
  ASSERT_EQ(Torrent_ResumeFromFiles(p.folder, p.map, p.meta, present, p.map.PieceFileEntries), 1);
  EXPECT_EQ(Bits(p.map, 5), "11011");
  // The 4 is the number of wanted pieces, one less than the torrent has, since piece 2 belongs to
  // b alone.
  Torrent_CheckPieces(p.folder, p.pieces - 1, 4, p.map, p.meta, present, p.map.PieceFileEntries, p.piece_file);
  EXPECT_EQ(Bits(p.map, 5), "11011");
  // Pieces 0, 1 and 3 are full, and the last one holds 300 - 256 = 44 bytes.
  EXPECT_EQ(present, 64 * 3 + 44);
  EXPECT_EQ(Torrent_CountWantedPieces(p.map.Files), 4);
  EXPECT_EQ(Torrent_CountWantedPiecesHave(p.map), 4);
}

TEST(HashCheck, WrongStoredPartClearsOnlyItsPiece) {
  auto& f = kSkippedMiddle;
  std::string bad = Slice(f, 100, 128);
  // Changes byte 36 of piece 1, so its hash fails although a is whole; piece 3 has its own stored
  // part and still matches.
  bad[0] ^= 1;
  std::vector<vktest::StoredPart> parts = {{1, 36, 64, bad}, {3, 0, 8, Slice(f, 192, 200)}};
  Prepared p = Prepare("check_skipped_bad", true, f, {kWhole, kMissing, kWhole}, parts);
  int64_t present = 0;
  Torrent_ResumeFromFiles(p.folder, p.map, p.meta, present, p.map.PieceFileEntries);
  Torrent_CheckPieces(p.folder, p.pieces - 1, 4, p.map, p.meta, present, p.map.PieceFileEntries, p.piece_file);
  EXPECT_EQ(Bits(p.map, 5), "10011");
}

TEST(HashCheck, OnlyTheLastPartStoredStillCompletesItsPiece) {
  // b's first part is not kept: piece 1 cannot be assembled, but the bytes
  // a left in the buffer must not spoil piece 3.
  auto& f = kSkippedMiddle;
  std::vector<vktest::StoredPart> parts = {{3, 0, 8, Slice(f, 192, 200)}};
  Prepared p = Prepare("check_skipped_last", true, f, {kWhole, kMissing, kWhole}, parts);
  int64_t present = 0;
  Torrent_ResumeFromFiles(p.folder, p.map, p.meta, present, p.map.PieceFileEntries);
  Torrent_CheckPieces(p.folder, p.pieces - 1, 4, p.map, p.meta, present, p.map.PieceFileEntries, p.piece_file);
  // Piece 3 is complete from the 8 stored bytes and the first 56 of c.
  EXPECT_EQ(Bits(p.map, 5), "10011");
}

TEST(HashCheck, ALongStoredPartNeverRunsPastTheBuffer) {
  // a leaves 60 bytes of piece 1 in the buffer; b's stored last part is a
  // whole piece (5). Appending it there would overrun the piece buffer.
  std::vector<FixtureFile> f = {{{"a"}, 124}, {{"b"}, 260, 3}, {{"c"}, 70}};
  std::vector<vktest::StoredPart> parts = {{5, 0, 64, Slice(f, 320, 384)}};
  Prepared p = Prepare("check_long_part", true, f, {kWhole, kMissing, kWhole}, parts);
  int64_t present = 0;
  Torrent_ResumeFromFiles(p.folder, p.map, p.meta, present, p.map.PieceFileEntries);
  Torrent_CheckPieces(p.folder, p.pieces - 1, 4, p.map, p.meta, present, p.map.PieceFileEntries, p.piece_file);
  // Piece 5 matches from its stored copy alone, and 6 and 7 come from c. Piece 1 lacks its last 4
  // bytes, which were not stored.
  EXPECT_EQ(Bits(p.map, p.pieces), "10000111");
}

// Here b is both stored in parts and whole on disk. Reading b from disk must not undo pieces 1 and
// 3, and piece 2 is found as well, although it is not wanted.
TEST(HashCheck, SkippedFilePresentOnDiskKeepsThePieceItsPartCompleted) {
  auto& f = kSkippedMiddle;
  std::vector<vktest::StoredPart> parts = {{1, 36, 64, Slice(f, 100, 128)}, {3, 0, 8, Slice(f, 192, 200)}};
  Prepared p = Prepare("check_skipped_present", true, f, {kWhole, kWhole, kWhole}, parts);
  int64_t present = 0;
  Torrent_CheckPieces(p.folder, p.pieces - 1, 4, p.map, p.meta, present, p.map.PieceFileEntries, p.piece_file);
  EXPECT_EQ(Bits(p.map, 5), "11111");
}

TEST(HashCheck, UnreadableStoredPartIsReported) {
  auto& f = kSkippedMiddle;
  std::vector<vktest::StoredPart> parts = {{1, 36, 64, Slice(f, 100, 128)}, {3, 0, 8, Slice(f, 192, 200)}};
  vktest::FakeNeighbours fake;
  vktest::ResetTorrentList(fake, "");
  Prepared p = Prepare("check_part_gone", true, f, {kWhole, kMissing, kWhole}, parts);
  // Prepare has already listed the parts, so the entries now point to a file that is gone. It is
  // closed first, because Windows normally refuses to delete a file that is open.
  p.piece_file.File.close();
  ASSERT_TRUE(plat::File_Delete(p.piece_file.Path));  // listed, then lost
  int64_t present = 0;
  Torrent_ResumeFromFiles(p.folder, p.map, p.meta, present, p.map.PieceFileEntries);
  Torrent_CheckPieces(p.folder, p.pieces - 1, 4, p.map, p.meta, present, p.map.PieceFileEntries, p.piece_file);
  // Both boundary pieces are lost and the listing is emptied, so no later step relies on it, and
  // the two lost parts give one log entry.
  EXPECT_EQ(Bits(p.map, 5), "10001");
  EXPECT_TRUE(p.map.PieceFileEntries.empty());
  ASSERT_EQ(fake.logs.size(), 1u);
  EXPECT_NE(fake.logs[0].first.find("Код: 2"), std::string::npos);
}

TEST(HashCheck, CancelledWhenTheProgressEntryIsGone) {
  vktest::FakeNeighbours fake;
  vktest::ResetTorrentList(fake, "");
  std::vector<FixtureFile> files = {{{"f"}, 300}};
  Prepared p = Prepare("check_cancel", false, files, {kWhole});
  // Must come after Prepare, which lists an entry for this torrent.
  ProgressList.clear();
  int64_t present = 0;
  // No progress entry: the first report after a match says the job is gone.
  Torrent_CheckPieces(p.folder, p.pieces - 1, p.pieces, p.map, p.meta, present, p.map.PieceFileEntries, p.piece_file);
  EXPECT_EQ(Bits(p.map, p.pieces), "10000");
  // Piece 0 is marked and counted before the report answers that the job is gone, so its 64 bytes
  // stay.
  EXPECT_EQ(present, 64);
}

// The table is built with the real piece length, and only the copy handed to the check has 0. The
// check then returns 0 and zeroes present but leaves the bits as they were.
TEST(HashCheck, ZeroPieceLengthChecksNothing) {
  std::vector<FixtureFile> files = {{{"f"}, 100}};
  Prepared p = Prepare("check_zero_pl", false, files, {kWhole});
  Torrent_SetPieceBit(p.map.HaveBits, 0, 1);
  TorrentMetaRec meta = p.meta;
  meta.PieceLength = 0;
  int64_t present = -1;
  EXPECT_EQ(Torrent_CheckPieces(p.folder, 1, 2, p.map, meta, present, p.map.PieceFileEntries, p.piece_file), 0);
  EXPECT_EQ(present, 0);
  EXPECT_EQ(Torrent_GetPieceBit(p.map.HaveBits, 0), 1);
}

// The file b covers 100 to 300, so its wrong length clears pieces 1 to 4, including those it
// shares with a and c. Files are taken in order: a was counted while piece 1 was still set, but c
// finds piece 4 already cleared.
TEST(SizeCheck, PresentPiecesOfAWrongSizeFileAreCleared) {
  vktest::FakeNeighbours fake;
  vktest::ResetTorrentList(fake, "");
  std::vector<FixtureFile> files = {{{"a"}, 100}, {{"b"}, 200}, {{"c"}, 20}};
  Prepared p = Prepare("size_check", true, files, {kWhole, kShort, kWhole});
  for (int64_t k = 0; k < p.pieces; ++k) Torrent_SetPieceBit(p.map.HaveBits, k, 1);
  EXPECT_EQ(Torrent_VerifyFileSizes(p.map, kPL, "Имя", p.map.PieceFileEntries), 0);
  EXPECT_EQ(Bits(p.map, p.pieces), "10000");  // b's pieces 1..4
  EXPECT_EQ(p.map.Files[0].DoneBytes, 100);    // judged before b
  EXPECT_EQ(p.map.Files[2].DoneBytes, 0);      // its one piece went with b
  ASSERT_EQ(fake.logs.size(), 1u);
  EXPECT_NE(fake.logs[0].first.find("Ошибка торрента 'Имя'.  Файл 'b' имеет некорректный размер и скорее всего поврежден."),
            std::string::npos);
  EXPECT_EQ(fake.logs[0].second, 25);
}

TEST(SizeCheck, StoredBoundaryPartSparesItsPiece) {
  vktest::FakeNeighbours fake;
  vktest::ResetTorrentList(fake, "");
  std::vector<FixtureFile> files = {{{"a"}, 100, 3}, {{"b"}, 100}};  // piece 1 is shared
  Prepared p = Prepare("size_check_spare", true, files, {kMissing, kShort});
  // Added by hand with no file behind it, since the size check needs only the listing. Bytes 0 to
  // 36 of piece 1 are the end of a.
  p.map.PieceFileEntries.push_back({1, 0, 36});
  for (int64_t k = 0; k < p.pieces; ++k) Torrent_SetPieceBit(p.map.HaveBits, k, 1);
  // first = 1 is spared (its other part is stored): only 2..3 are cleared.
  EXPECT_EQ(Torrent_VerifyFileSizes(p.map, kPL, "T", p.map.PieceFileEntries), 0);
  EXPECT_EQ(Bits(p.map, p.pieces), "1100");
}

// Neighbouring wanted files can share a piece: a has 0 and 1, b has 1 and 2, c has 4, which makes
// four pieces and not five.
TEST(Counters, WantedPiecesCountSharedPiecesOnce) {
  // a 0..100 (pieces 0-1), e empty, b 100..150 (1-2), s skipped 150..300 (2-4), c 300..310 (4)
  std::vector<FixtureFile> files = {{{"a"}, 100}, {{"e"}, 0}, {{"b"}, 50}, {{"s"}, 150, 3}, {{"c"}, 10}};
  Prepared p = Prepare("counters", true, files, {kMissing, kMissing, kMissing, kMissing, kMissing});
  EXPECT_EQ(Torrent_CountWantedPieces(p.map.Files), 4);  // 0, 1, 2, 4
  Torrent_SetPieceBit(p.map.HaveBits, 1, 1);
  Torrent_SetPieceBit(p.map.HaveBits, 3, 1);  // only the skipped file's
  Torrent_SetPieceBit(p.map.HaveBits, 4, 1);
  // Pieces 1 and 4 count, while piece 3 lies wholly in the skipped file.
  EXPECT_EQ(Torrent_CountWantedPiecesHave(p.map), 2);
  std::vector<FixtureFile> no_empty = {{{"a"}, 100}, {{"b"}, 50}, {{"s"}, 150, 3}, {{"c"}, 10}};
  Prepared q = Prepare("counters2", true, no_empty, {kMissing, kMissing, kMissing, kMissing});
  // The same files without the empty one give the same count, so an empty file adds no piece.
  EXPECT_EQ(Torrent_CountWantedPieces(q.map.Files), 4);
}

// The piece count has to fit the bitmap's size. Three bytes are two of bits and a spare, so 9
// pieces fit, while 4 would need one byte and 17 three, and both give 0.
TEST(Counters, PiecesHaveAndMissingFromKeepToTheirBounds) {
  std::vector<uint8_t> bits = {0xFF, 0x01, 0xFF};  // 9 pieces; the last byte is spare
  EXPECT_EQ(Torrent_CountPiecesHave(bits, 9), 9);
  EXPECT_EQ(Torrent_CountPiecesHave(bits, 4), 0);   // below the range
  EXPECT_EQ(Torrent_CountPiecesHave(bits, 17), 0);  // above
  EXPECT_EQ(Torrent_CountPiecesHave({0x01}, 0), 0);
  std::vector<uint8_t> mine = {0x0F, 0x00, 0x00};
  std::vector<uint8_t> peer = {0xFF, 0x01, 0x00};
  // The first bitmap has pieces 0 to 3 and the second 0 to 8, so 4 to 8 are missing. A second
  // bitmap that is too short gives 0.
  EXPECT_EQ(Torrent_CountPiecesMissingFrom(mine, peer, 9), 5);
  EXPECT_EQ(Torrent_CountPiecesMissingFrom(mine, {0xFF}, 9), 0);
}

// Three bytes allow pieces 0 to 15. Piece 16 would fall in the spare byte, so setting it is
// refused with 0 and reading it gives 0 even when that byte is filled. Bits count from the lowest,
// so piece 15 is 0x80 of byte 1.
TEST(PieceBits, TheSpareByteIsNeverAddressed) {
  std::vector<uint8_t> bits(3, 0);
  EXPECT_EQ(Torrent_SetPieceBit(bits, 15, 1), 1);
  EXPECT_EQ(Torrent_GetPieceBit(bits, 15), 1);
  EXPECT_EQ(bits[1], 0x80);
  EXPECT_EQ(Torrent_SetPieceBit(bits, 16, 1), 0);
  EXPECT_EQ(Torrent_SetPieceBit(bits, -1, 1), 0);
  bits[2] = 0xFF;
  EXPECT_EQ(Torrent_GetPieceBit(bits, 16), 0);
  EXPECT_EQ(Torrent_SetPieceBit(bits, 15, 0), 1);
  EXPECT_EQ(bits[1], 0);
  std::vector<uint8_t> none;
  EXPECT_EQ(Torrent_GetPieceBit(none, 0), 0);
}

// The total comes before the amount done, and the result is in thousandths, rounded to nearest:
// 1999 of 2000 is 999.5 and becomes 1000. The redraw names row 1, the place of "abc" in the list.
TEST(JobProgress, RoundsClampsAndThrottles) {
  vktest::FakeNeighbours fake;
  vktest::ResetTorrentList(fake, "");
  ProgressList.push_back({"other", 0, 0});
  ProgressList.push_back({"abc", 0, 0});
  uint16_t last = 0;
  int32_t next = 0;
  EXPECT_EQ(Torrent_ReportJobProgress("abc", last, next, 2000, 1999), 1);  // 999.5
  EXPECT_EQ(ProgressList.back().ProgressPerMille, 1000);
  EXPECT_EQ(fake.redraws, std::vector<int64_t>{1});
  EXPECT_EQ(next, static_cast<int32_t>(fake.tick + 100));

  // Within 100 ms nothing is written.
  ProgressList.back().ProgressPerMille = 5;
  // One of ten would be 100, but the value stays at 5; the call still returns 1, because the entry
  // exists and the job may go on.
  EXPECT_EQ(Torrent_ReportJobProgress("abc", last, next, 10, 1), 1);
  EXPECT_EQ(ProgressList.back().ProgressPerMille, 5);

  // Fewer wanted than matched pieces, or none wanted: 1000 at most.
  struct { int64_t total, done; uint16_t want; } rows[] = {{3, 5, 1000}, {0, 5, 1000}, {10, 0, 0}, {3, 1, 333}};
  for (auto r : rows) {
    SCOPED_TRACE(r.total);
    // Setting the next time back to 0 lifts the 100 ms limit, so each row is written.
    next = 0;
    last = 0;
    Torrent_ReportJobProgress("abc", last, next, r.total, r.done);
    EXPECT_EQ(ProgressList.back().ProgressPerMille, r.want);
  }

  ProgressList.clear();
  next = 0;
  // An entry that is no longer listed gives 0, the answer that makes Torrent_CheckPieces stop
  // early.
  EXPECT_EQ(Torrent_ReportJobProgress("abc", last, next, 10, 5), 0);
}

}  // namespace
