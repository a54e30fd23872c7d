/*
 * Composes small torrent files as strings and checks what the loader makes of them, then covers
 * names on disk, loading from files, error messages and a comparison with a reference listing. The
 * composers nest: strings and integers go into dictionaries, an info dictionary is wrapped by
 * Torrent, and Load passes the bytes to the parser. Most cases reduce the outcome to one number
 * through LoadError, where 0 means loaded, 3 a bad size, 4 a file that cannot be opened, 6 a
 * broken structure and 7 pieces that are too long.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "core/TorrentFiles.h"
#include "core/misc.h"
#include "platform/digest.h"
#include "platform/msgbox.h"
#include "tests/test_util.h"

namespace {
using namespace vk;

// --- a small bencode composer: keys stay in the order given -----------------

std::string S(const std::string& s) { return std::to_string(s.size()) + ":" + s; }
// Takes negative values too: I(-1) gives i-1e, which the tests for negative lengths need.
std::string I(int64_t v) { return "i" + std::to_string(v) + "e"; }
// The items must be encoded already; they are joined as they are.
std::string L(const std::vector<std::string>& items) {
  std::string out = "l";
  for (const auto& i : items) out += i;
  return out + "e";
}
using KV = std::vector<std::pair<std::string, std::string>>;
// Keys are encoded here, values must be encoded by the caller: D({{"length", I(5)}}) gives
// d6:lengthi5ee. Nothing is sorted or checked for duplicates, so a test can put keys in an order
// that the format does not allow.
std::string D(const KV& kv) {
  std::string out = "d";
  for (const auto& [k, v] : kv) out += S(k) + v;
  return out + "e";
}
// Gives n times 20 bytes, the size of n SHA-1 digests. The bytes run 1, 8, 15 and so on, and the
// second hash starts with 20 * 7 + 1 = 141, so a hash cut at the wrong offset is noticed.
std::string Hashes(int n) {
  std::string out;
  for (int i = 0; i < n * 20; ++i) out.push_back(static_cast<char>((i * 7 + 1) & 0xFF));
  return out;
}
// The number of pieces is passed separately and not worked out from the length, so that a test can
// make the two disagree.
std::string SingleInfo(const std::string& name, int64_t length, int64_t piece_length, int pieces) {
  return D({{"length", I(length)}, {"name", S(name)}, {"piece length", I(piece_length)},
            {"pieces", S(Hashes(pieces))}});
}
// Writes the length before the path. The parser depends on that order, as the FileDictionaries
// test shows.
std::string FileDict(int64_t length, const std::vector<std::string>& path) {
  std::vector<std::string> parts;
  for (const auto& p : path) parts.push_back(S(p));
  return D({{"length", I(length)}, {"path", L(parts)}});
}
std::string MultiInfo(const std::vector<std::string>& files, const std::string& name, int64_t piece_length,
                      int pieces) {
  return D({{"files", L(files)}, {"name", S(name)}, {"piece length", I(piece_length)},
            {"pieces", S(Hashes(pieces))}});
}
// The info dictionary goes between the two groups of keys, because some keys act differently
// before and after it. Leaving out the second argument adds one tracker; passing {} gives a
// torrent without any.
std::string Torrent(const std::string& info, const KV& before = {{"announce", S("http://t.example/announce")}},
                    const KV& after = {}) {
  KV kv = before;
  kv.push_back({"info", info});
  kv.insert(kv.end(), after.begin(), after.end());
  return D(kv);
}
std::string Sha1Hex(const std::string& s) { return plat::Sha1Hex(s.data(), s.size()); }

// The record is not reset here, so tests that reuse one rely on the loader to clear it.
uint8_t Load(const std::string& bytes, TorrentMetaRec& meta) {
  return TorrentFiles_LoadTorrentBytes(reinterpret_cast<const uint8_t*>(bytes.data()),
                                       static_cast<int64_t>(bytes.size()), meta);
}
// 0 when the bytes load, else the load error.
int LoadError(const std::string& bytes) {
  // Also checks that the return value and the error code agree, so each case that goes through
  // here tests both.
  TorrentMetaRec meta;
  uint8_t ok = Load(bytes, meta);
  EXPECT_EQ(ok == 1, meta.Error == 0);
  return ok ? 0 : meta.Error;
}
// One string per tier, its URLs separated by spaces. Two URLs in one tier give {"a b"} and two
// tiers give {"a", "b"}, so a comparison sees the grouping as well as the order.
std::vector<std::string> Urls(const TorrentMetaRec& m) {
  std::vector<std::string> out;
  for (const auto& t : m.AnnounceList) {
    std::string tier;
    for (const auto& u : t.Urls) tier += (tier.empty() ? "" : " ") + u;
    out.push_back(tier);
  }
  return out;
}

// The smallest piece length the loader accepts; 16383 is refused in the test of the limits.
constexpr int32_t kPiece = 16384;

// --- the record --------------------------------------------------------------

TEST(TorrentLoad, SingleFileRecord) {
  const std::string info = SingleInfo("Пример.bin", 40000, kPiece, 3);
  const std::string bytes =
      Torrent(info, {{"announce", S("http://t.example/announce")}, {"comment", S("привет")},
                     {"created by", S("mktorrent 1.1")}, {"creation date", I(1700000000)}},
              {{"url-list", S("http://seed.example/x")}});
  TorrentMetaRec m;
  ASSERT_EQ(Load(bytes, m), 1);
  EXPECT_EQ(m.Error, 0);
  EXPECT_TRUE(m.ErrorFile.empty());
  // The hash covers the info dictionary exactly as it was written, so the test hashes the same
  // string it put into the file.
  EXPECT_EQ(m.InfoHashHex, Sha1Hex(info));
  EXPECT_EQ(plat::HexLower(m.InfoHash.data(), 20), m.InfoHashHex);
  EXPECT_EQ(m.MultiFile, 0);
  // In a single-file torrent the name becomes the path of the one file, and the record's own Name,
  // which stands for the folder, stays empty.
  EXPECT_TRUE(m.Name.empty());
  ASSERT_EQ(m.Files.size(), 1u);
  EXPECT_EQ(m.Files.front().Length, 40000);
  EXPECT_EQ(m.Files.front().Path, std::list<std::string>{"Пример.bin"});
  EXPECT_EQ(m.Files.front().Want, 0);
  EXPECT_EQ(m.TotalLength, 40000);
  EXPECT_EQ(m.PieceLength, kPiece);
  ASSERT_EQ(m.Pieces.size(), 3u);
  const std::string h = Hashes(3);
  for (size_t k = 0; k < 3; ++k) {
    // Hash k is the slice of 20 bytes at offset 20 * k, kept both raw and as lower-case hex.
    EXPECT_EQ(std::string(m.Pieces[k].Hash.begin(), m.Pieces[k].Hash.end()), h.substr(20 * k, 20));
    EXPECT_EQ(m.Pieces[k].HashHex, plat::HexLower(m.Pieces[k].Hash.data(), 20));
  }
  EXPECT_EQ(m.Comment, "привет");
  EXPECT_EQ(m.CreatedBy, "mktorrent 1.1");
  EXPECT_EQ(m.CreationDate, 1700000000);
  EXPECT_EQ(m.UrlList, std::list<std::string>{"http://seed.example/x"});
  // Without an announce-list the single announce URL forms a tier of its own.
  EXPECT_EQ(Urls(m), std::vector<std::string>{"http://t.example/announce"});
  EXPECT_EQ(m.Encoding, TextFormat::Utf8);
  EXPECT_EQ(m.Private, 0);
}

TEST(TorrentLoad, MultiFileRecord) {
  const std::string info =
      MultiInfo({FileDict(20000, {"a.txt"}), FileDict(0, {"sub", "пусто"}), FileDict(12000, {"sub", "b"})},
                "Папка", kPiece, 2);
  const std::string bytes = Torrent(info, {{"announce", S("udp://t.example:80")}},
                                    {{"url-list", L({S("http://w1/"), S("http://w2/")})}});
  TorrentMetaRec m;
  ASSERT_EQ(Load(bytes, m), 1);
  EXPECT_EQ(m.MultiFile, 1);
  EXPECT_EQ(m.Name, "Папка");
  EXPECT_EQ(m.InfoHashHex, Sha1Hex(info));
  // The empty file in the middle keeps its entry, so the indexes of the files after it match the
  // torrent.
  ASSERT_EQ(m.Files.size(), 3u);
  auto f = m.Files.begin();
  EXPECT_EQ(f->Length, 20000);
  EXPECT_EQ(f->Path, std::list<std::string>{"a.txt"});
  ++f;
  EXPECT_EQ(f->Length, 0);
  EXPECT_EQ(f->Path, (std::list<std::string>{"sub", "пусто"}));
  ++f;
  EXPECT_EQ(f->Path, (std::list<std::string>{"sub", "b"}));
  // 20000 + 0 + 12000 = 32000, which fits the two hashes because it lies between 16384 and 32768.
  EXPECT_EQ(m.TotalLength, 32000);
  // url-list may be a list, as here, or a single string, as in the single-file test; both end up
  // in the same field.
  EXPECT_EQ(m.UrlList, (std::list<std::string>{"http://w1/", "http://w2/"}));
}

TEST(TorrentLoad, UpperCaseKeysAndLetters) {
  // The type letters D, I, L and E are in capitals as well as the keys. The hash must still come
  // from these bytes as written, not from a lower-case form.
  const std::string info = "D" + S("LENGTH") + "I40000E" + S("Name") + S("x.bin") + S("Piece Length") + "I16384E" +
                           S("PIECES") + S(Hashes(3)) + "E";
  const std::string bytes = "D" + S("Announce") + S("http://a/") + S("INFO") + info + S("Private") + "I1E" +
                            S("Announce-List") + "LL" + S("http://b/") + "EE" + "E";
  TorrentMetaRec m;
  ASSERT_EQ(Load(bytes, m), 1);
  EXPECT_EQ(m.InfoHashHex, Sha1Hex(info));
  EXPECT_EQ(m.PieceLength, kPiece);
  EXPECT_EQ(m.Files.front().Path, std::list<std::string>{"x.bin"});
  EXPECT_EQ(m.Private, 1);
  // The announce URL is in no tier of the list, so it is put in front as a tier of its own.
  EXPECT_EQ(Urls(m), (std::vector<std::string>{"http://a/", "http://b/"}));
}

TEST(TorrentLoad, WholeFileRules) {
  // 40000 bytes in pieces of 16384 need three hashes. Its last key is pieces, so cutting off the
  // final e leaves the hashes ending one byte before the end of the file.
  const std::string good = Torrent(SingleInfo("x", 40000, kPiece, 3));
  // "pieces" must end before the last byte but one, so this form keeps a key after it.
  const std::string info_private = D({{"length", I(40000)}, {"name", S("x")}, {"piece length", I(kPiece)},
                                      {"pieces", S(Hashes(3))}, {"private", I(1)}});
  struct Case {
    const char* what;
    std::string bytes;
    int error;
  };
  // Extra complete values after the end are accepted, while a byte that starts no value is
  // refused. A missing final e is forgiven as long as the last payload ends early enough; the
  // pairs below differ only in what stands at the end.
  const Case cases[] = {
      {"plain", good, 0},
      {"newline after the end", good + "\n", 6},
      {"byte-order mark", "\xef\xbb\xbf" + good, 6},
      {"second top-level dictionary", good + "de", 0},
      {"integer after the end", good + "i5e", 0},
      {"text after the end", good + "x", 6},
      {"last e missing", Torrent(info_private).substr(0, Torrent(info_private).size() - 1), 0},
      {"last e missing, url-list after info",
       [] {
         // With url-list as a list, cutting the outer e still leaves the list's own e as the last
         // byte, so the text inside ends before it.
         std::string t = Torrent(SingleInfo("x", 40000, kPiece, 3), {}, {{"url-list", L({S("http://w/")})}});
         return t.substr(0, t.size() - 1);
       }(),
       0},
      // No payload may reach the last byte, and "pieces" not even the one before it.
      {"last e missing, pieces ends the info", good.substr(0, good.size() - 1), 6},
      {"last e missing, a text ends the file",
       [] {
         // Here url-list is a plain string, so after the cut its text reaches the last byte.
         std::string t = Torrent(SingleInfo("x", 40000, kPiece, 3), {}, {{"url-list", S("http://w/")}});
         return t.substr(0, t.size() - 1);
       }(),
       6},
      {"ends inside the info", good.substr(0, good.size() - 30), 6},
      {"opening letter last", Torrent(info_private).substr(0, Torrent(info_private).size() - 1) + "l", 6},
      {"no info", D({{"announce", S("http://a/")}}), 6},
      {"info is a list", D({{"info", L({S("x")})}}), 6},
      {"a stray byte", "d" + S("announce") + "x" + S("info") + SingleInfo("x", 40000, kPiece, 3) + "e", 6},
      {"bad integer", Torrent(D({{"length", "i4x0e"}, {"name", S("x")}, {"piece length", I(kPiece)},
                                 {"pieces", S(Hashes(3))}})),
       6},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(LoadError(c.bytes), c.error);
  }
}

TEST(TorrentLoad, AnnounceTiers) {
  const std::string info = SingleInfo("x", 40000, kPiece, 3);
  struct Case {
    const char* what;
    KV before;
    std::vector<std::string> tiers;
  };
  const Case cases[] = {
      {"no list", {{"announce", S("http://a/")}}, {"http://a/"}},
      {"announce in the second tier",
       {{"announce", S("http://a/")}, {"announce-list", L({L({S("http://b/")}), L({S("http://c/"), S("http://a/")})})}},
       {"http://b/", "http://c/ http://a/"}},
      {"announce in no tier",
       {{"announce", S("http://a/")}, {"announce-list", L({L({S("http://b/")}), L({S("http://c/")})})}},
       {"http://a/", "http://b/", "http://c/"}},
      {"tiers only", {{"announce-list", L({L({S("http://b/"), S("udp://c:1")})})}}, {"http://b/ udp://c:1"}},
      {"no trackers", {}, {}},
      {"a tier of empty URLs goes, empty URLs go",
       {{"announce", S("http://a/")},
        {"announce-list", L({L({S(""), S("")}), L({S(""), S("http://a/"), S("")}), L({S("http://b/")})})}},
       {"http://a/", "http://b/"}},
      {"colon repair before the comparison",
       {{"announce", S("http//a/")}, {"announce-list", L({L({S("http://a/")})})}},
       {"http://a/"}},
      {"strings straight in the list need a tier",
       {{"announce-list", L({S("http://x/"), L({S("http://b/")}), S("http://c/")})}},
       {"http://b/ http://c/"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TorrentMetaRec m;
    ASSERT_EQ(Load(Torrent(info, c.before), m), 1);
    EXPECT_EQ(Urls(m), c.tiers);
  }
}

TEST(TorrentLoad, PieceLengthAndTotalLength) {
  struct Case {
    int64_t piece_length;
    int pieces;
    std::vector<int64_t> lengths;  // one entry: single file
    int error;
  };
  const int64_t P = kPiece;
  // With n hashes the total length must lie from (n - 1) * P to n * P, both ends included. For
  // three hashes 2 * P and 3 * P load, while 2 * P - 1 and 3 * P + 1 do not. The piece length
  // itself may run from 16384 to 268435456; one below gives error 6, one above error 7.
  const Case cases[] = {
      {16383, 1, {16383}, 6},
      {16384, 1, {16384}, 0},
      {268435456, 1, {268435456}, 0},
      {268435457, 1, {268435457}, 7},
      {P, 3, {3 * P}, 0},
      {P, 3, {2 * P}, 0},
      {P, 3, {3 * P + 1}, 6},
      {P, 3, {2 * P - 1}, 6},
      {P, 3, {P, P, P}, 0},
      {P, 3, {P, P, P + 1}, 6},
      {P, 1, {0, 0}, 0},  // one hash, every file empty
      {P, 1, {0}, 0},
      {-P, 1, {0}, 6},
      {(int64_t{1} << 32) + P, 1, {P}, 0},  // only the low 32 bits count
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.piece_length) + " x " + std::to_string(c.pieces) + ", " +
                 std::to_string(c.lengths.size()) + " files, first " + std::to_string(c.lengths[0]));
    std::string info;
    // One length makes a single-file torrent, several make a folder with files f0, f1 and so on.
    // The same total has to be judged alike in both forms.
    if (c.lengths.size() == 1) {
      info = SingleInfo("x", c.lengths[0], c.piece_length, c.pieces);
    } else {
      std::vector<std::string> files;
      for (size_t k = 0; k < c.lengths.size(); ++k) files.push_back(FileDict(c.lengths[k], {"f" + std::to_string(k)}));
      info = MultiInfo(files, "d", c.piece_length, c.pieces);
    }
    EXPECT_EQ(LoadError(Torrent(info)), c.error);
  }
}

TEST(TorrentLoad, FileDictionaries) {
  // The rest of the info dictionary after the files list, including the e that closes it. The
  // opening d comes from with_files, so neither part is complete alone.
  const std::string tail = S("name") + S("dir") + S("piece length") + I(kPiece) + S("pieces") + S(Hashes(1)) + "e";
  auto with_files = [&](const std::string& files) { return Torrent("d" + S("files") + files + tail); };
  // The wrong order matters because length is what opens a new file entry; a path read before it
  // goes to the entry that is already there.
  const std::string path_first = D({{"path", L({S("b")})}, {"length", I(10)}});

  // "path" before "length" in the second file lands on the first file, which
  // leaves the second without a path: refused, as last file or not.
  TorrentMetaRec m;
  ASSERT_EQ(Load(with_files(L({FileDict(5, {"a"}), path_first})), m), 0);
  EXPECT_EQ(m.Error, 6);
  // Both lengths were read, so there are two entries, but b was appended to the path of the first.
  // The record keeps this half-read state after the failure.
  ASSERT_EQ(m.Files.size(), 2u);
  EXPECT_EQ(m.Files.front().Path, (std::list<std::string>{"a", "b"}));
  EXPECT_TRUE(m.Files.back().Path.empty());
  EXPECT_EQ(LoadError(with_files(L({FileDict(5, {"a"}), path_first, FileDict(1, {"c"})}))), 6);
  // With no file before it there is nowhere to put it.
  EXPECT_EQ(LoadError(with_files(L({path_first}))), 6);
  // "path" as a single string.
  ASSERT_EQ(Load(with_files(L({D({{"length", I(5)}, {"path", S("one")}})})), m), 1);
  // The same record was used for the failed load above; a single component shows that nothing of
  // it is left.
  EXPECT_EQ(m.Files.front().Path, std::list<std::string>{"one"});
  // "path" in a single-file torrent is a structure error.
  EXPECT_EQ(LoadError(Torrent(D({{"length", I(5)}, {"name", S("x")}, {"path", L({S("y")})},
                                 {"piece length", I(kPiece)}, {"pieces", S(Hashes(1))}}))),
            6);
  // A multi-file torrent named "files" keeps that word.
  ASSERT_EQ(Load(Torrent(MultiInfo({FileDict(5, {"a"})}, "files", kPiece, 1)), m), 1);
  // The word is a value here, not a key, and must not be taken for the start of a file list.
  EXPECT_EQ(m.Name, "files");
  EXPECT_EQ(m.MultiFile, 1);
  // "files" counts only in the info section.
  ASSERT_EQ(Load(Torrent(SingleInfo("x", 5, kPiece, 1), {{"files", L({S("y")})}}), m), 1);
  // The key stands before info, at the top level, so it must not turn the torrent into a
  // multi-file one.
  EXPECT_EQ(m.MultiFile, 0);
  EXPECT_EQ(m.Files.front().Path, std::list<std::string>{"x"});
  // "name" before "length" in a single-file torrent makes one file, not two.
  ASSERT_EQ(Load(Torrent(D({{"name", S("x")}, {"length", I(5)}, {"piece length", I(kPiece)},
                            {"pieces", S(Hashes(1))}})),
                 m),
            1);
  ASSERT_EQ(m.Files.size(), 1u);
  EXPECT_EQ(m.Files.front().Length, 5);
}

TEST(TorrentLoad, InfoHashComesFromTheDictionaryRightAfterTheKey) {
  const std::string info = SingleInfo("x", 40000, kPiece, 3);
  TorrentMetaRec m;
  // Dictionaries that follow info, even nested ones, must not move the start or end of the hashed
  // range.
  ASSERT_EQ(Load(Torrent(info, {}, {{"zzz", D({{"a", I(1)}})}, {"zz2", L({D({})})}}), m), 1);
  EXPECT_EQ(m.InfoHashHex, Sha1Hex(info));
  // Raw bytes count: the same keys written with a leading-zero length give another hash.
  const std::string info2 = "d6:length" + I(40000) + "04:name" + S("x") + "12:piece length" + I(kPiece) +
                            "6:pieces" + S(Hashes(3)) + "e";
  // The length is written as 04 in front of name. It reads as the same key, but a hash built from
  // the decoded values would miss the extra byte.
  ASSERT_EQ(Load(Torrent(info2), m), 1);
  EXPECT_EQ(m.InfoHashHex, Sha1Hex(info2));
  EXPECT_NE(m.InfoHashHex, Sha1Hex(info));
  // A value of another kind after "info" uses up the info start.
  EXPECT_EQ(LoadError(D({{"info", I(1)}, {"x", info}})), 6);
}

TEST(TorrentLoad, PrivateCreationDatePiecesAndOtherKinds) {
  struct Case {
    const char* what;
    std::string bytes;
    int error;
    uint8_t priv;
    int32_t date;
  };
  const std::string info = SingleInfo("x", 40000, kPiece, 3);
  auto with = [&](const std::string& key, const std::string& value) { return Torrent(info, {{key, value}}); };
  // Puts any value under pieces, so that its type and length can be wrong while the rest of the
  // info stays correct.
  auto info_with = [&](const std::string& pieces_value) {
    return Torrent(D({{"length", I(40000)}, {"name", S("x")}, {"piece length", I(kPiece)}, {"pieces", pieces_value}}));
  };
  // Only the value 1 makes a torrent private. Dates keep their low 32 bits: 4294967297 is 2^32 + 1
  // and becomes 1, and 3000000000 becomes -1294967296. A value of the wrong kind is ignored, which
  // does no harm for announce or the date but leaves the torrent without a needed field for
  // length, name or piece length.
  const Case cases[] = {
      {"private 1", with("private", I(1)), 0, 1, 0},
      {"private 2", with("private", I(2)), 0, 0, 0},
      {"private 0", with("private", I(0)), 0, 0, 0},
      {"date", with("creation date", I(2147483647)), 0, 0, 2147483647},
      {"date beyond 32 bits", with("creation date", I(4294967297)), 0, 0, 1},
      {"date 3e9", with("creation date", I(3000000000)), 0, 0, static_cast<int32_t>(3000000000 - 4294967296)},
      {"pieces of 30 bytes", info_with(S(Hashes(3).substr(0, 30))), 6, 0, 0},
      {"pieces empty", info_with("0:"), 6, 0, 0},
      {"pieces too long for the file", info_with("99999999999999999:" + Hashes(3)), 6, 0, 0},
      {"pieces as an integer", info_with(I(5)), 6, 0, 0},
      // A value of the other kind is dropped.
      {"announce as an integer", with("announce", I(5)), 0, 0, 0},
      {"private as text", with("private", S("1")), 0, 0, 0},
      {"date as text", with("creation date", S("12")), 0, 0, 0},
      {"piece length as text",
       Torrent(D({{"length", I(40000)}, {"name", S("x")}, {"piece length", S("16384")}, {"pieces", S(Hashes(3))}})),
       6, 0, 0},
      {"name as an integer",
       Torrent(D({{"length", I(40000)}, {"name", I(7)}, {"piece length", I(kPiece)}, {"pieces", S(Hashes(3))}})), 6,
       0, 0},
      {"length as text",
       Torrent(D({{"length", S("40000")}, {"name", S("x")}, {"piece length", I(kPiece)}, {"pieces", S(Hashes(3))}})),
       6, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TorrentMetaRec m;
    uint8_t ok = Load(c.bytes, m);
    EXPECT_EQ(ok ? 0 : m.Error, c.error);
    // The last two columns are compared only when the load succeeds; for refused files they are
    // just filler.
    if (ok) {
      EXPECT_EQ(m.Private, c.priv);
      EXPECT_EQ(m.CreationDate, c.date);
    }
  }
}

std::string U16(const std::string& utf8) { return Text_Utf8ToUtf16Le(utf8); }

TEST(TorrentLoad, Encodings) {
  const std::string info = SingleInfo("x", 40000, kPiece, 3);
  const std::string hello_1251 = "\xcf\xf0\xe8\xe2\xe5\xf2";  // "Привет"
  struct Case {
    const char* what;
    std::string encoding;
    TextFormat format;
    std::string comment;
  };
  // For ANSI and ascii the bytes are converted from code page 1251. With any of the other names
  // here the text counts as UTF-8 and the bytes reach the record unchanged, even though they are
  // not valid UTF-8.
  const Case cases[] = {
      {"ANSI", "ANSI", TextFormat::Ansi, "Привет"},
      {"ascii", "ascii", TextFormat::Ansi, "Привет"},
      {"UTF-8 in capitals", "UTF-8", TextFormat::Utf8, hello_1251},
      {"utf 8", "utf 8", TextFormat::Utf8, hello_1251},
      {"cp1251 is not known", "cp1251", TextFormat::Utf8, hello_1251},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TorrentMetaRec m;
    ASSERT_EQ(Load(Torrent(info, {{"encoding", S(c.encoding)}, {"comment", S(hello_1251)}}), m), 1);
    EXPECT_EQ(m.Encoding, c.format);
    EXPECT_EQ(m.Comment, c.comment);
  }
  // After "unicode" every string, keys included, is UTF-16; "pieces" stays raw.
  const std::string u_info = "d" + S(U16("length")) + I(40000) + S(U16("name")) + S(U16("Файл.txt")) +
                             S(U16("piece length")) + I(kPiece) + S(U16("pieces")) + S(Hashes(3)) + "e";
  // The key encoding and its value are still plain bytes, since the switch takes effect only after
  // they have been read. Each string from then on, including the key info, is written in UTF-16.
  const std::string bytes = "d" + S("encoding") + S("unicode") + S(U16("comment")) + S(U16("Привет")) +
                            S(U16("info")) + u_info + "e";
  TorrentMetaRec m;
  ASSERT_EQ(Load(bytes, m), 1);
  EXPECT_EQ(m.Encoding, TextFormat::Utf16);
  EXPECT_EQ(m.Comment, "Привет");
  EXPECT_EQ(m.Files.front().Path, std::list<std::string>{"Файл.txt"});
  // The hash is taken over the UTF-16 bytes as they stand in the file, not over the converted
  // text.
  EXPECT_EQ(m.InfoHashHex, Sha1Hex(u_info));
  // Converting pieces like the other strings would change the bytes and their number, so the
  // second hash is checked against the raw slice.
  EXPECT_EQ(std::string(m.Pieces[1].Hash.begin(), m.Pieces[1].Hash.end()), Hashes(3).substr(20, 20));
}

TEST(TorrentLoad, ColonRepair) {
  const std::pair<std::string, std::string> cases[] = {
      {"http//t.example/a", "http://t.example/a"},
      {"udp//t:80", "udp://t:80"},
      {"a//b", "a://b"},                      // "//" at character 2
      {"abcdefg//x", "abcdefg://x"},          // at character 8
      {"abcdefgh//x", "abcdefgh//x"},         // at character 9
      {"пр//x", "пр://x"},                    // characters, not bytes
      {"прпрпрпр//x", "прпрпрпр//x"},
      {"http://t/a//b", "http://t/a//b"},
      {"//x", "//x"},
      {"", ""},
      {"no slashes", "no slashes"},
  };
  for (const auto& [in, want] : cases) {
    SCOPED_TRACE(in);
    EXPECT_EQ(TorrentFiles_RepairColon(in), want);
  }
  TorrentMetaRec m;
  ASSERT_EQ(Load(Torrent(SingleInfo("x", 40000, kPiece, 3),
                         {{"announce", S("http//t.example/a")}, {"comment", S("see https//x.example")}}),
                 m),
            1);
  // The repaired form is stored in the Announce field itself, not only in the tier list built from
  // it.
  EXPECT_EQ(m.Announce, "http://t.example/a");
  EXPECT_EQ(m.Comment, "see https//x.example");  // "//" at character 10
  EXPECT_EQ(Urls(m), std::vector<std::string>{"http://t.example/a"});
}

TEST(TorrentLoad, DeepNesting) {
  // nest(2) gives ll1:xee, a string inside n lists.
  auto nest = [](int n) { return std::string(n, 'l') + S("x") + std::string(n, 'e'); };
  // 25 levels after the info: the walk ends early but without an error.
  EXPECT_EQ(LoadError(Torrent(SingleInfo("x", 40000, kPiece, 3), {}, {{"zz", nest(25)}})), 0);
  EXPECT_EQ(LoadError(Torrent(SingleInfo("x", 40000, kPiece, 3), {}, {{"zz", nest(5000)}})), 0);
  // Before the info it swallows the rest.
  EXPECT_EQ(LoadError(Torrent(SingleInfo("x", 40000, kPiece, 3), {{"aa", nest(25)}})), 6);
  // Calls the parser directly with depths on both sides of the point where the walk stops. Each
  // must end without an error, and 100000 levels would exhaust the stack if the recursion had no
  // limit.
  for (int n : {18, 19, 20, 25, 100000}) {
    SCOPED_TRACE(n);
    std::string s = nest(n);
    int64_t pos = 0;
    uint8_t err = 0;
    TorrentMetaRec m;
    // The position passed for the end is that of the last byte, hence size - 1.
    TorrentFiles_ParseBencode(0, 0, static_cast<int64_t>(s.size()) - 1, "", "",
                              reinterpret_cast<const uint8_t*>(s.data()), m, pos, err);
    EXPECT_EQ(err, 0);
  }
}

TEST(TorrentLoad, UnsafeNamesAndLengths) {
  struct Case {
    const char* what;
    std::string info;
    int error;
  };
  // A name that could leave the folder or stand for the folder itself is refused on loading, in
  // any component of any file. Characters that merely cannot be used on disk are accepted, because
  // they are replaced later when the disk name is made. The negative length is paired with 2 *
  // kPiece so that the sum is one valid piece; checking the total alone would let it pass.
  const Case cases[] = {
      {"single ..", SingleInfo("..", 5, kPiece, 1), 6},
      {"single .", SingleInfo(".", 5, kPiece, 1), 6},
      {"single empty", SingleInfo("", 5, kPiece, 1), 6},
      {"single, Windows-forbidden characters load", SingleInfo("a:b?.txt", 5, kPiece, 1), 0},
      {"multi, .. component", MultiInfo({FileDict(5, {"..", "evil"})}, "d", kPiece, 1), 6},
      {"multi, . component", MultiInfo({FileDict(5, {"a", "."})}, "d", kPiece, 1), 6},
      {"multi, empty component", MultiInfo({FileDict(5, {"a", ""})}, "d", kPiece, 1), 6},
      {"multi, .. in an earlier file", MultiInfo({FileDict(5, {".."}), FileDict(5, {"b"})}, "d", kPiece, 1), 6},
      {"multi, name ..", MultiInfo({FileDict(5, {"a"})}, "..", kPiece, 1), 6},
      {"multi, name empty", MultiInfo({FileDict(5, {"a"})}, "", kPiece, 1), 6},
      {"multi, no name", D({{"files", L({FileDict(5, {"a"})})}, {"piece length", I(kPiece)}, {"pieces", S(Hashes(1))}}),
       6},
      {"multi, ...", MultiInfo({FileDict(5, {"..."})}, "d", kPiece, 1), 0},
      {"negative length", MultiInfo({FileDict(-kPiece, {"a"}), FileDict(2 * kPiece, {"b"})}, "d", kPiece, 1), 6},
      {"negative single", SingleInfo("x", -1, kPiece, 1), 6},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(LoadError(Torrent(c.info)), c.error);
  }
  // Lengths whose sum does not fit in 64 bits.
  std::vector<std::string> files;
  // 100 lengths of almost 10^17 add up to nearly 10^19, above the 64-bit signed limit of about
  // 9.22 * 10^18. Each length alone fits, so the overflow has to be caught while summing.
  for (int k = 0; k < 100; ++k) files.push_back(FileDict(99999999999999999, {"f" + std::to_string(k)}));
  EXPECT_EQ(LoadError(Torrent(MultiInfo(files, "d", kPiece, 1))), 6);
}

// --- names on disk -------------------------------------------------------------

TEST(TorrentSafeName, Components) {
  // Forbidden and control characters become an underscore, and trailing dots and spaces are cut;
  // if nothing is left the name is a single underscore. Windows device names get an underscore in
  // front, in upper or lower case and also with an extension, since the part before the first dot
  // decides. Only the digits 1 to 9 make COM or LPT a device, so com0 and com10 stay.
  const std::pair<std::string, std::string> cases[] = {
      {"normal.txt", "normal.txt"},
      {"Привет мир.mkv", "Привет мир.mkv"},
      {"a<b>c:d\"e/f\\g|h?i*j", "a_b_c_d_e_f_g_h_i_j"},
      {std::string("a\x01z\x1f") + "q", "a_z_q"},
      {"", "_"},
      {".", "_"},
      {"..", "_"},
      {"...", "_"},
      {" . ", "_"},
      {"x. .", "x"},
      {".hidden", ".hidden"},
      {"con", "_con"},
      {"CON", "_CON"},
      {"con.txt", "_con.txt"},
      {"Con.tar.gz", "_Con.tar.gz"},
      {"con .txt", "_con .txt"},
      {"nul.", "_nul"},
      {"prn", "_prn"},
      {"aux", "_aux"},
      {"COM1", "_COM1"},
      {"com9.log", "_com9.log"},
      {"LPT5", "_LPT5"},
      {"com0", "com0"},
      {"com10", "com10"},
      {"console", "console"},
      {"xcon", "xcon"},
      {"auxiliary.doc", "auxiliary.doc"},
  };
  for (const auto& [in, want] : cases) {
    SCOPED_TRACE(in);
    EXPECT_EQ(TorrentFiles_SafeName(in), want);
  }
}

TEST(TorrentSafeName, RelativePaths) {
  TorrentMetaRec multi;
  multi.MultiFile = 1;
  multi.Name = "..";
  MetaFileRec f;
  f.Path = {"..", "a:b", "con"};
  // Each component is made safe on its own before they are joined, so the separators are the only
  // backslashes and no component can climb to a parent folder.
  EXPECT_EQ(TorrentFiles_SafeRelativePath(multi, f), "_\\_\\a_b\\_con");
  multi.Name = "Папка";
  f.Path = {"sub", "файл.txt"};
  EXPECT_EQ(TorrentFiles_SafeRelativePath(multi, f), "Папка\\sub\\файл.txt");
  f.Path.clear();
  EXPECT_EQ(TorrentFiles_SafeRelativePath(multi, f), "Папка\\_");  // never the folder itself

  // A loaded torrent keeps the raw name; only the disk name changes.
  TorrentMetaRec m;
  const std::string info = SingleInfo("a:b?.txt", 5, kPiece, 1);
  ASSERT_EQ(Load(Torrent(info), m), 1);
  EXPECT_EQ(m.Files.front().Path, std::list<std::string>{"a:b?.txt"});
  EXPECT_EQ(m.InfoHashHex, Sha1Hex(info));
  // A single-file torrent has no folder of its own in front of the file name.
  EXPECT_EQ(TorrentFiles_SafeRelativePath(m, m.Files.front()), "a_b_.txt");
}

// --- files, errors and the message box ------------------------------------------

TEST(TorrentLoadFile, SizesMissingAndRawCopy) {
  const std::string dir = vktest::ScratchDir("torrentfiles_load_file");
  const std::string good = Torrent(SingleInfo("x", 40000, kPiece, 3));
  // The Cyrillic name checks that a path outside ASCII can be opened too.
  const std::string p_good = vktest::Join(dir, "хорошо.torrent");
  const std::string p_empty = vktest::Join(dir, "empty.torrent");
  const std::string p_big = vktest::Join(dir, "big.torrent");
  const std::string p_bad = vktest::Join(dir, "bad.torrent");
  ASSERT_TRUE(vktest::WriteFile(p_good, good));
  ASSERT_TRUE(vktest::WriteFile(p_empty, ""));
  ASSERT_TRUE(vktest::WriteFile(p_bad, good + "\n"));
  {
    std::string big = good;
    // The file begins like a valid torrent but is 20,000,000 bytes long, so it has to fail with
    // the size error 3 and not with the structure error 6.
    big.resize(20000000, 'x');
    ASSERT_TRUE(vktest::WriteFile(p_big, big));
  }
  struct Case {
    std::string path;
    int error;
  };
  // An empty file counts as a bad size, while a missing file and a folder both count as one that
  // cannot be opened.
  const Case cases[] = {
      {p_good, 0}, {p_empty, 3}, {p_big, 3}, {vktest::Join(dir, "missing.torrent"), 4}, {dir, 4}, {p_bad, 6},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    TorrentMetaRec m;
    // Something left from an earlier use, to see that failing loads clear the record as well.
    m.Comment = "left over";
    uint8_t ok = TorrentFiles_LoadTorrentFile(c.path, m);
    EXPECT_EQ(ok ? 0 : m.Error, c.error);
    EXPECT_EQ(m.ErrorFile, ok ? "" : c.path);
    EXPECT_TRUE(m.Comment.empty());  // the record is cleared first
  }
  // The raw copy is handed out before the parse, also when it then fails.
  std::vector<uint8_t> raw;
  TorrentMetaRec m;
  ASSERT_EQ(TorrentFiles_LoadTorrentFile(p_good, m, &raw), 1);
  EXPECT_EQ(std::string(raw.begin(), raw.end()), good);
  raw.clear();
  ASSERT_EQ(TorrentFiles_LoadTorrentFile(p_bad, m, &raw), 0);
  // One byte more than the valid torrent: the newline that makes the parse fail is part of the
  // copy.
  EXPECT_EQ(raw.size(), good.size() + 1);
  // The file and the bytes loaders agree.
  TorrentMetaRec b;
  ASSERT_EQ(Load(good, b), 1);
  ASSERT_EQ(TorrentFiles_LoadTorrentFile(p_good, m), 1);
  EXPECT_EQ(b.InfoHashHex, m.InfoHashHex);
  // No data at all gives the same code as an empty file.
  EXPECT_EQ(TorrentFiles_LoadTorrentBytes(nullptr, 0, b), 0);
  EXPECT_EQ(b.Error, 3);
}

TEST(TorrentLoadFile, HostileFixtures) {
  struct Case {
    const char* file;
    int error;
  };
  // Each file is refused with a code and none may crash the loader. The valid one at the end shows
  // that the fixtures are found and that the loader does not simply refuse everything.
  const Case cases[] = {
      {"deep_nesting.torrent", 6},     {"deep_nesting_info.torrent", 6}, {"huge_length.torrent", 6},
      {"huge_string.torrent", 6},      {"negative_length.torrent", 6},   {"dotdot_path.torrent", 6},
      {"dotdot_name.torrent", 6},      {"truncated.torrent", 6},         {"sum_overflow.torrent", 6},
      {"pieces_not_multiple.torrent", 6}, {"piece_length_huge.torrent", 7}, {"valid_multi.torrent", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    TorrentMetaRec m;
    const std::string path = vktest::SourcePath(std::string("tests/fixtures/torrents/") + c.file);
    uint8_t ok = TorrentFiles_LoadTorrentFile(path, m);
    EXPECT_EQ(ok ? 0 : m.Error, c.error);
  }
}

TEST(TorrentLoadError, TextsAndMessageBox) {
  // The position in the array is the error code, so the order of these texts must follow the
  // codes. Code 0 has an empty text.
  const char* texts[] = {"",
                         "Ошибка при чтении torrent-файла.",
                         "Ошибка при чтении torrent-файла (память).",
                         "Некорректный размер torrent-файла.",
                         "Не получилось открыть для чтения torrent-файл.",
                         "Ошибка при выделении памяти под данные.",
                         "Ошибка в структуре torrent-файла.",
                         "Размер части не должен превышать 256 МБ."};
  for (uint8_t code = 0; code <= 7; ++code) EXPECT_EQ(TorrentFiles_LoadErrorText(code), texts[code]);

  struct Box {
    std::string title, text;
    unsigned flags;
  };
  std::vector<Box> boxes;
  // The hook replaces the real box for the whole process and writes into a local vector. The old
  // one is therefore put back before the checks, where a failed ASSERT would leave the test early.
  auto old = plat::Ui_SetMessageBoxHook([&](const std::string& t, const std::string& x, unsigned f) {
    boxes.push_back({t, x, f});
    return static_cast<int>(plat::MBR_Ok);
  });
  // Code 0 must not show anything, which is why three calls produce two boxes.
  EXPECT_EQ(TorrentFiles_ShowLoadError(0, "C:\\a.torrent", "Vorlik 1.4.4 x64"), 0);
  EXPECT_EQ(TorrentFiles_ShowLoadError(6, "C:\\a.torrent", "Vorlik 1.4.4 x64"), 0);
  // With an empty program name the title loses the dash as well, not just the name.
  EXPECT_EQ(TorrentFiles_ShowLoadError(3, "C:\\б.torrent", ""), 0);
  plat::Ui_SetMessageBoxHook(old);
  ASSERT_EQ(boxes.size(), 2u);
  EXPECT_EQ(boxes[0].title, "Vorlik 1.4.4 x64 —  декодирование torrent-файла.");
  EXPECT_EQ(boxes[0].text, "Ошибка в структуре torrent-файла.\nC:\\a.torrent");
  EXPECT_EQ(boxes[0].flags, plat::MB_IconWarning | plat::MB_Ok);
  EXPECT_EQ(boxes[1].title, "декодирование torrent-файла.");
  EXPECT_EQ(boxes[1].text, "Некорректный размер torrent-файла.\nC:\\б.torrent");
}

// --- reference comparison (the ctest fixture interop_metainfo sets the folder) ----

TEST(Interop, MetainfoMatchesLibtorrent) {
  const char* env = std::getenv("VORLIK_INTEROP_METAINFO");
  // Skipped rather than failed, because the reference files exist only when ctest has prepared the
  // folder.
  if (!env || !*env) GTEST_SKIP() << "VORLIK_INTEROP_METAINFO not set (run through ctest)";
  const std::string dir = vktest::HostPath(env);
  std::string ref;
  ASSERT_TRUE(vktest::ReadFile(vktest::Join(dir, "reference.txt"), ref));
  // Lines: T <file> <hash> <pieces> <piece length> <total> <files> <private> <name>
  //        F <file> <index> <length> <path with "/">
  //        R <file> <tier> <url>                          (tab separated)
  std::map<std::string, TorrentMetaRec> loaded;
  std::map<std::string, std::vector<std::string>> trackers;  // "tier url", in order
  int torrents = 0, files = 0;
  std::istringstream lines(ref);
  std::string line;
  while (std::getline(lines, line)) {
    if (line.empty()) continue;
    std::vector<std::string> f;
    // Cuts the line at each tab and keeps empty fields, so field numbers stay fixed. The part
    // after the last tab is added before the loop ends.
    for (size_t at = 0;;) {
      size_t tab = line.find('\t', at);
      f.push_back(line.substr(at, tab == std::string::npos ? std::string::npos : tab - at));
      if (tab == std::string::npos) break;
      at = tab + 1;
    }
    SCOPED_TRACE(line);
    ASSERT_GE(f.size(), 2u);
    // Several lines refer to the same torrent; it is loaded on the first of them and taken from
    // the map afterwards.
    if (!loaded.count(f[1])) {
      TorrentMetaRec& m = loaded[f[1]];
      ASSERT_EQ(TorrentFiles_LoadTorrentFile(vktest::Join(dir, f[1]), m), 1) << int(m.Error);
    }
    const TorrentMetaRec& m = loaded[f[1]];
    if (f[0] == "T") {
      ASSERT_EQ(f.size(), 9u);
      ++torrents;
      EXPECT_EQ(m.InfoHashHex, f[2]);
      EXPECT_EQ(std::to_string(m.Pieces.size()), f[3]);
      EXPECT_EQ(std::to_string(m.PieceLength), f[4]);
      EXPECT_EQ(std::to_string(m.TotalLength), f[5]);
      EXPECT_EQ(std::to_string(m.Files.size()), f[6]);
      EXPECT_EQ(std::to_string(m.Private), f[7]);
      // The name comes from the folder or, for a single file, from its one path component,
      // matching how the loader stores it.
      EXPECT_EQ(m.MultiFile ? m.Name : m.Files.front().Path.front(), f[8]);
    } else if (f[0] == "F") {
      ASSERT_EQ(f.size(), 5u);
      ++files;
      size_t index = std::stoul(f[2]);
      ASSERT_LT(index, m.Files.size());
      auto it = std::next(m.Files.begin(), static_cast<long>(index));
      EXPECT_EQ(std::to_string(it->Length), f[3]);
      std::string path = m.MultiFile ? m.Name : "";
      // Builds the path in the form of the reference: dir/sub/b for a file in a folder, and just
      // the file name, with no slash in front, for a single-file torrent.
      for (const auto& c : it->Path) path += (path.empty() ? "" : "/") + c;
      EXPECT_EQ(path, f[4]);
    } else if (f[0] == "R") {
      ASSERT_EQ(f.size(), 4u);
      trackers[f[1]].push_back(f[2] + " " + f[3]);
    }
  }
  // With no tracker lines the loop below would compare nothing and still pass.
  ASSERT_FALSE(trackers.empty());
  for (const auto& [file, want] : trackers) {
    SCOPED_TRACE(file);
    std::vector<std::string> got;
    // Tiers are numbered from 0 in list order, and the number is part of the compared string, so a
    // URL in the wrong tier fails even when the order of URLs is right.
    int tier = 0;
    for (const auto& t : loaded[file].AnnounceList) {
      for (const auto& u : t.Urls) got.push_back(std::to_string(tier) + " " + u);
      ++tier;
    }
    EXPECT_EQ(got, want);
  }
  // Lower bounds, so that an empty or shortened reference file does not pass as a match.
  EXPECT_GE(torrents, 4);
  EXPECT_GE(files, 4);
}

}  // namespace
