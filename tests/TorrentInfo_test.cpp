// "TorrentInfo.dat": the exact bytes, the round trip through save and load,
// damaged files and records, and saves that fail half way.
#include "core/TorrentInfo.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <thread>

#include "core/Settings.h"
#include "core/Torrent.h"
#include "platform/digest.h"
#include "platform/file.h"
#include "tests/test_util.h"

namespace {

// --- an encoder of the file written from the format table ------------------

// CRC-32 of IEEE 802.3, bit by bit, independent of the program's.
uint32_t RefCrc(const std::string& s) {
  // Starting from all ones makes leading zero bytes count. From a start of 0, the 20 zero bytes at
  // the front of the file would leave the value at 0, and a wrong number of them would go
  // unnoticed.
  uint32_t c = 0xFFFFFFFFu;
  // The bytes are read as unsigned char because a plain char may be signed. 0xD0, common in the
  // Cyrillic names below, would then be widened to a negative number and flip the upper 24 bits of
  // c as well.
  for (unsigned char b : s) {
    c ^= b;
    // 0u - (c & 1u) is either 0 or all ones, so the polynomial is applied exactly when the bit
    // shifted out was 1, with no branch.
    for (int k = 0; k < 8; ++k) c = (c >> 1) ^ (0xEDB88320u & (0u - (c & 1u)));
  }
  return ~c;
}

// Appends the low `bytes` bytes of v, lowest first, whatever the byte order of the machine running
// the test. For example 1440 is 0x05A0, so two bytes give A0 05. Higher bytes are dropped, so the
// caller picks the field width.
void Le(std::string& out, uint64_t v, int bytes) {
  for (int k = 0; k < bytes; ++k) out.push_back(static_cast<char>(v >> (8 * k)));
}
// Negative values go out in two's complement: -1, used below for "no table" counts and indexes,
// becomes FF FF FF FF.
void I32(std::string& out, int32_t v) { Le(out, static_cast<uint32_t>(v), 4); }
// A string is a 32-bit count of bytes followed by the bytes, with no terminator: "Alpha" is 05 00
// 00 00 and five letters. The count is of UTF-8 bytes, not of characters, so "Альфа" is stored
// with 10.
void Str(std::string& out, const std::string& s) {
  I32(out, static_cast<int32_t>(s.size()));
  out += s;
}

// `high` is the index of the last mask byte, not the number of bytes: a mask of 2 bytes goes with
// high 1. The two are set separately here so that a test can make them disagree.
struct RawPiece {
  int32_t index = 0, size = 0, high = 0;
  std::string mask;
};
// `id_length` is written as given and is not derived from `id`, which lets a test claim 53 bytes
// in a field that holds 52.
struct RawPeer {
  int32_t ip = 0;
  uint16_t port = 0, id_length = 0;
  std::string id;  // padded to 52 bytes
};

// One record field by field. `tail` false stops after field 21.
struct RawRecord {
  // The defaults describe a record that loads, so a test changes just the field it is about. A
  // record that fails to load then fails for that one reason.
  std::string copy = "A.torrent", hash = std::string(40, 'a'), name = "Alpha", label, save = "D:\\Data\\";
  int32_t stats_length = 40;
  std::string stats = std::string(40, '\0');
  int32_t last_index = 1;
  // The length is passed explicitly because the literal contains a zero byte. Built from the
  // pointer alone, the string would end there and the record would be one byte short of what
  // last_index announces. The other binary literals below do the same.
  std::string bits = std::string("\x05\x00", 2);
  int32_t piece_count = 4;
  int64_t have = 0;
  uint8_t state = 4;
  int32_t added = 0, active = 0;
  uint16_t progress = 0;
  int64_t wanted = 0, total = 1000000;
  uint8_t flags = 0;
  std::string reserved = std::string(31, '\0');
  bool tail = true;
  // With a priority count of -1 the loader reads nothing after it, although the encoder still
  // writes the later fields. Tests about those fields must therefore set a count of at least 1.
  int32_t priority_count = -1;
  std::string priorities;
  int32_t wanted_pieces = 0, wanted_have = 0;
  std::string single;
  bool saved = true;  // fields 27 to 32 present
  int32_t piece_entries = -1, peer_entries = -1;  // counts written; -1 = the vectors' sizes
  int32_t piece_bytes = -1;                       // -1 = the entries' length
  std::vector<RawPiece> pieces;
  std::vector<RawPeer> peers;
  // The change reaches the length field alone. The record's CRC covers neither that field nor
  // itself, so the CRC still matches and a test sees the effect of the wrong length by itself.
  int32_t length_delta = 0;  // added to RecordLength
  bool bad_crc = false;
};

// Builds the body first, since the length and CRC in front of it depend on the finished bytes.
// Counts and lengths are written from their own members, not from the data beside them, except
// where -1 asks for the real size. That is how a test produces a record whose count promises more
// than follows.
std::string Encode(const RawRecord& r) {
  std::string b;
  Str(b, r.copy);
  Str(b, r.hash);
  Str(b, r.name);
  Str(b, r.label);
  Str(b, r.save);
  I32(b, r.stats_length);
  b += r.stats;
  I32(b, r.last_index);
  b += r.bits;
  I32(b, r.piece_count);
  Le(b, static_cast<uint64_t>(r.have), 8);
  Le(b, r.state, 1);
  I32(b, r.added);
  I32(b, r.active);
  Le(b, r.progress, 2);
  Le(b, static_cast<uint64_t>(r.wanted), 8);
  Le(b, static_cast<uint64_t>(r.total), 8);
  Le(b, r.flags, 1);
  b += r.reserved;
  if (r.tail) {
    I32(b, r.priority_count);
    b += r.priorities;
    I32(b, r.wanted_pieces);
    I32(b, r.wanted_have);
    Str(b, r.single);
    if (r.saved) {
      // The entries are gathered separately because their total byte length is written before
      // them, and masks of different sizes make that length known only afterwards.
      std::string entries;
      for (const auto& p : r.pieces) {
        I32(entries, p.index);
        I32(entries, p.size);
        I32(entries, p.high);
        entries += p.mask;
      }
      int32_t n = r.piece_entries >= 0 ? r.piece_entries : static_cast<int32_t>(r.pieces.size());
      I32(b, n);
      // The byte length is present only after a count above 0. With no entries the peer count
      // follows directly, so a reader that expected a length here would be four bytes off from
      // then on.
      if (n > 0) {
        I32(b, r.piece_bytes >= 0 ? r.piece_bytes : static_cast<int32_t>(entries.size()));
        b += entries;
      }
      int32_t m = r.peer_entries >= 0 ? r.peer_entries : static_cast<int32_t>(r.peers.size());
      I32(b, m);
      if (m > 0) {
        // A peer has a fixed size: 4 bytes of address, 2 of port, 2 of id length and 52 of id make
        // 60.
        I32(b, 60 * m);
        for (const auto& p : r.peers) {
          I32(b, p.ip);
          Le(b, p.port, 2);
          Le(b, p.id_length, 2);
          std::string id = p.id;
          // Pads a short id with zeros and cuts a long one, so the entry stays 60 bytes whatever
          // id_length claims and the next peer starts where the reader looks for it.
          id.resize(52, '\0');
          b += id;
        }
      }
    }
  }
  std::string head;
  // The stored length counts the whole record: the body plus 4 bytes for the length itself and 4
  // for the CRC. A body of 200 bytes is stored as 208, and adding that to the record's start gives
  // the start of the next.
  I32(head, static_cast<int32_t>(b.size() + 8) + r.length_delta);
  // Flipping the lowest bit is enough to make the CRC wrong while the body stays readable.
  Le(head, RefCrc(b) ^ (r.bad_crc ? 1u : 0u), 4);
  return head + b;
}

struct RawHeader {
  uint16_t version = 1440;
  int32_t down = 0, up = 0;
  int64_t all_down = 0, all_up = 0;
  int32_t count = -1;  // -1 = the number of records
};

// Joins header, records and trailer. The records are opaque strings, so tests also pass damaged
// records or plain filler. The trailer is computed over whatever was joined, which keeps the file
// as a whole intact even when a record inside it is bad; `bad_trailer` is the way to break the
// file itself.
std::string FileOf(const RawHeader& h, const std::vector<std::string>& records, bool bad_trailer = false) {
  // The header is these 20 zero bytes plus 2, 2, 4, 4, 8, 8 and 4 bytes, 52 in all. The first
  // record therefore starts at offset 52, and a file without records is 56 bytes with its trailer.
  std::string f(20, '\0');
  Le(f, 0, 2);
  Le(f, h.version, 2);
  I32(f, h.down);
  I32(f, h.up);
  Le(f, static_cast<uint64_t>(h.all_down), 8);
  Le(f, static_cast<uint64_t>(h.all_up), 8);
  I32(f, h.count >= 0 ? h.count : static_cast<int32_t>(records.size()));
  for (const auto& r : records) f += r;
  // The CRC is worked out before Le appends, so it covers each byte from the leading zeros to the
  // last record but not the trailer.
  Le(f, RefCrc(f) ^ (bad_trailer ? 1u : 0u), 4);
  return f;
}

// The field widths 8, 8, 4, 4, 8, 4 and 4 add up to the 40 announced in stats_length.
std::string Stats40(int64_t down, int64_t up, int32_t dl, int32_t ul, int64_t wasted, int32_t eta, float ratio) {
  std::string s;
  Le(s, static_cast<uint64_t>(down), 8);
  Le(s, static_cast<uint64_t>(up), 8);
  I32(s, dl);
  I32(s, ul);
  Le(s, static_cast<uint64_t>(wasted), 8);
  I32(s, eta);
  uint32_t bits;
  // Copies the bit pattern of the float; a cast would convert the value and turn 0.25 into 0. As
  // bits, 0.25f is 0x3E800000, stored as 00 00 80 3E.
  std::memcpy(&bits, &ratio, 4);
  Le(s, bits, 4);
  return s;
}

// --- torrents in memory -------------------------------------------------------

constexpr const char* kProgram = "C:\\Prog\\";

vk::FileRec File(const std::string& path, uint8_t priority) {
  vk::FileRec f;
  f.Path = path;
  f.Priority = priority;
  return f;
}

// A multi-file torrent with every stored field set to something distinct.
vk::TorrentRec MakeTorrent() {
  vk::TorrentRec t;
  t.FilesInfo.TorrentFileName = "Alpha.torrent";
  t.Meta.InfoHashHex = "0123456789abcdef0123456789abcdef01234567";
  t.Meta.MultiFile = 1;
  t.Meta.TotalLength = 1000000;
  t.Name = "Альфа";
  t.Label = "Фильмы";
  // Lies below kProgram on purpose, so that the stored form must begin with the "?Portable"
  // marker, as RawOf spells it.
  t.FilesInfo.SavePath = std::string(kProgram) + "Vorlik\\TorrentFiles\\Альфа\\";
  t.Stats.Downloaded = 0x1122334455LL;
  t.Stats.Uploaded = 77;
  t.Stats.DownLimit = 51200;
  t.Stats.UpLimit = -1;
  t.Stats.Wasted = 16384;
  t.Stats.Eta = -1;
  t.Stats.Ratio = 0.25f;
  t.Stats.DownSpeed = 999;  // not stored
  t.FilesInfo.Map.HaveBits = {0x0B, 0x00};
  t.FilesInfo.PieceCount = 4;
  t.FilesInfo.HaveBytes = 600000;
  t.State = vk::kStatePaused;
  t.AddedDate = 1700000000;
  t.ActiveSeconds = 3600;
  t.FilesInfo.WantedBytes = 900000;
  t.Flags = vk::kFlagQueued | vk::kFlagForced;
  for (size_t k = 0; k < t.Reserved.size(); ++k) t.Reserved[k] = static_cast<uint8_t>(k + 1);
  // The file table closes with an entry of empty path. It is not a file and gets no priority byte:
  // these four entries are stored as three priorities, 1, 3 and 2.
  t.FilesInfo.Map.Files = {File("Альфа\\a.bin", 1), File("Альфа\\b.bin", 3), File("Альфа\\c.bin", 2), File("", 0)};
  t.FilesInfo.WantedPieces = 3;
  t.FilesInfo.WantedPiecesHave = 2;
  t.SavedPieces.push_back({1, 262144, {0x03, 0x80}});
  t.SavedPieces.push_back({3, 213568, {0xFF, 0x01}});
  vk::SavedPeerRec peer;
  peer.Ip = 0x0100007F;
  peer.Port = 6881;
  peer.PeerIdLength = 20;
  std::memcpy(peer.PeerId.data(), "-qB4250-abcdefghijkl", 20);
  t.SavedPeers.push_back(peer);
  return t;
}

// The same torrent as the format table spells it.
RawRecord RawOf() {
  // Written out by hand and not derived from MakeTorrent, so that a mistake in saving cannot be
  // copied into the expectation. A change to one of the two functions needs the matching change in
  // the other.
  RawRecord r;
  r.copy = "Alpha.torrent";
  r.hash = "0123456789abcdef0123456789abcdef01234567";
  r.name = "Альфа";
  r.label = "Фильмы";
  r.save = "?Portable\\Vorlik\\TorrentFiles\\Альфа\\";
  r.stats = Stats40(0x1122334455LL, 77, 51200, -1, 16384, -1, 0.25f);
  r.last_index = 1;
  r.bits = std::string("\x0B\x00", 2);
  r.piece_count = 4;
  r.have = 600000;
  r.state = 3;
  r.added = 1700000000;
  r.active = 3600;
  // The progress is no part of the torrent record: it comes from vk::ProgressList, so a test has
  // to pass 667 to List for these bytes to match.
  r.progress = 667;
  r.wanted = 900000;
  r.total = 1000000;
  r.flags = 3;
  r.reserved.clear();
  for (int k = 0; k < 31; ++k) r.reserved.push_back(static_cast<char>(k + 1));
  r.priority_count = 3;
  r.priorities = std::string("\x01\x03\x02", 3);
  r.wanted_pieces = 3;
  r.wanted_have = 2;
  // Stays empty because the torrent has MultiFile set; a file name is stored here for a
  // single-file torrent.
  r.single = "";
  r.pieces = {{1, 262144, 1, std::string("\x03\x80", 2)}, {3, 213568, 1, std::string("\xFF\x01", 2)}};
  r.peers = {{0x0100007F, 6881, 20, "-qB4250-abcdefghijkl"}};
  return r;
}

// Gives each test its own folder and a clean set of the program's globals: the torrent list, the
// progress list, the limits, the totals and the hook. Tests fill memory with List, call save or
// load, and compare either the bytes on disk or the list that results.
class TorrentInfoTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = vktest::ScratchDir(std::string("tinfo_") + ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // The trailing backslash is needed because file names are appended to sys_ directly.
    sys_ = dir_ + "\\";
    vk::TorrentEnv = vk::TorrentEnvRec{};
    vk::TorrentEnv.SysFilesFolder = sys_;
    vk::SettingsEnv.ProgramFolder = kProgram;
    vk::Torrents.Clear();
    vk::ProgressList.clear();
    vk::GlobalDownLimit = 0;
    vk::GlobalUpLimit = 0;
    vk::AllTimeDownTotal = 0;
    vk::AllTimeUpTotal = 0;
    vk::TorrentInfo_BeforeReplaceHook = nullptr;
    // The loader drops a record whose stored copy is not in SysFiles. A test that uses another
    // copy name must create that file first, or its torrent will not load.
    for (const char* copy : {"A.torrent", "B.torrent", "C.torrent", "Alpha.torrent"})
      ASSERT_TRUE(vktest::WriteFile(sys_ + copy, "d4:infod4:name1:xee"));
  }
  void TearDown() override {
    // The hook is cleared here too, so that a test ended early by a failed ASSERT does not leave
    // it active for the next one.
    vk::TorrentInfo_BeforeReplaceHook = nullptr;
    vk::Torrents.Clear();
    vk::ProgressList.clear();
    vk::TorrentEnv = vk::TorrentEnvRec{};
  }

  // Fills both lists in the same order, one progress entry for each torrent. A torrent without a
  // given progress gets 0, so List({a, b}, {667}) yields 667 and 0.
  void List(std::vector<vk::TorrentRec> torrents, std::vector<uint16_t> progress = {}) {
    vk::Torrents.Clear();
    vk::ProgressList.clear();
    for (size_t k = 0; k < torrents.size(); ++k) {
      uint16_t p = k < progress.size() ? progress[k] : 0;
      // Must come before the move below, which may leave the info hash in torrents[k] empty.
      vk::ProgressList.push_back({torrents[k].Meta.InfoHashHex, p, 0});
      vk::Torrents.Items.push_back(std::move(torrents[k]));
    }
  }
  std::string Read(const std::string& name) {
    std::string s;
    // A file that cannot be read gives a marker text, which no valid file equals, so a comparison
    // fails with a readable message.
    return vktest::ReadFile(sys_ + name, s) ? s : std::string("<missing>");
  }
  // A failed ASSERT here marks the test as failed but returns only from this helper; the calling
  // test goes on.
  void Write(const std::string& name, const std::string& bytes) { ASSERT_TRUE(vktest::WriteFile(sys_ + name, bytes)); }
  std::vector<std::string> LoadedNames() {
    std::vector<std::string> out;
    for (const auto& t : vk::Torrents.Items) out.push_back(t.Name);
    return out;
  }

  std::string dir_, sys_;
};

// Uses the same folder, piece count, bit count and total as the defaults of RawRecord, so that a
// default record with copy, hash and name set describes the same torrent.
vk::TorrentRec Named(const std::string& copy, const std::string& name, char hash) {
  vk::TorrentRec t;
  t.FilesInfo.TorrentFileName = copy;
  t.Meta.InfoHashHex = std::string(40, hash);
  t.Name = name;
  t.FilesInfo.SavePath = "D:\\Data\\";
  t.FilesInfo.PieceCount = 4;
  t.FilesInfo.Map.HaveBits = {0, 0};
  t.Meta.TotalLength = 1000000;
  return t;
}

// --- the bytes ----------------------------------------------------------------

TEST(TorrentInfoCrc, IsTheIeeeCrc32) {
  // 0xCBF43926 is the published check value of this CRC for the text "123456789". It is tested for
  // the reference as well, since the expected files of the other tests rest on it.
  EXPECT_EQ(RefCrc("123456789"), 0xCBF43926u);
  EXPECT_EQ(plat::Crc32(0, "123456789", 9), 0xCBF43926u);
}

TEST_F(TorrentInfoTest, EmptyListIsHeaderAndTrailer) {
  vk::GlobalDownLimit = 102400;
  vk::GlobalUpLimit = 20480;
  // Eight different bytes, so that a swapped byte order or a field cut to 32 bits shows in the
  // comparison.
  vk::AllTimeDownTotal = 0x0102030405060708LL;
  vk::AllTimeUpTotal = 5;
  ASSERT_EQ(vk::TorrentInfo_Save(), 1);
  std::string f = Read("TorrentInfo.dat");
  ASSERT_EQ(f.size(), 56u);
  RawHeader h;
  h.down = 102400;
  h.up = 20480;
  h.all_down = 0x0102030405060708LL;
  h.all_up = 5;
  EXPECT_EQ(f, FileOf(h, {}));
  // The version follows the 20 reserved bytes and 2 more, so it is at offsets 22 and 23, low byte
  // first: A0 05 is 1440.
  EXPECT_EQ(static_cast<uint8_t>(f[22]) | static_cast<uint8_t>(f[23]) << 8, 1440);
}

TEST_F(TorrentInfoTest, RecordBytesFollowTheFormat) {
  vk::GlobalDownLimit = 1024;
  vk::AllTimeUpTotal = 9;
  vk::TorrentRec single = Named("B.torrent", "b.iso", 'b');
  single.Meta.MultiFile = 0;
  single.FilesInfo.Map.Files = {File("b.iso", 2), File("", 0)};
  single.FilesInfo.SavePath = "D:\\Other\\";  // outside the program folder: as it is
  vk::TorrentRec no_table = Named("C.torrent", "c", 'c');
  no_table.FilesInfo.Map.HaveBits.clear();  // written as index -1
  // The third torrent has no progress in the list and so gets 0, which is also the default in
  // RawRecord.
  List({MakeTorrent(), single, no_table}, {667, 1000});
  ASSERT_EQ(vk::TorrentInfo_Save(), 1);

  RawRecord b;
  b.copy = "B.torrent";
  b.hash = std::string(40, 'b');
  b.name = "b.iso";
  b.save = "D:\\Other\\";
  b.bits = std::string(2, '\0');
  b.state = 0;
  b.progress = 1000;
  b.priority_count = 1;
  b.priorities = "\x02";
  b.single = "b.iso";
  RawRecord c;
  c.copy = "C.torrent";
  c.hash = std::string(40, 'c');
  c.name = "c";
  c.last_index = -1;
  c.bits.clear();
  c.state = 0;
  RawHeader h;
  h.down = 1024;
  h.all_up = 9;
  EXPECT_EQ(Read("TorrentInfo.dat"), FileOf(h, {Encode(RawOf()), Encode(b), Encode(c)}));
}

// --- round trip ---------------------------------------------------------------

TEST_F(TorrentInfoTest, EveryFieldSurvivesSaveAndLoad) {
  vk::GlobalDownLimit = 4096;
  vk::GlobalUpLimit = 8192;
  vk::AllTimeDownTotal = 1LL << 40;
  vk::AllTimeUpTotal = 1LL << 33;
  vk::TorrentRec single = Named("B.torrent", "b.iso", 'b');
  single.FilesInfo.Map.Files = {File("b.iso", 0), File("", 0)};
  List({MakeTorrent(), single}, {667, 12});
  ASSERT_EQ(vk::TorrentInfo_Save(), 1);
  const std::string first = Read("TorrentInfo.dat");

  // Everything that should come from the file is first set to something else. Otherwise values
  // left over from before the save would pass as loaded ones. The stale torrent also shows that
  // loading replaces the list and does not add to it.
  vk::GlobalDownLimit = vk::GlobalUpLimit = 0;
  vk::AllTimeDownTotal = vk::AllTimeUpTotal = 0;
  List({Named("C.torrent", "stale", 'c')});
  // Load returns 0 here although it succeeds, while Save returns 1 for success; the two results
  // must not be tested alike.
  EXPECT_EQ(vk::TorrentInfo_Load(), 0);

  EXPECT_EQ(vk::GlobalDownLimit.load(), 4096);
  EXPECT_EQ(vk::GlobalUpLimit.load(), 8192);
  EXPECT_EQ(vk::AllTimeDownTotal.load(), 1LL << 40);
  EXPECT_EQ(vk::AllTimeUpTotal.load(), 1LL << 33);
  ASSERT_EQ(vk::Torrents.Items.size(), 2u);
  const vk::TorrentRec want = MakeTorrent();
  const vk::TorrentRec& t = vk::Torrents.Items.front();
  EXPECT_EQ(t.FilesInfo.TorrentFileName, want.FilesInfo.TorrentFileName);
  EXPECT_EQ(t.Meta.InfoHashHex, want.Meta.InfoHashHex);
  EXPECT_EQ(t.Name, want.Name);
  EXPECT_EQ(t.Label, want.Label);
  EXPECT_EQ(t.FilesInfo.SavePath, want.FilesInfo.SavePath);
  EXPECT_EQ(t.Stats.Downloaded, want.Stats.Downloaded);
  EXPECT_EQ(t.Stats.Uploaded, want.Stats.Uploaded);
  EXPECT_EQ(t.Stats.DownLimit, want.Stats.DownLimit);
  EXPECT_EQ(t.Stats.UpLimit, want.Stats.UpLimit);
  EXPECT_EQ(t.Stats.Wasted, want.Stats.Wasted);
  EXPECT_EQ(t.Stats.Eta, want.Stats.Eta);
  EXPECT_EQ(t.Stats.Ratio, want.Stats.Ratio);
  EXPECT_EQ(t.Stats.DownSpeed, 0);
  EXPECT_EQ(t.FilesInfo.Map.HaveBits, want.FilesInfo.Map.HaveBits);
  EXPECT_EQ(t.FilesInfo.PieceCount, want.FilesInfo.PieceCount);
  EXPECT_EQ(t.FilesInfo.HaveBytes, want.FilesInfo.HaveBytes);
  EXPECT_EQ(t.State, want.State);
  EXPECT_EQ(t.AddedDate, want.AddedDate);
  EXPECT_EQ(t.ActiveSeconds, want.ActiveSeconds);
  EXPECT_EQ(t.FilesInfo.WantedBytes, want.FilesInfo.WantedBytes);
  EXPECT_EQ(t.Meta.TotalLength, want.Meta.TotalLength);
  EXPECT_EQ(t.Flags, want.Flags);
  EXPECT_EQ(t.Reserved, want.Reserved);
  // Loaded priorities are kept apart in SavedPriorities, because there is no file table yet to put
  // them in. The single-file name waits in SingleFileName in the same way.
  EXPECT_EQ(t.SavedPriorities, (std::vector<uint8_t>{1, 3, 2}));
  EXPECT_EQ(t.FilesInfo.WantedPieces, 3);
  EXPECT_EQ(t.FilesInfo.WantedPiecesHave, 2);
  EXPECT_EQ(t.FilesInfo.SingleFileName, "");
  ASSERT_EQ(t.SavedPieces.size(), 2u);
  EXPECT_EQ(t.SavedPieces.front().PieceIndex, 1);
  EXPECT_EQ(t.SavedPieces.front().PieceSize, 262144);
  EXPECT_EQ(t.SavedPieces.front().BlockMask, (std::vector<uint8_t>{0x03, 0x80}));
  EXPECT_EQ(t.SavedPieces.back().PieceIndex, 3);
  ASSERT_EQ(t.SavedPeers.size(), 1u);
  EXPECT_EQ(t.SavedPeers.front().Ip, 0x0100007F);
  EXPECT_EQ(t.SavedPeers.front().Port, 6881);
  EXPECT_EQ(t.SavedPeers.front().PeerIdLength, 20);
  EXPECT_EQ(t.SavedPeers.front().PeerId, want.SavedPeers.front().PeerId);
  EXPECT_EQ(vk::Torrents.Items.back().FilesInfo.SingleFileName, "b.iso");
  EXPECT_EQ(vk::Torrents.Items.back().SavedPriorities, (std::vector<uint8_t>{0}));

  ASSERT_EQ(vk::ProgressList.size(), 2u);
  EXPECT_EQ(vk::ProgressList.front().TorrentKey, want.Meta.InfoHashHex);
  EXPECT_EQ(vk::ProgressList.front().ProgressPerMille, 667);
  EXPECT_EQ(vk::ProgressList.back().ProgressPerMille, 12);

  // Loaded torrents have no file table until the start-up loader has run;
  // saving them keeps the file as it was (priorities and names included).
  ASSERT_EQ(vk::TorrentInfo_Save(), 1);
  EXPECT_EQ(Read("TorrentInfo.dat"), first);
}

// A path below the program folder is stored relative to it and expanded with the folder in force
// at load. The second case is the program folder itself, which leaves nothing after the marker.
// The third shares the letters "C:\Prog" but not the backslash behind them, so a prefix test
// without the separator would wrongly move it.
TEST_F(TorrentInfoTest, SaveFolderInsideTheProgramFolderFollowsIt) {
  struct Case {
    std::string saved_as, program_at_load, loaded_as;
  } cases[] = {
      {"C:\\Prog\\Vorlik\\TorrentFiles\\X\\", "E:\\Moved\\", "E:\\Moved\\Vorlik\\TorrentFiles\\X\\"},
      {"C:\\Prog\\", "E:\\Moved\\", "E:\\Moved\\"},
      {"C:\\Progs\\X\\", "E:\\Moved\\", "C:\\Progs\\X\\"},  // not below the folder
      {"D:\\Data\\X\\", "E:\\Moved\\", "D:\\Data\\X\\"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.saved_as);
    vk::SettingsEnv.ProgramFolder = kProgram;
    vk::TorrentRec t = Named("A.torrent", "a", 'a');
    t.FilesInfo.SavePath = c.saved_as;
    List({t});
    ASSERT_EQ(vk::TorrentInfo_Save(), 1);
    // The folder changes between save and load, as if the program had been moved with its files.
    vk::SettingsEnv.ProgramFolder = c.program_at_load;
    vk::TorrentInfo_Load();
    ASSERT_EQ(vk::Torrents.Items.size(), 1u);
    EXPECT_EQ(vk::Torrents.Items.front().FilesInfo.SavePath, c.loaded_as);
  }
}

// --- damaged files ------------------------------------------------------------

TEST_F(TorrentInfoTest, DamagedFileFallsBackToTheBackup) {
  List({Named("A.torrent", "first", 'a')});
  ASSERT_EQ(vk::TorrentInfo_Save(), 1);
  List({Named("A.torrent", "first", 'a'), Named("B.torrent", "second", 'b')});
  // The first save had no earlier file to back up. This one copies the file with one torrent to
  // the backup before replacing it, so the number of names loaded later tells which of the two
  // files was read.
  ASSERT_EQ(vk::TorrentInfo_Save(), 1);  // the first list becomes the backup
  const std::string backup = Read("TorrentInfo.datbk");
  ASSERT_TRUE(vk::TorrentInfo_IsIntact(backup));

  const std::string good = Read("TorrentInfo.dat");
  struct Case {
    const char* what;
    std::string dat;  // "" = no file
    std::vector<std::string> names;
  } cases[] = {
      {"intact", good, {"first", "second"}},
      {"bad trailer", good.substr(0, good.size() - 1) + static_cast<char>(good.back() ^ 1), {"first"}},
      {"flipped byte", good.substr(0, 60) + static_cast<char>(good[60] ^ 0x40) + good.substr(61), {"first"}},
      {"cut short", good.substr(0, good.size() - 10), {"first"}},
      {"only a header", good.substr(0, 54), {"first"}},
      {"missing", "", {"first"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Without the deletion the "missing" case would find the file of the case before it.
    plat::File_Delete(sys_ + "TorrentInfo.dat");
    if (!c.dat.empty()) Write("TorrentInfo.dat", c.dat);
    List({});
    vk::TorrentInfo_Load();
    EXPECT_EQ(LoadedNames(), c.names);
  }

  // Neither intact: nothing changes.
  Write("TorrentInfo.dat", "junk");
  // Dropping the first byte shifts the rest, so the trailer no longer fits and the backup is
  // refused as well.
  Write("TorrentInfo.datbk", backup.substr(1));
  List({Named("C.torrent", "kept", 'c')});
  vk::GlobalUpLimit = 77;
  vk::TorrentInfo_Load();
  EXPECT_EQ(LoadedNames(), std::vector<std::string>{"kept"});
  EXPECT_EQ(vk::GlobalUpLimit.load(), 77);
}

TEST_F(TorrentInfoTest, BackupIsTakenOnlyFromAnIntactFileOfAtMostTheLimit) {
  // An intact file of 10,000,000 bytes: count 0 and filler before the trailer.
  RawHeader h;
  // A count of 0 keeps the filler from being read as records, while the trailer still covers it.
  // The file is then intact and differs from an acceptable one only in size: 56 bytes of header
  // and trailer plus the filler make exactly 10,000,000.
  h.count = 0;
  std::string big = FileOf(h, {std::string(10000000 - 56, 'x')});
  ASSERT_TRUE(vk::TorrentInfo_IsIntact(big));
  struct Case {
    const char* what;
    std::string dat;
    bool copied;
  } cases[] = {
      {"small intact", FileOf(h, {}), true},
      {"too large", big, false},
      {"damaged", FileOf(h, {}, true), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Write("TorrentInfo.datbk", "old backup");
    Write("TorrentInfo.dat", c.dat);
    List({});
    // The save succeeds in all three cases: not taking a backup is no reason to fail.
    ASSERT_EQ(vk::TorrentInfo_Save(), 1);
    EXPECT_EQ(Read("TorrentInfo.datbk"), c.copied ? c.dat : std::string("old backup"));
  }
}

TEST_F(TorrentInfoTest, DamagedRecordIsSkippedAndTheRestLoad) {
  RawRecord a, b, c;
  a.copy = "A.torrent", a.name = "a";
  b.copy = "B.torrent", b.name = "b";
  c.copy = "C.torrent", c.name = "c";
  // FileOf computes the trailer after this damage, so the file passes as intact and the loader
  // does not turn to the backup. Only the CRC of this record is wrong.
  b.bad_crc = true;
  Write("TorrentInfo.dat", FileOf({}, {Encode(a), Encode(b), Encode(c)}));
  vk::TorrentInfo_Load();
  EXPECT_EQ(LoadedNames(), (std::vector<std::string>{"a", "c"}));
  ASSERT_EQ(vk::ProgressList.size(), 2u);
}

// Each case is one record between two good ones ("a" before, "c" after).
TEST_F(TorrentInfoTest, RecordsThatDoNotFitAreDroppedOrCut) {
  // `change` edits the default record before it is encoded, `kept` says whether it should load,
  // and `check` looks at the loaded torrent; a null check means that the names alone are compared.
  struct Case {
    const char* what;
    std::function<void(RawRecord&)> change;
    bool kept;
    std::function<void(const vk::TorrentRec&)> check;
  };
  const RawPiece piece1{1, 262144, 1, std::string("\x01\x00", 2)};
  const RawPiece piece3{3, 213568, 1, std::string("\x00\x20", 2)};
  auto no_tail = [](const vk::TorrentRec& t) {
    // These are the values the loader leaves when it does not read the tail: a single priority of
    // 255, and -1 for both piece counts. They differ from a stored 0, so "not known" and "none"
    // stay distinct.
    EXPECT_EQ(t.SavedPriorities, std::vector<uint8_t>{255});
    EXPECT_EQ(t.FilesInfo.WantedPieces, -1);
    EXPECT_EQ(t.FilesInfo.WantedPiecesHave, -1);
    EXPECT_EQ(t.FilesInfo.SingleFileName, "");
    EXPECT_TRUE(t.SavedPieces.empty());
    EXPECT_TRUE(t.SavedPeers.empty());
  };
  // Returns a check comparing the indexes of the saved pieces, in order. `want` is captured by
  // value because the check runs long after this call has ended.
  auto saved_indexes = [](std::vector<int32_t> want) {
    return [want](const vk::TorrentRec& t) {
      std::vector<int32_t> got;
      for (const auto& p : t.SavedPieces) got.push_back(p.PieceIndex);
      EXPECT_EQ(got, want);
    };
  };
  std::vector<Case> cases = {
      {"good", [](RawRecord&) {}, true, nullptr},
      {"no label", [](RawRecord& r) { r.label = ""; }, true, [](const vk::TorrentRec& t) { EXPECT_EQ(t.Label, ""); }},
      {"name count 0", [](RawRecord& r) { r.name = ""; }, false, nullptr},
      {"info hash count 0", [](RawRecord& r) { r.hash = ""; }, false, nullptr},
      {"save folder count 0", [](RawRecord& r) { r.save = ""; }, false, nullptr},
      {"stored copy gone", [](RawRecord& r) { r.copy = "Gone.torrent"; }, false, nullptr},
      {"stored copy empty name", [](RawRecord& r) { r.copy = ""; }, false, nullptr},
      {"stored copy outside SysFiles", [](RawRecord& r) { r.copy = "..\\tinfo_outside.torrent"; }, false, nullptr},
      {"statistics length 39", [](RawRecord& r) { r.stats_length = 39; }, false, nullptr},
      {"have-bits index -2", [](RawRecord& r) { r.last_index = -2; r.bits.clear(); }, false, nullptr},
      {"have bits longer than the pieces", [](RawRecord& r) { r.last_index = 2; r.bits = std::string(3, '\0'); },
       false, nullptr},
      {"have bits past the record", [](RawRecord& r) { r.last_index = 100000; r.tail = false; }, false, nullptr},
      {"negative piece count", [](RawRecord& r) { r.piece_count = -1; }, false, nullptr},
      {"have bits -1", [](RawRecord& r) { r.last_index = -1; r.bits.clear(); }, true,
       [](const vk::TorrentRec& t) { EXPECT_EQ(t.FilesInfo.Map.HaveBits, std::vector<uint8_t>{0}); }},
      {"ends after the reserved bytes", [](RawRecord& r) { r.tail = false; }, true, no_tail},
      {"priority count 0", [](RawRecord& r) { r.priority_count = 0; r.pieces = {{1, 262144, 1, "ab"}}; }, true,
       no_tail},
      {"priority count -1", [](RawRecord& r) { r.priority_count = -1; }, true, no_tail},
      {"priority bytes past the record", [](RawRecord& r) { r.priority_count = 5000; r.saved = false; }, true,
       no_tail},
      {"negative wanted pieces",
       [](RawRecord& r) { r.priority_count = 1, r.priorities = "\x01", r.wanted_pieces = -5, r.single = "x"; }, true,
       [](const vk::TorrentRec& t) {
         // The priority was read before the bad count and is kept; the fields from the bad count
         // onwards fall back to their defaults, and the name "x" is not taken over.
         EXPECT_EQ(t.SavedPriorities, std::vector<uint8_t>{1});
         EXPECT_EQ(t.FilesInfo.WantedPieces, -1);
         EXPECT_EQ(t.FilesInfo.WantedPiecesHave, -1);
         EXPECT_EQ(t.FilesInfo.SingleFileName, "");
       }},
      {"saved piece beyond the piece count is passed over",
       [&](RawRecord& r) {
         r.priority_count = 1, r.priorities = "\x01";
         // With 4 pieces the valid indexes are 0 to 3, so 4 is the first one out of range. piece3
         // comes after it to show that the reader steps over the bad entry, mask included, and
         // carries on at the right place.
         r.pieces = {{4, 262144, 1, std::string(2, '\0')}, piece3};
       },
       true, saved_indexes({3})},
      {"saved piece with a mask of the wrong size is passed over",
       [&](RawRecord& r) {
         r.priority_count = 1, r.priorities = "\x01";
         r.pieces = {{1, 262144, 0, std::string(1, '\0')}, piece3};
       },
       true, saved_indexes({3})},
      {"saved piece longer than the torrent is passed over",
       [&](RawRecord& r) {
         r.priority_count = 1, r.priorities = "\x01";
         r.pieces = {{1, 2000000, 15, std::string(16, '\0')}, piece3};
       },
       true, saved_indexes({3})},
      {"saved piece of size 0 is passed over",
       [&](RawRecord& r) {
         r.priority_count = 1, r.priorities = "\x01";
         r.pieces = {{1, 0, 0, std::string(1, '\0')}, piece1};
       },
       true, saved_indexes({1})},
      {"saved piece mask index past the limit stops reading",
       [&](RawRecord& r) {
         r.priority_count = 1, r.priorities = "\x01";
         // The index of the last mask byte is what leads to the next entry. When it is out of
         // range that position is unknown, so reading stops for good: neither piece3 nor the peer
         // behind it is loaded.
         r.pieces = {{1, 0, 131073, ""}, piece3};
         r.peers = {{1, 2, 0, ""}};
       },
       true,
       [](const vk::TorrentRec& t) {
         EXPECT_TRUE(t.SavedPieces.empty());
         EXPECT_TRUE(t.SavedPeers.empty());
       }},
      {"saved-piece byte length past the record",
       [&](RawRecord& r) {
         r.priority_count = 1, r.priorities = "\x01";
         r.pieces = {piece1};
         r.piece_bytes = 1000000;
       },
       true, saved_indexes({})},
      {"1001 saved pieces means none, then the peers",
       [&](RawRecord& r) {
         r.priority_count = 1, r.priorities = "\x01";
         // Encode writes 1001, then a byte length of 0, then the real peer count of 1. The reader
         // turns down 1001 without taking a byte length, and so meets the 0 next.
         r.piece_entries = 1001;
         r.pieces.clear();
         r.piece_bytes = 0;
         r.peers = {{0x0200000A, 51413, 3, "abc"}};
       },
       true,
       [](const vk::TorrentRec& t) {
         EXPECT_TRUE(t.SavedPieces.empty());
         // The byte-length field is read as the peer count: 0 peers.
         EXPECT_TRUE(t.SavedPeers.empty());
       }},
      {"saved pieces and peers both load",
       [&](RawRecord& r) {
         r.priority_count = 1, r.priorities = "\x01";
         r.pieces = {piece1, piece3};
         // The second id fills all 52 bytes, the longest length accepted.
         r.peers = {{0x0200000A, 51413, 3, "abc"}, {0x0300000A, 1, 52, std::string(52, 'z')}};
       },
       true,
       [](const vk::TorrentRec& t) {
         EXPECT_EQ(t.SavedPieces.size(), 2u);
         ASSERT_EQ(t.SavedPeers.size(), 2u);
         EXPECT_EQ(t.SavedPeers.front().Port, 51413);
       }},
      {"saved peer with an id longer than 52 is passed over",
       [&](RawRecord& r) {
         r.priority_count = 1, r.priorities = "\x01";
         // The id length of 53 is one too many. The entry still occupies 60 bytes, so the peer
         // after it is read correctly.
         r.peers = {{0x0200000A, 1, 53, "x"}, {0x0300000A, 2, 1, "y"}};
       },
       true,
       [](const vk::TorrentRec& t) {
         ASSERT_EQ(t.SavedPeers.size(), 1u);
         EXPECT_EQ(t.SavedPeers.front().Port, 2);
       }},
  };
  // Exists, but outside SysFiles.
  ASSERT_TRUE(vktest::WriteFile(dir_ + "\\..\\tinfo_outside.torrent", "d4:infod4:name1:xee"));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    RawRecord a, b, z;
    a.copy = "A.torrent", a.name = "a";
    b.copy = "B.torrent", b.name = "b";
    z.copy = "C.torrent", z.name = "c";
    c.change(b);
    Write("TorrentInfo.dat", FileOf({}, {Encode(a), Encode(b), Encode(z)}));
    // Removes any backup, so that what loads can only come from the file just written.
    plat::File_Delete(sys_ + "TorrentInfo.datbk");
    List({});
    vk::TorrentInfo_Load();
    const std::vector<std::string> want =
        c.kept ? std::vector<std::string>{"a", "b", "c"} : std::vector<std::string>{"a", "c"};
    EXPECT_EQ(LoadedNames(), want);
    EXPECT_EQ(vk::ProgressList.size(), vk::Torrents.Items.size());
    // The changed record is the middle one. The size is tested first because with fewer torrents
    // the second entry would be another record, or would not exist at all.
    if (c.kept && c.check && vk::Torrents.Items.size() == 3) c.check(*std::next(vk::Torrents.Items.begin()));
  }
}

TEST_F(TorrentInfoTest, RecordLengthAndHeaderLimits) {
  RawRecord a, b, c;
  a.copy = "A.torrent", a.name = "a";
  b.copy = "B.torrent", b.name = "b";
  c.copy = "C.torrent", c.name = "c";
  struct Case {
    const char* what;
    std::string file;
    std::vector<std::string> names;
  };
  RawRecord past = b;
  // The records have no marks between them; the length is the only way to the next. One that leads
  // past the end therefore stops the reading, and the good record behind it is lost too.
  past.length_delta = 1000;  // reaches past the trailer
  RawRecord zero = b;
  // Encode(b).size() is exactly the length that would be stored, so subtracting it gives 0. A
  // reader that moved on by 0 would stay on the same record.
  zero.length_delta = -static_cast<int32_t>(Encode(b).size());  // RecordLength 0
  std::string short_record;  // RecordLength 5: a bad record, skipped
  // Too short to hold even its own length and CRC, which take 8 bytes. The 5 bytes are really
  // there, four of length and one of filler, so the reader can step over them and land on the next
  // record.
  I32(short_record, 5);
  short_record += '\x01';
  RawHeader old_version;
  old_version.version = 1420;
  RawHeader too_many;
  too_many.count = 10000;
  too_many.down = 5;
  too_many.all_up = 6;
  RawHeader fewer;
  fewer.count = 1;
  std::vector<Case> cases = {
      {"past the trailer ends the reading", FileOf({}, {Encode(a), Encode(past), Encode(c)}), {"a"}},
      {"length 0 ends the reading", FileOf({}, {Encode(a), Encode(zero), Encode(c)}), {"a"}},
      {"length 5 is skipped", FileOf({}, {Encode(a), short_record, Encode(c)}), {"a", "c"}},
      {"only the counted records", FileOf(fewer, {Encode(a), Encode(b)}), {"a"}},
      {"count 10000 reads none", FileOf(too_many, {Encode(a)}), {}},
  };
  for (const auto& c2 : cases) {
    SCOPED_TRACE(c2.what);
    Write("TorrentInfo.dat", c2.file);
    List({Named("C.torrent", "stale", 'c')});
    vk::TorrentInfo_Load();
    EXPECT_EQ(LoadedNames(), c2.names);
  }
  // These values come from the last case, whose count is refused: the limits and totals in the
  // header are taken over even when no records are read. The other cases store 0 here, so a case
  // added after it would change the result.
  EXPECT_EQ(vk::GlobalDownLimit.load(), 5);
  EXPECT_EQ(vk::AllTimeUpTotal.load(), 6);

  // Version 1420 has no saved pieces and peers: the tail after the
  // single-file name is not read.
  RawRecord v = b;
  v.priority_count = 1, v.priorities = "\x01";
  v.pieces = {{1, 262144, 1, std::string(2, '\0')}};
  v.peers = {{1, 2, 0, ""}};
  // The saved pieces and peers are in the record and covered by its CRC; the version in the header
  // is the only thing that keeps them from being read.
  Write("TorrentInfo.dat", FileOf(old_version, {Encode(v)}));
  vk::TorrentInfo_Load();
  ASSERT_EQ(vk::Torrents.Items.size(), 1u);
  EXPECT_TRUE(vk::Torrents.Items.front().SavedPieces.empty());
  EXPECT_TRUE(vk::Torrents.Items.front().SavedPeers.empty());
  EXPECT_EQ(vk::Torrents.Items.front().SavedPriorities, std::vector<uint8_t>{1});
}

TEST_F(TorrentInfoTest, OversizedRecordIsLeftOutAndTriedAgain) {
  vk::TorrentRec big = Named("B.torrent", "big", 'b');
  big.FilesInfo.PieceCount = 8 * 4200000;
  // 33,600,000 pieces take 4,200,000 bytes of bits, and the table has one spare byte, as with 2
  // bytes for 4 pieces above. The bits thus fit the piece count, and the size of the record is the
  // only reason to leave it out.
  big.FilesInfo.Map.HaveBits.assign(4200001, 0);
  List({Named("A.torrent", "a", 'a'), big, Named("C.torrent", "c", 'c')});
  ASSERT_EQ(vk::TorrentInfo_Save(), 1);
  // The torrent is left out of the file but stays in memory, and the save still counts as a
  // success. The next save will meet it again.
  EXPECT_EQ(vk::Torrents.Items.size(), 3u);
  vk::TorrentInfo_Load();
  EXPECT_EQ(LoadedNames(), (std::vector<std::string>{"a", "c"}));
}

// --- saves that fail half way -----------------------------------------------

TEST_F(TorrentInfoTest, FailedSaveNeverReplacesTheGoodFile) {
  List({Named("A.torrent", "good", 'a')});
  ASSERT_EQ(vk::TorrentInfo_Save(), 1);
  // The second save copies the first file to the backup. As the list has not changed, both files
  // then hold the same bytes.
  ASSERT_EQ(vk::TorrentInfo_Save(), 1);
  const std::string good = Read("TorrentInfo.dat");
  const std::string good_backup = Read("TorrentInfo.datbk");
  ASSERT_EQ(good, good_backup);

  struct Case {
    const char* what;
    std::function<void(const std::string& temp)> hook;  // on the temporary file
    bool block_temp;                                     // a folder where the temporary file goes
  } cases[] = {
      {"temporary file cut short",
       [](const std::string& temp) {
         // The hook also runs for the temporary file of the backup. That one is left alone here,
         // so that the failure concerns the list itself.
         if (temp.find("datbk") != std::string::npos) return;
         std::string s;
         vktest::ReadFile(temp, s);
         vktest::WriteFile(temp, s.substr(0, s.size() / 2));
       },
       false},
      {"temporary file emptied",
       [](const std::string& temp) {
         if (temp.find("datbk") == std::string::npos) vktest::WriteFile(temp, "");
       },
       false},
      {"temporary file gone", [](const std::string& temp) { plat::File_Delete(temp); }, false},
      {"temporary file cannot be created", nullptr, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    List({Named("A.torrent", "new", 'a'), Named("B.torrent", "other", 'b')});
    vk::TorrentInfo_BeforeReplaceHook = c.hook;
    // A folder of the same name makes it impossible to create the temporary file, which stops the
    // save before the hook could play a part.
    if (c.block_temp) { ASSERT_TRUE(plat::Dir_Create(sys_ + "TorrentInfo.dat.tmp")); }
    EXPECT_EQ(vk::TorrentInfo_Save(), 0);
    vk::TorrentInfo_BeforeReplaceHook = nullptr;
    // The folder has to go again, or it would block the later saves in this test.
    if (c.block_temp) plat::Dir_Remove(sys_ + "TorrentInfo.dat.tmp");
    EXPECT_EQ(Read("TorrentInfo.dat"), good);
    // A failed save must also leave no temporary file behind.
    EXPECT_FALSE(plat::Path_IsFile(sys_ + "TorrentInfo.dat.tmp"));
    List({});
    vk::TorrentInfo_Load();
    EXPECT_EQ(LoadedNames(), std::vector<std::string>{"good"});
  }

  // A temporary file left by a save that died is not read and is replaced
  // by the next save.
  Write("TorrentInfo.dat.tmp", good.substr(0, 20));
  List({Named("B.torrent", "after", 'b')});
  ASSERT_EQ(vk::TorrentInfo_Save(), 1);
  List({});
  vk::TorrentInfo_Load();
  EXPECT_EQ(LoadedNames(), std::vector<std::string>{"after"});
}

TEST_F(TorrentInfoTest, BackupIsReplacedOnlyByAWholeCopy) {
  List({Named("A.torrent", "first", 'a')});
  ASSERT_EQ(vk::TorrentInfo_Save(), 1);
  Write("TorrentInfo.datbk", "previous backup");
  // Damages only the temporary file of the backup. The old backup must then stay in place, and the
  // save of the list goes on and reports success.
  vk::TorrentInfo_BeforeReplaceHook = [](const std::string& temp) {
    if (temp.find("datbk") != std::string::npos) vktest::WriteFile(temp, "cut");
  };
  List({Named("B.torrent", "second", 'b')});
  EXPECT_EQ(vk::TorrentInfo_Save(), 1);  // the list itself is written
  vk::TorrentInfo_BeforeReplaceHook = nullptr;
  EXPECT_EQ(Read("TorrentInfo.datbk"), "previous backup");
  List({});
  vk::TorrentInfo_Load();
  EXPECT_EQ(LoadedNames(), std::vector<std::string>{"second"});
}

TEST_F(TorrentInfoTest, SaveGivesUpWhenTheListIsHeld) {
  List({Named("A.torrent", "a", 'a')});
  std::thread holder;
  std::atomic<bool> held{false}, release{false};
  // The lock is held on a second thread, because Save must find it owned by someone else.
  holder = std::thread([&] {
    std::lock_guard<vk::Mutex> lock(vk::TorrentListMutex);
    held = true;
    while (!release) std::this_thread::yield();
  });
  while (!held) std::this_thread::yield();
  // An EXPECT and not an ASSERT: leaving the test here would destroy a thread that has not been
  // joined, which ends the whole program. For the same reason `release` is set before the join,
  // which would otherwise wait forever.
  EXPECT_EQ(vk::TorrentInfo_Save(), 0);
  release = true;
  holder.join();
  EXPECT_FALSE(plat::Path_IsFile(sys_ + "TorrentInfo.dat"));
  EXPECT_EQ(vk::TorrentInfo_Save(), 1);
}

// --- fitting the loaded values to the metainfo -------------------------------

TEST(TorrentInfoFit, SavedPiecesAreCheckedAgainstTheMetainfo) {
  vk::TorrentRec t;
  t.Meta.TotalLength = 1000000;
  // Three full pieces make 786,432 bytes, which leaves 213,568 for the last.
  t.Meta.PieceLength = 262144;  // 4 pieces, the last 213568 bytes
  t.FilesInfo.PieceCount = 4;
  t.FilesInfo.Map.HaveBits = {0, 0};
  // The first two entries are right. The third gives the last piece the length of a full one, the
  // fourth has index 4 where 3 is the highest, and the fifth has one mask byte where a full piece
  // needs two. Bad entries are removed one by one and the call still returns 1.
  t.SavedPieces = {{0, 262144, {0, 0}}, {3, 213568, {0, 0}}, {3, 262144, {0, 0}}, {4, 262144, {0, 0}},
                   {1, 262144, {0}}};
  EXPECT_EQ(vk::TorrentInfo_FitToMeta(t), 1);
  std::vector<int32_t> kept;
  for (const auto& p : t.SavedPieces) kept.push_back(p.PieceIndex);
  EXPECT_EQ(kept, (std::vector<int32_t>{0, 3}));

  // Unlike a bad saved piece, have bits of the wrong length make the whole call return 0.
  t.FilesInfo.Map.HaveBits = {0};
  EXPECT_EQ(vk::TorrentInfo_FitToMeta(t), 0);
  t.FilesInfo.Map.HaveBits = {0, 0};
  // The have bits are put back to two bytes first, so the piece count of 5 against the 4 that
  // follow from the lengths is the one thing wrong.
  t.FilesInfo.PieceCount = 5;
  EXPECT_EQ(vk::TorrentInfo_FitToMeta(t), 0);
}

}  // namespace
