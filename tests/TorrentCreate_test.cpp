// Creating .torrent files: the worker, the folder scan, the file order, the
// piece length and the hashing. The written files are checked with a strict
// decoder of this file, independent of the program's own reader.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <list>
#include <string>
#include <thread>
#include <vector>

#include "core/Structures.h"
#include "core/TorrentFiles.h"
#include "platform/digest.h"
#include "platform/file.h"
#include "platform/msgbox.h"
#include "platform/time.h"
#include "tests/test_util.h"

#ifndef _WIN32
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace {

using vk::CreateTorrentJobRec;
using vk::ScanFileRec;
using vk::TierUrlsRec;

// --- a strict bencode decoder for the checks -------------------------------

struct BNode {
  // kind tells which member holds the value: i for Int, s for Str, items for List, dict for Dict.
  // The others keep their defaults, so a check on the wrong kind reads 0 or an empty container.
  enum Kind { Int, Str, List, Dict } kind = Int;
  int64_t i = 0;
  std::string s;
  std::vector<BNode> items;
  std::vector<std::pair<std::string, BNode>> dict;
  // Offsets into the decoded string, end being one past the last byte. ReaderLoadsWhatWasWritten
  // hashes the range of "info" through them, so they must cover the opening 'd' and the closing
  // 'e'.
  size_t begin = 0, end = 0;  // raw bytes of the value
  bool sorted = true;         // keys in strictly increasing byte order

  // A linear search that returns the first match. The pointer refers into this node and lives only
  // as long as the node does. A node that is not a dictionary has an empty dict and gives nullptr
  // for every key.
  const BNode* Get(const std::string& key) const {
    for (const auto& kv : dict)
      if (kv.first == key) return &kv.second;
    return nullptr;
  }
  // Keys come in the order they stand in the file, so comparing them with a literal list checks
  // order, missing keys and unexpected extra keys at once.
  std::vector<std::string> Keys() const {
    std::vector<std::string> k;
    for (const auto& kv : dict) k.push_back(kv.first);
    return k;
  }
};

// Recursive descent over one value starting at pos. On success pos stands just behind the value,
// which is how LoadTorrent notices trailing bytes; on failure pos and out may be left half
// advanced and must not be used.
bool Decode(const std::string& in, size_t& pos, BNode& out, int depth = 0) {
  // The depth limit bounds the recursion on deeply nested input: the top value has depth 0, so 51
  // levels are accepted. The size check also catches a dictionary that ends after a key.
  if (depth > 50 || pos >= in.size()) return false;
  out = BNode();
  out.begin = pos;
  char c = in[pos];
  if (c == 'i') {
    size_t e = in.find('e', pos);
    // Refuses an integer with no closing 'e' and the empty form "ie", where the 'e' follows the
    // 'i' directly. The digits[0] read below depends on this check.
    if (e == std::string::npos || e == pos + 1) return false;
    std::string digits = in.substr(pos + 1, e - pos - 1);
    size_t k = digits[0] == '-' ? 1 : 0;
    // A lone minus sign, "i-e", has k == 1 and one character, so no digit is left.
    if (k == digits.size()) return false;
    // std::stoll alone would accept a leading blank or plus sign and stop quietly at the first bad
    // character, so each character after the optional minus is checked first.
    for (size_t j = k; j < digits.size(); ++j)
      if (digits[j] < '0' || digits[j] > '9') return false;
    out.kind = BNode::Int;
    out.i = std::stoll(digits);
    pos = e + 1;
  } else if (c >= '0' && c <= '9') {
    size_t colon = in.find(':', pos);
    if (colon == std::string::npos) return false;
    // The colon found may belong to a later string when this one is malformed. In "5abc:x" the
    // search succeeds, but the 'a' before the colon makes the value invalid.
    for (size_t j = pos; j < colon; ++j)
      if (in[j] < '0' || in[j] > '9') return false;
    size_t len = std::stoull(in.substr(pos, colon - pos));
    // Compared by subtraction because colon + 1 + len could wrap for a huge length. For "5:hell"
    // the size is 6 and the colon is at 1, so 4 bytes remain, and a length of 5 is refused.
    if (len > in.size() - colon - 1) return false;
    out.kind = BNode::Str;
    out.s = in.substr(colon + 1, len);
    // For "5:hello" starting at 0 the colon is at 1, so pos becomes 1 + 1 + 5 = 7, the size of the
    // text.
    pos = colon + 1 + len;
  } else if (c == 'l' || c == 'd') {
    out.kind = c == 'l' ? BNode::List : BNode::Dict;
    ++pos;
    while (pos < in.size() && in[pos] != 'e') {
      if (out.kind == BNode::List) {
        BNode item;
        if (!Decode(in, pos, item, depth + 1)) return false;
        out.items.push_back(std::move(item));
      } else {
        BNode key, value;
        // A dictionary is read as alternating keys and values, and bencode permits only strings as
        // keys.
        if (!Decode(in, pos, key, depth + 1) || key.kind != BNode::Str) return false;
        if (!Decode(in, pos, value, depth + 1)) return false;
        // Compared with the previous key before the new one is added. Equal keys also clear the
        // flag, so a duplicate counts as unsorted. Decoding goes on, because the order is judged
        // later by AllDictsSorted.
        if (!out.dict.empty() && !(out.dict.back().first < key.s)) out.sorted = false;
        out.dict.emplace_back(key.s, std::move(value));
      }
    }
    // The loop also ends when the input runs out, so a list or dictionary without its closing 'e'
    // is refused here.
    if (pos >= in.size()) return false;
    ++pos;
  } else {
    return false;
  }
  out.end = pos;
  return true;
}

// Decode sets the flag only on the dictionary concerned, so the whole tree has to be walked. Lists
// are entered too, since each entry of "files" is a dictionary inside a list.
bool AllDictsSorted(const BNode& n) {
  if (!n.sorted) return false;
  for (const auto& i : n.items)
    if (!AllDictsSorted(i)) return false;
  for (const auto& kv : n.dict)
    if (!AllDictsSorted(kv.second)) return false;
  return true;
}

// Reads and decodes a whole .torrent file; fails the test on any fault.
BNode LoadTorrent(const std::string& path, std::string* raw = nullptr) {
  // The checks here are EXPECT, not ASSERT, because ASSERT returns without a value and cannot be
  // used in a function that returns one. After a fault the caller still receives whatever was
  // decoded.
  std::string bytes;
  EXPECT_TRUE(vktest::ReadFile(path, bytes)) << path;
  BNode root;
  size_t pos = 0;
  EXPECT_TRUE(Decode(bytes, pos, root)) << "bad bencode";
  // A decoded value shorter than the file would otherwise pass unnoticed, since Decode stops after
  // the first complete value.
  EXPECT_EQ(pos, bytes.size()) << "bytes after the top dictionary";
  EXPECT_EQ(root.kind, BNode::Dict);
  EXPECT_TRUE(AllDictsSorted(root)) << "a dictionary with unsorted keys";
  // The begin and end offsets in the nodes refer to these bytes, so a caller that wants to hash a
  // part of the file needs this copy.
  if (raw) *raw = bytes;
  return root;
}

// A missing "announce-list" and an empty one both give an empty result. A test that cares about
// the difference has to look at the key itself, as AnnounceRules does.
std::vector<std::vector<std::string>> TiersOf(const BNode& root) {
  std::vector<std::vector<std::string>> out;
  const BNode* al = root.Get("announce-list");
  if (!al) return out;
  for (const auto& tier : al->items) {
    out.emplace_back();
    for (const auto& u : tier.items) out.back().push_back(u.s);
  }
  return out;
}

// --- helpers ----------------------------------------------------------------

std::string Pattern(size_t n, uint32_t seed) {
  // The bytes depend only on n and seed, so a test can rebuild a file's content instead of reading
  // it back. With the same seed a shorter pattern is a prefix of a longer one, which
  // FileChangedAfterTheScanFails uses to alter nothing but the size.
  std::string s(n, '\0');
  // The added 1 matters for seed 0: a xorshift state of 0 stays 0 for ever and would give a file
  // of zero bytes.
  uint32_t x = seed * 2654435761u + 1;
  for (size_t i = 0; i < n; ++i) {
    x ^= x << 13, x ^= x >> 17, x ^= x << 5;
    s[i] = static_cast<char>(x);
  }
  return s;
}

// Creates the parents first, going up until it meets a folder that exists. The condition cut > 0
// ends the recursion at a path such as "\x", whose parent part would be empty. The results of
// Dir_Create are not looked at; a failure shows when Put writes its file.
void Mkdirs(const std::string& path) {
  size_t cut = path.find_last_of('\\');
  if (cut != std::string::npos && cut > 0 && !plat::Path_IsDir(path.substr(0, cut))) Mkdirs(path.substr(0, cut));
  plat::Dir_Create(path);
}

// relative may contain subfolders separated by "\", on every platform; they are created as needed.
void Put(const std::string& base, const std::string& relative, const std::string& bytes) {
  std::string path = vktest::Join(base, relative);
  size_t cut = path.find_last_of('\\');
  Mkdirs(path.substr(0, cut));
  // ASSERT leaves only this helper, so the test that called it is marked as failed but runs on.
  ASSERT_TRUE(vktest::WriteFile(path, bytes)) << path;
}

// The digest as 20 raw bytes, the form the "pieces" string holds. plat::Sha1Hex, used elsewhere in
// this file, gives text instead.
std::string Raw20(const std::string& data) {
  plat::Sha1Digest d = plat::Sha1(data.data(), data.size());
  return std::string(reinterpret_cast<const char*>(d.data()), d.size());
}

std::string ExpectedPieces(const std::string& data, int64_t piece_length) {
  std::string out;
  // substr cuts the last piece to what is left. 40000 bytes at 16384 give pieces of 16384, 16384
  // and 7232 bytes, so three digests or 60 bytes; empty data gives none.
  for (size_t at = 0; at < data.size(); at += static_cast<size_t>(piece_length))
    out += Raw20(data.substr(at, static_cast<size_t>(piece_length)));
  return out;
}

// Runs the worker on a thread of its own, as the window does.
uint8_t RunJob(CreateTorrentJobRec& job) {
  uint8_t result = 0;
  std::thread t([&] { result = vk::TorrentFiles_CreateTorrentThread(job); });
  // Joining before the return makes the result and the plain members of the job, such as
  // ErrorDetail, readable by the test without a lock.
  t.join();
  return result;
}

// Empty URLs and empty tiers are passed on unchanged, because dropping them is the worker's task
// and AnnounceRules checks it.
std::list<TierUrlsRec> Tiers(const std::vector<std::vector<std::string>>& t) {
  std::list<TierUrlsRec> out;
  for (const auto& tier : t) {
    TierUrlsRec r;
    for (const auto& u : tier) r.Urls.push_back(u);
    out.push_back(r);
  }
  return out;
}

// The file order of a folder as the torrent must list it, derived from the
// file system's own listing order: subfolder files in the order found, then
// the files of the folder itself in reverse.
void FoundOrder(const std::string& dir, const std::string& prefix, std::vector<std::string>& out) {
  std::vector<plat::DirEntry> entries;
  ASSERT_TRUE(plat::Dir_List(dir, entries));
  for (const auto& e : entries) {
    // The recursion happens at the place where the folder stands in the listing, so its files come
    // between the neighbours found before and after it. The prefix keeps the names relative to the
    // starting folder.
    if (e.is_dir) FoundOrder(vktest::Join(dir, e.name), prefix + e.name + "\\", out);
    else out.push_back(prefix + e.name);
  }
}
// Listing order differs between file systems, so the expected order is computed from a fresh
// listing instead of being written down. Nothing is sorted by name.
std::vector<std::string> ExpectedOrder(const std::string& dir) {
  std::vector<std::string> found, sub, root;
  FoundOrder(dir, "", found);
  // A "\" in the relative path marks a file from a subfolder of any depth; both groups keep the
  // order found.
  for (const auto& f : found) (f.find('\\') != std::string::npos ? sub : root).push_back(f);
  std::vector<std::string> order(sub.begin(), sub.end());
  // Found as a, s\b, c, the result is s\b, c, a: the folder's own files are appended from the last
  // to the first.
  order.insert(order.end(), root.rbegin(), root.rend());
  return order;
}

// Turns the "path" list back into a relative name: the parts "sub" and "a.txt" become "sub\a.txt".
// The first part gets no separator because s is still empty.
std::string JoinPath(const BNode& path) {
  std::string s;
  for (const auto& p : path.items) s += (s.empty() ? "" : "\\") + p.s;
  return s;
}

// --- the piece length table --------------------------------------------------

TEST(TorrentCreate, ChoosePieceLengthBoundaries) {
  // 64-bit constants, since a product such as 10001 * 32 * M does not fit in 32 bits.
  const int64_t K = 1024, M = 1024 * 1024;
  struct Case { int64_t total; int32_t expected; };
  // A length is left once the total reaches a fixed multiple of it; one byte less still keeps it.
  // The multiple is 1001 for the small lengths, 4001 at 4 and 8 MiB, 8001 at 16 MiB and 10001 at
  // 32 MiB, and 64 MiB is the ceiling. 20 GiB is 5120 pieces of 4 MiB, over 4001, but 2560 pieces
  // of 8 MiB, so 8 MiB is chosen.
  const Case cases[] = {
      {-5, 64 * K},
      {0, 64 * K},
      {1, 64 * K},
      {65601535, 64 * K},
      {65601536, 128 * K},  // 1,001 x 64 KiB
      {1001 * 128 * K - 1, 128 * K},
      {1001 * 128 * K, 256 * K},
      {1001 * 512 * K, 1 * M},
      {1001 * 2 * M - 1, 2 * M},
      {1001 * 2 * M, 4 * M},
      {4001 * 4 * M - 1, 4 * M},
      {4001 * 4 * M, 8 * M},
      {20 * 1024 * M, 8 * M},  // 20 GiB
      {4001 * 8 * M, 16 * M},
      {8001 * 16 * M - 1, 16 * M},
      {8001 * 16 * M, 32 * M},
      {10001 * 32 * M - 1, 32 * M},
      {10001 * 32 * M, 64 * M},
      {int64_t(1) << 50, 64 * M},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.total);
    EXPECT_EQ(vk::TorrentFiles_ChoosePieceLength(c.total), c.expected);
  }
}

// --- file order and the scan -----------------------------------------------------

TEST(TorrentCreate, SubfolderFilesFirst) {
  struct Case { std::vector<std::string> found, expected; };
  // Files of subfolders keep the order found, while files of the folder itself come out reversed,
  // even when there are no subfolders: x.txt, y.txt becomes y.txt, x.txt.
  const Case cases[] = {
      {{"root.txt", "sub\\a.txt", "sub\\b.txt"}, {"sub\\a.txt", "sub\\b.txt", "root.txt"}},
      {{"sub\\a.txt", "sub\\b.txt", "root.txt"}, {"sub\\a.txt", "sub\\b.txt", "root.txt"}},
      {{"x.txt", "y.txt"}, {"y.txt", "x.txt"}},
      {{"a", "s\\b", "c", "t\\u\\d", "e"}, {"s\\b", "t\\u\\d", "e", "c", "a"}},
      {{"only"}, {"only"}},
      {{}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.found));
    std::list<ScanFileRec> files;  // the scan keeps them newest first
    for (const auto& f : c.found) files.push_front(ScanFileRec{f, 1});
    vk::TorrentFiles_MoveSubfolderFilesFirst(files);
    std::vector<std::string> got;
    for (const auto& f : files) got.push_back(f.RelativePath);
    EXPECT_EQ(got, c.expected);
  }
}

TEST(TorrentCreate, ScanFindsEveryFileWithSizes) {
  std::string dir = vktest::ScratchDir("tc_scan");
  Put(dir, "root.txt", "12345");
  Put(dir, "sub\\a.txt", "a");
  // An empty file must be listed as well, with size 0, and so must the name with a leading dot
  // below.
  Put(dir, "sub\\b.txt", "");
  Put(dir, "sub\\deeper\\c.bin", std::string(300, 'c'));
  Put(dir, ".hidden", "hh");
  std::atomic<uint8_t> cancel{0};
  std::list<ScanFileRec> files;
  // The arguments after the folder are the prefix for relative names and the depth of this folder,
  // both at their starting values.
  vk::TorrentFiles_ScanFolder(dir, "", 0, files, cancel);
  vk::TorrentFiles_MoveSubfolderFilesFirst(files);
  std::vector<std::string> got;
  for (const auto& f : files) got.push_back(f.RelativePath);
  EXPECT_EQ(got, ExpectedOrder(dir));
  // The count guards against an expected order that is itself short, since ExpectedOrder reads the
  // same folder through the same platform call.
  ASSERT_EQ(files.size(), 5u);
  EXPECT_EQ(vk::TorrentFiles_SumFileSizes(files), 5 + 1 + 0 + 300 + 2);
  for (const auto& f : files)
    if (f.RelativePath == "sub\\deeper\\c.bin") {
      EXPECT_EQ(f.Size, 300);
    }

  // A trailing "\" on the folder changes nothing; a set cancel byte finds nothing.
  std::list<ScanFileRec> again;
  vk::TorrentFiles_ScanFolder(dir + "\\", "", 0, again, cancel);
  EXPECT_EQ(again.size(), 5u);
  // The scan looks at the cancel byte but does not clear it; clearing is done by the worker at its
  // start.
  cancel = 1;
  std::list<ScanFileRec> none;
  vk::TorrentFiles_ScanFolder(dir, "", 0, none, cancel);
  EXPECT_TRUE(none.empty());
}

#ifndef _WIN32  // Windows paths this deep pass MAX_PATH
TEST(TorrentCreate, ScanStopsAtDepth100) {
  std::string dir = vktest::ScratchDir("tc_scan_deep");
  std::string rel;
  for (int d = 0; d < 101; ++d) {
    // After this line rel has d + 1 parts, so at d == 98 it names the folder of depth 99 and at d
    // == 99 the one of depth 100, counting the scanned folder as 0.
    rel += "d\\";
    if (d == 98) Put(dir, rel + "at99.txt", "x");   // inside the folder of depth 99: listed
    if (d == 99) Put(dir, rel + "at100.txt", "x");  // inside the folder of depth 100: not listed
  }
  std::atomic<uint8_t> cancel{0};
  std::list<ScanFileRec> files;
  vk::TorrentFiles_ScanFolder(dir, "", 0, files, cancel);
  // Reaching the limit is no error: the scan simply leaves out what lies deeper and keeps the
  // rest.
  ASSERT_EQ(files.size(), 1u);
  EXPECT_NE(files.front().RelativePath.find("at99.txt"), std::string::npos);
}
#endif

// --- the written file ------------------------------------------------------------

TEST(TorrentCreate, TinySingleFileIsByteExact) {
  std::string dir = vktest::ScratchDir("tc_tiny");
  Put(dir, "a.txt", "hello");
  CreateTorrentJobRec job;
  job.SourcePath = vktest::Join(dir, "a.txt");
  job.TorrentPath = vktest::Join(dir, "a.torrent");
  job.CreatedBy = "Vorlik/1440";
  job.PieceLength = 16384;
  ASSERT_EQ(RunJob(job), 1);
  EXPECT_EQ(job.Done.load(), 1);
  EXPECT_EQ(job.Error.load(), 0);
  std::string bytes;
  ASSERT_TRUE(vktest::ReadFile(job.TorrentPath, bytes));
  // The digits "144013" are the end of the value "Vorlik/1440" followed by the length 13 of the
  // next key. The text stops at the 'i' that opens the date.
  const std::string head = "d10:created by11:Vorlik/144013:creation datei";
  ASSERT_EQ(bytes.compare(0, head.size(), head), 0) << bytes;
  // The date consists of digits, so the first 'e' after the head is the one that closes the
  // integer.
  size_t e = bytes.find('e', head.size());
  ASSERT_NE(e, std::string::npos);
  const std::string date = bytes.substr(head.size(), e - head.size());
  // The date is the one part that cannot be known beforehand, so it is taken from the file;
  // everything else is literal. The leading "e" of the second part closes the date, and the final
  // "ee" closes "info" and then the top dictionary.
  const std::string expected = head + date +
                               "e8:encoding5:UTF-84:infod6:lengthi5e4:name5:a.txt12:piece lengthi16384e"
                               "6:pieces20:" + Raw20("hello") + "ee";
  EXPECT_EQ(bytes, expected);

  // The date is the UTC time whenever the zone's offset is whole hours.
  int32_t bias = 0;
  bool dst = false;
  plat::Time_ZoneInfo(bias, dst);
  if (bias % 60 == 0) {
    // The tolerance covers the seconds that may pass between the worker's time stamp and this
    // check.
    EXPECT_NEAR(std::stoll(date), static_cast<long long>(std::time(nullptr)), 5);
  }
}

// Runs on the worker's thread and appends to the test's vector without a lock. That works because
// RunJob joins the worker before the test reads the vector.
int RecordProgress(const std::string& text, float percent, void* arg) {
  static_cast<std::vector<std::pair<std::string, float>>*>(arg)->emplace_back(text, percent);
  return 0;
}

TEST(TorrentCreate, FolderTorrentListsFilesInOrderAndHashesThem) {
  std::string base = vktest::ScratchDir("tc_folder");
  std::string dir = vktest::Join(base, "Раздача");
  // The files have different seeds, so a wrong order changes the digests. Together they hold
  // 126489 bytes, which at 64 KiB makes two pieces, the first running across file boundaries.
  Put(dir, "root.txt", Pattern(70000, 1));
  Put(dir, "sub\\a.txt", Pattern(16384, 2));
  Put(dir, "sub\\b.txt", Pattern(5, 3));
  Put(dir, "sub\\вложено\\файл.bin", Pattern(40000, 4));
  Put(dir, "x.txt", Pattern(100, 5));
  std::vector<std::pair<std::string, float>> progress;
  CreateTorrentJobRec job;
  job.SourcePath = dir;
  job.IsFolder = 1;
  job.TorrentPath = vktest::Join(base, "out.torrent");
  job.CreatedBy = "Vorlik/1440";
  job.Comment = "Комментарий";
  job.AnnounceList = Tiers({{"http://t1/announce"}, {"udp://t2:80", "http://t3/a"}});
  job.UrlList = {"http://seed/one", "http://seed/two"};
  job.Publisher = "Издатель";
  job.PublisherUrl = "http://pub";
  job.Private = 1;
  // 0 asks the worker to choose the length. 126489 bytes are far below the first boundary, hence
  // the 64 KiB expected below.
  job.PieceLength = 0;
  job.ProgressCallback = RecordProgress;
  job.ProgressArg = &progress;
  job.Cancel = 1;  // cleared by the worker at its start
  ASSERT_EQ(RunJob(job), 1);
  EXPECT_EQ(job.Done.load(), 1);
  EXPECT_EQ(job.Error.load(), 0);

  BNode root = LoadTorrent(job.TorrentPath);
  // Byte order puts a key before any longer key that starts with it: "announce" before
  // "announce-list", "publisher" before "publisher-url".
  EXPECT_EQ(root.Keys(), (std::vector<std::string>{"announce", "announce-list", "comment", "created by",
                                                    "creation date", "encoding", "info", "publisher",
                                                    "publisher-url", "url-list"}));
  EXPECT_EQ(root.Get("announce")->s, "http://t1/announce");
  EXPECT_EQ(TiersOf(root), (std::vector<std::vector<std::string>>{{"http://t1/announce"},
                                                                 {"udp://t2:80", "http://t3/a"}}));
  EXPECT_EQ(root.Get("comment")->s, "Комментарий");
  EXPECT_EQ(root.Get("created by")->s, "Vorlik/1440");
  EXPECT_EQ(root.Get("encoding")->s, "UTF-8");
  EXPECT_EQ(root.Get("publisher")->s, "Издатель");
  EXPECT_EQ(root.Get("publisher-url")->s, "http://pub");
  ASSERT_EQ(root.Get("url-list")->items.size(), 2u);
  EXPECT_EQ(root.Get("url-list")->items[1].s, "http://seed/two");

  const BNode& info = *root.Get("info");
  EXPECT_EQ(info.Keys(), (std::vector<std::string>{"files", "name", "piece length", "pieces", "private"}));
  EXPECT_EQ(info.Get("name")->s, "Раздача");
  EXPECT_EQ(info.Get("private")->i, 1);
  EXPECT_EQ(info.Get("piece length")->i, 64 * 1024);
  std::vector<std::string> listed;
  std::string data;
  // The contents are joined in the order the torrent lists them, because pieces are cut from that
  // single stream and not from each file separately.
  for (const auto& f : info.Get("files")->items) {
    EXPECT_EQ(f.Keys(), (std::vector<std::string>{"length", "path"}));
    std::string rel = JoinPath(*f.Get("path"));
    listed.push_back(rel);
    std::string bytes;
    EXPECT_TRUE(vktest::ReadFile(vktest::Join(dir, rel), bytes)) << rel;
    EXPECT_EQ(f.Get("length")->i, static_cast<int64_t>(bytes.size())) << rel;
    data += bytes;
  }
  EXPECT_EQ(listed, ExpectedOrder(dir));
  // Subfolder files come before the two files of the folder itself.
  ASSERT_EQ(listed.size(), 5u);
  EXPECT_EQ(listed[3].find('\\'), std::string::npos);
  EXPECT_EQ(listed[4].find('\\'), std::string::npos);
  EXPECT_EQ(info.Get("pieces")->s, ExpectedPieces(data, 64 * 1024));

  // Progress: "" and 0 first, the scan message, paths while hashing, "" and 100 last.
  ASSERT_GE(progress.size(), 4u);
  // The ASSERT on the size above is what permits the fixed indexes here.
  EXPECT_EQ(progress.front(), (std::pair<std::string, float>{"", 0.0f}));
  EXPECT_EQ(progress[1].first, "Сбор информации о файлах.");
  EXPECT_EQ(progress.back(), (std::pair<std::string, float>{"", 100.0f}));
  bool saw_path = false;
  // rfind with position 0 tests for a prefix. Reported paths are full ones that begin with the
  // source folder, unlike the relative names in "files".
  for (const auto& p : progress)
    if (p.first.rfind(dir + "\\", 0) == 0) saw_path = true;
  EXPECT_TRUE(saw_path);
}

TEST(TorrentCreate, PieceCountCoversTheTotal) {
  struct Case { const char* name; std::vector<std::pair<std::string, size_t>> files; int32_t piece; size_t pieces; };
  // 100000 bytes are six full pieces of 16384 and 1696 more, so 7. 32768 is exactly two pieces,
  // and no digest of an empty third may follow. 40000 bytes make 3, the first taking 10000 bytes
  // from one file in s and 6384 from the other.
  const Case cases[] = {
      // The empty file comes last, after the subfolder's file: the partial piece still gets its digest.
      {"last_empty", {{"sub\\data.bin", 100000}, {"empty.txt", 0}}, 16384, 7},
      {"exact", {{"sub\\data.bin", 32768}, {"z.txt", 0}}, 16384, 2},
      {"spans_files", {{"s\\1", 10000}, {"s\\2", 10000}, {"r", 20000}}, 16384, 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string base = vktest::ScratchDir(std::string("tc_count_") + c.name);
    std::string dir = vktest::Join(base, "data");
    uint32_t seed = 10;
    // A new seed for each file makes the contents differ, so files hashed in the wrong order are
    // noticed even when their sizes are equal.
    for (const auto& f : c.files) Put(dir, f.first, Pattern(f.second, seed++));
    CreateTorrentJobRec job;
    job.SourcePath = dir;
    job.IsFolder = 1;
    job.TorrentPath = vktest::Join(base, "x.torrent");
    job.PieceLength = c.piece;
    ASSERT_EQ(RunJob(job), 1);
    BNode root = LoadTorrent(job.TorrentPath);
    const BNode& info = *root.Get("info");
    EXPECT_EQ(info.Get("pieces")->s.size(), c.pieces * 20);
    std::string data;
    for (const auto& f : info.Get("files")->items) {
      std::string bytes;
      vktest::ReadFile(vktest::Join(dir, JoinPath(*f.Get("path"))), bytes);
      data += bytes;
    }
    EXPECT_EQ(info.Get("pieces")->s, ExpectedPieces(data, c.piece));
    // Without trackers and without the private flag the keys are left out altogether, not written
    // as empty or 0.
    EXPECT_EQ(root.Get("announce"), nullptr);
    EXPECT_EQ(info.Get("private"), nullptr);
  }
}

TEST(TorrentCreate, AnnounceRules) {
  struct Case {
    const char* name;
    std::vector<std::vector<std::string>> tiers;
    const char* announce;  // nullptr: no key
    std::vector<std::vector<std::string>> list;
  };
  // "announce" is the first URL that is not empty. The list is expected only when more than one
  // URL remains, whether in one tier or in several; with a single URL it would add nothing. In the
  // last case the first tier vanishes and one URL is left, so there is no list.
  const Case cases[] = {
      {"none", {}, nullptr, {}},
      {"one_tier_one_url", {{"http://a/ann"}}, "http://a/ann", {}},
      {"two_tiers", {{"http://a/ann"}, {"udp://b:1"}}, "http://a/ann", {{"http://a/ann"}, {"udp://b:1"}}},
      {"one_tier_two_urls", {{"http://a/ann", "http://c/ann"}}, "http://a/ann", {{"http://a/ann", "http://c/ann"}}},
      // Empty URLs cannot be written as values; a tier left empty goes.
      {"empty_urls_dropped", {{""}, {"", "http://d/x"}}, "http://d/x", {}},
  };
  std::string dir = vktest::ScratchDir("tc_announce");
  Put(dir, "f.bin", Pattern(1000, 7));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CreateTorrentJobRec job;
    job.SourcePath = vktest::Join(dir, "f.bin");
    job.TorrentPath = vktest::Join(dir, std::string(c.name) + ".torrent");
    job.AnnounceList = Tiers(c.tiers);
    ASSERT_EQ(RunJob(job), 1);
    BNode root = LoadTorrent(job.TorrentPath);
    const BNode* a = root.Get("announce");
    if (c.announce) {
      ASSERT_NE(a, nullptr);
      EXPECT_EQ(a->s, c.announce);
    } else {
      EXPECT_EQ(a, nullptr);
    }
    // TiersOf cannot tell a missing key from an empty list, so the presence of the key is compared
    // separately.
    EXPECT_EQ(root.Get("announce-list") != nullptr, !c.list.empty());
    EXPECT_EQ(TiersOf(root), c.list);
    EXPECT_EQ(root.Get("comment"), nullptr);
    EXPECT_EQ(root.Get("created by"), nullptr);
    EXPECT_EQ(root.Get("url-list"), nullptr);
  }
}

TEST(TorrentCreate, ChosenPieceLengthIsKept) {
  struct Case { int32_t chosen, used; };
  // 16384 is the smallest length taken as given. One byte less, 0 or a negative value falls back
  // to the automatic choice, 64 KiB for this file. With 1 MiB the piece is longer than the file,
  // which then has a single digest.
  const Case cases[] = {{16384, 16384}, {1 << 20, 1 << 20}, {16383, 64 * 1024}, {0, 64 * 1024}, {-1, 64 * 1024}};
  std::string dir = vktest::ScratchDir("tc_piece_length");
  Put(dir, "f.bin", Pattern(200000, 8));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.chosen);
    CreateTorrentJobRec job;
    job.SourcePath = vktest::Join(dir, "f.bin");
    job.TorrentPath = vktest::Join(dir, "f.torrent");
    job.PieceLength = c.chosen;
    ASSERT_EQ(RunJob(job), 1);
    BNode root = LoadTorrent(job.TorrentPath);
    const BNode& info = *root.Get("info");
    EXPECT_EQ(info.Get("piece length")->i, c.used);
    // A single file has its "length" directly in "info", where a folder torrent has "files".
    EXPECT_EQ(info.Get("length")->i, 200000);
    EXPECT_EQ(info.Get("name")->s, "f.bin");
    EXPECT_EQ(info.Get("pieces")->s, ExpectedPieces(Pattern(200000, 8), c.used));
  }
}

TEST(TorrentCreate, FolderNameWithOrWithoutFinalSeparator) {
  std::string base = vktest::ScratchDir("tc_folder_name");
  std::string dir = vktest::Join(base, "Моя папка");
  Put(dir, "f.txt", "data");
  // One final separator must not end up in the name or make it empty. Two of them are an error, as
  // the case double_separator in ErrorsAndTheirLeftovers shows.
  for (const std::string& source : {dir, dir + "\\"}) {
    SCOPED_TRACE(source);
    CreateTorrentJobRec job;
    job.SourcePath = source;
    job.IsFolder = 1;
    job.TorrentPath = vktest::Join(base, "n.torrent");
    ASSERT_EQ(RunJob(job), 1);
    BNode root = LoadTorrent(job.TorrentPath);
    EXPECT_EQ(root.Get("info")->Get("name")->s, "Моя папка");
    ASSERT_EQ(root.Get("info")->Get("files")->items.size(), 1u);
  }
}

// The program's own reader takes back what the creator wrote.
TEST(TorrentCreate, ReaderLoadsWhatWasWritten) {
  std::string base = vktest::ScratchDir("tc_round_trip");
  std::string dir = vktest::Join(base, "Папка");
  Put(dir, "корень.txt", Pattern(30000, 1));
  Put(dir, "под\\файл.bin", Pattern(20000, 2));
  CreateTorrentJobRec job;
  job.SourcePath = dir;
  job.IsFolder = 1;
  job.TorrentPath = vktest::Join(base, "rt.torrent");
  job.CreatedBy = "Vorlik/1440";
  job.Comment = "Проверка";
  job.AnnounceList = Tiers({{"http://a/ann", "http://b/ann"}, {"udp://c:6969"}});
  job.UrlList = {"http://seed/"};
  job.PieceLength = 16384;
  job.Private = 1;
  ASSERT_EQ(RunJob(job), 1);

  std::string raw;
  BNode root = LoadTorrent(job.TorrentPath, &raw);
  // The reader's results are compared with this separate decoding of the same file, so an error
  // shared by the writer and the reader would still show in the hash or the date.
  const BNode& info = *root.Get("info");
  vk::TorrentMetaRec meta;
  ASSERT_EQ(vk::TorrentFiles_LoadTorrentFile(job.TorrentPath, meta), 1) << int(meta.Error);
  // The info hash is the SHA-1 of the dictionary's bytes exactly as they stand in the file, so it
  // is taken from the raw range and not from re-encoded values.
  EXPECT_EQ(meta.InfoHashHex, plat::Sha1Hex(raw.data() + info.begin, info.end - info.begin));
  EXPECT_EQ(meta.Announce, "http://a/ann");
  ASSERT_EQ(meta.AnnounceList.size(), 2u);
  EXPECT_EQ(meta.AnnounceList.front().Urls, (std::list<std::string>{"http://a/ann", "http://b/ann"}));
  EXPECT_EQ(meta.AnnounceList.back().Urls, (std::list<std::string>{"udp://c:6969"}));
  EXPECT_EQ(meta.UrlList, (std::list<std::string>{"http://seed/"}));
  EXPECT_EQ(meta.Comment, "Проверка");
  EXPECT_EQ(meta.CreatedBy, "Vorlik/1440");
  EXPECT_EQ(meta.CreationDate, root.Get("creation date")->i);
  EXPECT_EQ(meta.MultiFile, 1);
  EXPECT_EQ(meta.Name, "Папка");
  EXPECT_EQ(meta.Private, 1);
  EXPECT_EQ(meta.PieceLength, 16384);
  EXPECT_EQ(meta.TotalLength, 50000);
  // 50000 bytes are three pieces of 16384 and 848 bytes more, which need a fourth digest.
  EXPECT_EQ(meta.Pieces.size(), 4u);
  ASSERT_EQ(meta.Files.size(), 2u);
  // The file in the subfolder comes first although the other one was written to disk before it.
  EXPECT_EQ(meta.Files.front().Path, (std::list<std::string>{"под", "файл.bin"}));
  EXPECT_EQ(meta.Files.front().Length, 20000);
  EXPECT_EQ(meta.Files.back().Path, (std::list<std::string>{"корень.txt"}));
}

// --- errors -----------------------------------------------------------------------

TEST(TorrentCreate, ErrorsAndTheirLeftovers) {
  std::string base = vktest::ScratchDir("tc_errors");
  std::string data = vktest::Join(base, "data");
  // This file also serves the case double_separator: the folder has content, so its refusal comes
  // from the form of the path and not from being empty.
  Put(data, "file.bin", "x");
  Put(data, "empty.bin", "");
  Put(vktest::Join(base, "empties"), "a.txt", "");
  Put(vktest::Join(base, "empties"), "sub\\b.txt", "");
  Mkdirs(vktest::Join(base, "nothing"));
#ifdef _WIN32
  const std::string drive_root = base.substr(0, 3);  // "Z:\"
#else
  // The root has no last part that could become the torrent's name, which is why it is refused
  // with error 4.
  const std::string drive_root = "\\";
#endif
  const std::string out = vktest::Join(base, "out.torrent");
  const std::string unwritable = vktest::Join(base, "missing_folder\\out.torrent");
  struct Case {
    const char* name;
    std::string source;
    uint8_t folder;
    std::string torrent;
    uint8_t error;
    std::string detail;
  };
  // A source of the wrong kind counts as missing: error 1 for a folder, 2 for a file. Empty
  // sources have two codes: 5 for a folder whose files add up to 0 bytes, with no detail, and 7
  // for a single file, with its path. The detail is otherwise the path at fault, for error 10 the
  // one of the torrent.
  const Case cases[] = {
      {"folder_missing", vktest::Join(base, "nope"), 1, out, 1, vktest::Join(base, "nope")},
      {"folder_is_file", vktest::Join(data, "file.bin"), 1, out, 1, vktest::Join(data, "file.bin")},
      {"file_missing", vktest::Join(data, "nope.bin"), 0, out, 2, vktest::Join(data, "nope.bin")},
      {"file_is_folder", data, 0, out, 2, data},
      {"drive_root", drive_root, 1, out, 4, drive_root},
      {"double_separator", data + "\\\\", 1, out, 4, data + "\\\\"},
      {"only_empty_files", vktest::Join(base, "empties"), 1, out, 5, ""},
      {"empty_folder", vktest::Join(base, "nothing"), 1, out, 5, ""},
      {"empty_file", vktest::Join(data, "empty.bin"), 0, out, 7, vktest::Join(data, "empty.bin")},
      {"torrent_not_creatable", vktest::Join(data, "file.bin"), 0, unwritable, 10, unwritable},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Removes what an earlier case may have left, so that the last check speaks only about this
    // run.
    plat::File_Delete(out);
    CreateTorrentJobRec job;
    job.SourcePath = c.source;
    job.IsFolder = c.folder;
    job.TorrentPath = c.torrent;
    job.AnnounceList = Tiers({{"http://t/a"}});
    EXPECT_EQ(RunJob(job), 0);
    EXPECT_EQ(job.Error.load(), c.error);
    EXPECT_EQ(job.ErrorDetail, c.detail);
    EXPECT_EQ(job.Done.load(), 0);
    EXPECT_FALSE(plat::Path_IsFile(out)) << "a failed run leaves no .torrent";
  }
}

#ifndef _WIN32
// A write that fails (a full disk) must not end as a success with a short file.
TEST(TorrentCreate, WriteFailureIsError10) {
  // The device accepts being opened but fails each write as a full disk does, so the error must
  // come from checking the writes and not from creating the file.
  if (access("/dev/full", W_OK) != 0) GTEST_SKIP() << "no /dev/full";
  std::string dir = vktest::ScratchDir("tc_write_fail");
  Put(dir, "f.bin", Pattern(5000, 1));
  // Through a link, so that removing the failed file removes only the link.
  const std::string link = vktest::Join(dir, "full.torrent");
  std::string host_link = link;
  // symlink and lstat are called directly and need "/", whereas the program's own paths use "\".
  for (char& c : host_link)
    if (c == '\\') c = '/';
  ASSERT_EQ(symlink("/dev/full", host_link.c_str()), 0);
  CreateTorrentJobRec job;
  job.SourcePath = vktest::Join(dir, "f.bin");
  job.TorrentPath = link;
  EXPECT_EQ(RunJob(job), 0);
  EXPECT_EQ(job.Error.load(), 10);
  EXPECT_EQ(job.ErrorDetail, link);
  EXPECT_EQ(job.Done.load(), 0);
  struct stat st;
  // lstat looks at the link itself; stat would follow it to the device, which still exists, and
  // the check would fail.
  EXPECT_NE(lstat(host_link.c_str(), &st), 0) << "the failed file is removed";
  EXPECT_EQ(stat("/dev/full", &st), 0);
}
#endif

// A listed file that cannot be read whole with the size the scan found is a
// hashing error, never a success with digests that do not match "files".
TEST(TorrentCreate, FileChangedAfterTheScanFails) {
  enum Change { Remove, Shorten, Lengthen };
  struct Case { const char* name; Change change; };
  const Case cases[] = {{"removed", Remove}, {"shorter", Shorten}, {"longer", Lengthen}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string base = vktest::ScratchDir(std::string("tc_changed_") + c.name);
    std::string dir = vktest::Join(base, "data");
    Put(dir, "a.bin", Pattern(50000, 1));
    Put(dir, "sub\\b.bin", Pattern(50000, 2));
    // The callback gets this object through ProgressArg. It may live on the stack because RunJob
    // returns only after the worker has ended.
    struct Ctx { std::string victim; Change change; int zero_calls = 0; } ctx{vktest::Join(dir, "a.bin"), c.change};
    // The worker reports ("", 0) at its start and again when hashing starts,
    // after the file list has been written.
    auto cb = [](const std::string& text, float percent, void* arg) -> int {
      auto* x = static_cast<Ctx*>(arg);
      // The counter rises only for the blank report at 0 percent, since && stops at the first
      // false condition. At the second one the sizes are already written in the torrent, so a
      // change now can no longer be taken into account.
      if (text.empty() && percent == 0 && ++x->zero_calls == 2) {
        if (x->change == Remove) plat::File_Delete(x->victim);
        // The same seed keeps the first 49999 bytes identical, so only the size gives the change
        // away; the longer file likewise differs by one byte at its end.
        if (x->change == Shorten) vktest::WriteFile(x->victim, Pattern(49999, 1));
        if (x->change == Lengthen) vktest::WriteFile(x->victim, Pattern(50001, 1));
      }
      return 0;
    };
    CreateTorrentJobRec job;
    job.SourcePath = dir;
    job.IsFolder = 1;
    job.TorrentPath = vktest::Join(base, "x.torrent");
    job.PieceLength = 16384;
    job.ProgressCallback = cb;
    job.ProgressArg = &ctx;
    EXPECT_EQ(RunJob(job), 0);
    // Proves that the change was made at the intended moment. Without it the test could pass on a
    // failure that came from something else.
    EXPECT_EQ(ctx.zero_calls, 2);
    EXPECT_EQ(job.Error.load(), 9);
    EXPECT_EQ(job.Done.load(), 0);
    EXPECT_FALSE(plat::Path_IsFile(job.TorrentPath));
  }
}

TEST(TorrentCreate, HashPiecesReportsReadErrors) {
  std::string dir = vktest::ScratchDir("tc_hash_direct");
  Put(dir, "a", Pattern(1000, 1));
  Put(dir, "b", Pattern(1000, 2));
  struct Case { const char* name; std::list<ScanFileRec> files; uint8_t ok, read_error; size_t digests; };
  // The recorded size has to match exactly: at 1001 the file ends one byte early, at 999 one byte
  // is left over, and both are read errors. In the first case 2000 bytes fit in one piece of
  // 16384, so two files share one digest.
  const Case cases[] = {
      {"whole", {{"a", 1000}, {"b", 1000}}, 1, 0, 1},
      {"missing", {{"a", 1000}, {"c", 5}}, 0, 1, 0},
      {"recorded_longer", {{"a", 1001}, {"b", 1000}}, 0, 1, 0},
      {"recorded_shorter", {{"a", 999}, {"b", 1000}}, 0, 1, 0},
  };
  std::atomic<uint8_t> cancel{0};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The old entry must be gone after a success, since exactly one digest is expected then.
    std::vector<std::string> digests{"stale"};
    // Starts at a value that is neither 0 nor 1, so the check shows that the function sets it on
    // success as well as on failure.
    uint8_t read_error = 7;
    EXPECT_EQ(vk::TorrentFiles_HashPieces(16384, dir + "\\", c.files, digests, nullptr, nullptr, cancel, &read_error),
              c.ok);
    EXPECT_EQ(read_error, c.read_error);
    if (c.ok) {
      ASSERT_EQ(digests.size(), c.digests);
      // These digests are hexadecimal text; they become raw bytes only in the written file.
      EXPECT_EQ(digests[0], plat::Sha1Hex((Pattern(1000, 1) + Pattern(1000, 2)).data(), 2000));
    }
  }
}

// --- cancel ----------------------------------------------------------------------------

struct CancelCtx {
  // The members are atomic because the callback on the worker's thread and the test's own thread
  // both use them.
  std::atomic<int> pieces{0};
  std::atomic<int> pieces_after_cancel{0};
  std::atomic<bool> waiting{false};
  // Set after the job's cancel byte, so a worker that sees it true also finds the cancel byte set.
  std::atomic<bool> cancel_sent{false};
};

TEST(TorrentCreate, CancelDuringHashingEndsWithinOnePieceRead) {
  std::string base = vktest::ScratchDir("tc_cancel");
  std::string dir = vktest::Join(base, "data");
  // The two files make 256 and 64 pieces of 16384 bytes, so nearly all the work is still ahead
  // when the cancel comes at the second one.
  Put(dir, "big.bin", Pattern(4 * 1024 * 1024, 3));
  Put(dir, "sub\\more.bin", Pattern(1024 * 1024, 4));
  CancelCtx ctx;
  auto cb = [](const std::string& text, float, void* arg) -> int {
    auto* x = static_cast<CancelCtx*>(arg);
    // Only reports that name a file are counted; the blank ones and the scan message are not about
    // hashing.
    if (text.empty() || text == "Сбор информации о файлах.") return 0;
    // Tested before the wait below, so the report that is being held is not itself counted as
    // coming after the cancel.
    if (x->cancel_sent) ++x->pieces_after_cancel;
    if (++x->pieces == 2) {
      // Hold the worker until the window's thread has set the cancel byte.
      x->waiting = true;
      // The time limit turns a broken handshake into a failed check instead of a test that never
      // ends.
      auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
      while (!x->cancel_sent && std::chrono::steady_clock::now() < until) std::this_thread::yield();
    }
    return 0;
  };
  CreateTorrentJobRec job;
  job.SourcePath = dir;
  job.IsFolder = 1;
  job.TorrentPath = vktest::Join(base, "c.torrent");
  job.PieceLength = 16384;
  job.ProgressCallback = cb;
  job.ProgressArg = &ctx;
  // Neither 0 nor 1, so the later check proves that the worker returned a value of its own.
  uint8_t result = 9;
  // RunJob cannot be used here, because it waits for the worker and this thread has to act while
  // the worker is running.
  std::thread worker([&] { result = vk::TorrentFiles_CreateTorrentThread(job); });
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!ctx.waiting && std::chrono::steady_clock::now() < until) std::this_thread::yield();
  ASSERT_TRUE(ctx.waiting.load());
  // The order of these two lines matters. The worker waits for cancel_sent, so if that were set
  // first it could go on and hash another piece before the cancel byte arrived.
  job.Cancel = 1;
  ctx.cancel_sent = true;
  worker.join();
  EXPECT_EQ(result, 0);
  EXPECT_EQ(job.Done.load(), 0);
  EXPECT_EQ(ctx.pieces_after_cancel.load(), 0) << "hashing went on after the cancel";
  // The report held by the callback was the second, and no other may follow it.
  EXPECT_EQ(ctx.pieces.load(), 2);
  EXPECT_EQ(job.Error.load(), 9);  // a cancel that comes during hashing
  EXPECT_FALSE(plat::Path_IsFile(job.TorrentPath));
}

TEST(TorrentCreate, CancelBeforeHashingStopsWithoutError) {
  std::string base = vktest::ScratchDir("tc_cancel_scan");
  std::string dir = vktest::Join(base, "data");
  Put(dir, "f.bin", Pattern(100, 3));
  auto cb = [](const std::string& text, float, void* arg) -> int {
    // The byte is set from inside the callback because the worker clears it at its start; setting
    // it before the run would have no effect.
    if (text == "Сбор информации о файлах.") static_cast<CreateTorrentJobRec*>(arg)->Cancel = 1;
    return 0;
  };
  CreateTorrentJobRec job;
  job.SourcePath = dir;
  job.IsFolder = 1;
  job.TorrentPath = vktest::Join(base, "c.torrent");
  job.ProgressCallback = cb;
  job.ProgressArg = &job;
  EXPECT_EQ(RunJob(job), 0);
  EXPECT_EQ(job.Done.load(), 0);
  // Unlike a cancel during hashing, which leaves error 9, this one leaves no code, so a result of
  // 0 with error 0 means the run was cancelled.
  EXPECT_EQ(job.Error.load(), 0);
}

// --- the error box ----------------------------------------------------------------------

TEST(TorrentCreate, ShowCreateErrorTexts) {
  struct Box { std::string title, text; unsigned flags; };
  std::vector<Box> boxes;
  // The hook records the box instead of showing it and holds a reference to boxes. The earlier
  // hook is kept and put back at the end, because this one must not outlive the vector.
  auto old = plat::Ui_SetMessageBoxHook([&](const std::string& t, const std::string& x, unsigned f) {
    boxes.push_back({t, x, f});
    return 1;
  });
  const std::string d = "C:\\путь\\к файлу";
  struct Case { int code; std::string text; };
  // The path is appended on a line of its own for codes 1, 2, 4 and 10 and left out for the rest,
  // although it is passed each time. Texts are compared exactly, so a change of wording in the
  // program has to be repeated here.
  const Case cases[] = {
      {1, "Не найдена папка с файлами.\n" + d},
      {2, "Не найден добавляемый файл.\n" + d},
      {3, "Ошибка выделения памяти под SHA1 хеш."},
      {4, "Ошибка в пути к папке с файлами.\nВНИМАНИЕ! Нельзя указывать в раздаче корневую папку диска!\n" + d},
      {5, "Выбранные файлы или папки пустые!\nВыберите другое место с файлами."},
      {6, "Ошибка при добавлении элемента в список!\nВозможно заканчивается свободная память."},
      {7, "Выбранный файл пустой (0 байт)!\nВыберите другй файл."},
      {8, "Отсутствуют SHA1 хеши файлов."},
      {9, "Ошибка при генерации SHA1 хешей файлов."},
      {10, "Не удалось создать torrent-файл.\n" + d},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.code);
    boxes.clear();
    EXPECT_EQ(vk::TorrentFiles_ShowCreateError(c.code, d, "Vorlik 1.4.4 x64"), 0);
    ASSERT_EQ(boxes.size(), 1u);
    // The program name is joined to the rest by a dash with one space before it and two after.
    EXPECT_EQ(boxes[0].title, "Vorlik 1.4.4 x64 —  создание torrent-файла.");
    EXPECT_EQ(boxes[0].text, c.text);
    EXPECT_EQ(boxes[0].flags, unsigned(plat::MB_Ok | plat::MB_IconWarning));
  }
  boxes.clear();
  // 0 stands for no error, and neither it nor a negative code may open a box.
  vk::TorrentFiles_ShowCreateError(0, d, "P");
  vk::TorrentFiles_ShowCreateError(-3, d, "P");
  EXPECT_TRUE(boxes.empty());
  vk::TorrentFiles_ShowCreateError(9, "", "");
  ASSERT_EQ(boxes.size(), 1u);
  // With an empty program name the dash is dropped too, so the title does not begin with a
  // separator.
  EXPECT_EQ(boxes[0].title, "создание torrent-файла.");
  plat::Ui_SetMessageBoxHook(old);
}

// --- torrents for the libtorrent check (tests/interop/create.cmake) ------------

std::string JsonText(const std::string& s) {
  // Escapes only the quotation mark and the backslash. UTF-8 bytes pass through unchanged, which
  // JSON permits, but control characters would not be valid, so texts given to it must not contain
  // any.
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

// Empties the folder but leaves the folder itself in place. A path that cannot be listed is passed
// over without an error.
void RemoveTree(const std::string& path) {
  std::vector<plat::DirEntry> entries;
  if (!plat::Dir_List(path, entries)) return;
  for (const auto& e : entries) {
    std::string p = vktest::Join(path, e.name);
    // The content goes first, because a folder has to be empty before it can be removed.
    if (e.is_dir) RemoveTree(p), plat::Dir_Remove(p);
    else plat::File_Delete(p);
  }
}

// Makes a single-file and a multi-file torrent with Cyrillic names, two
// tracker tiers and a comment, and a manifest of what libtorrent must find.
TEST(Interop, CreateTorrentsForLibtorrent) {
  const char* env = std::getenv("VORLIK_INTEROP_CREATE_OUT");
  if (!env || !*env) GTEST_SKIP() << "VORLIK_INTEROP_CREATE_OUT is not set";
  const std::string out = vktest::HostPath(env);
  // Creating before emptying covers both a first run, where the folder does not exist, and a later
  // one, where old results must not mix with the new.
  Mkdirs(out);
  RemoveTree(out);
  const std::vector<std::vector<std::string>> tiers = {
      {"http://127.0.0.1:9/announce"}, {"udp://127.0.0.1:9/announce", "http://127.0.0.1:10/announce"}};

  struct Item {
    const char* torrent;
    // Written with "/", since it goes into the manifest as it stands; HostPath converts it where
    // files are created.
    const char* save;  // folder below out that holds the data
    std::string source;
    uint8_t folder, priv;
    int32_t piece;
    const char* comment;
    std::vector<std::pair<std::string, size_t>> files;
  };
  // The first item leaves the piece length to the worker, the second fixes it and sets the private
  // flag. The second also has a one-byte file, an empty one and a nested folder.
  std::vector<Item> items = {
      {"single.torrent", "data/single", "Данные файла.bin", 0, 0, 0, "Одиночный файл — проверка",
       {{"Данные файла.bin", 300001}}},
      {"multi.torrent", "data/multi", "Папка раздачи", 1, 1, 16384, "Много файлов",
       {{"Подпапка\\первый.txt", 70000},
        {"Подпапка\\второй.bin", 1},
        {"Подпапка\\Глубже\\третий.dat", 40000},
        {"корень.dat", 123457},
        {"пусто.txt", 0}}},
  };
  std::string manifest = "[\n";
  uint32_t seed = 100;
  for (const auto& it : items) {
    const std::string save_dir = vktest::Join(out, vktest::HostPath(it.save));
    std::string source = vktest::Join(save_dir, it.source);
    for (const auto& f : it.files)
      Put(it.folder ? source : save_dir, f.first, Pattern(f.second, seed++));
    CreateTorrentJobRec job;
    job.SourcePath = source;
    job.IsFolder = it.folder;
    job.TorrentPath = vktest::Join(out, it.torrent);
    job.CreatedBy = "Vorlik/1440";
    job.Comment = it.comment;
    job.AnnounceList = Tiers(tiers);
    job.PieceLength = it.piece;
    job.Private = it.priv;
    ASSERT_EQ(RunJob(job), 1) << it.torrent << " error " << int(job.Error.load());

    BNode root = LoadTorrent(job.TorrentPath);
    const BNode& info = *root.Get("info");
    std::string files = "[";
    if (it.folder) {
      // Names, order and sizes come from the written torrent and not from the table above, because
      // the order depends on the file system's listing.
      for (const auto& f : info.Get("files")->items) {
        std::string rel = JoinPath(*f.Get("path"));
        for (char& c : rel)
          if (c == '\\') c = '/';
        // files starts as "[", so a comma is added only from the second entry on. Each path begins
        // with the torrent's folder name, as "Папка раздачи/корень.dat".
        files += std::string(files.size() > 1 ? ", " : "") + "[" + JsonText(std::string(it.source) + "/" + rel) +
                 ", " + std::to_string(f.Get("length")->i) + "]";
      }
    } else {
      files += "[" + JsonText(it.source) + ", " + std::to_string(info.Get("length")->i) + "]";
    }
    files += "]";
    std::string tiers_json = "[";
    for (const auto& t : tiers) {
      tiers_json += tiers_json.size() > 1 ? ", [" : "[";
      for (size_t i = 0; i < t.size(); ++i) tiers_json += (i ? ", " : "") + JsonText(t[i]);
      tiers_json += "]";
    }
    tiers_json += "]";
    // The manifest starts with the two characters "[\n", so a greater size means that an entry is
    // already there and needs a comma. The piece length is read from the file, because the table
    // holds 0 for the automatic choice.
    manifest += std::string(manifest.size() > 2 ? ",\n" : "") + "{\"torrent\": " + JsonText(it.torrent) +
                ", \"save_path\": " + JsonText(it.save) + ", \"name\": " + JsonText(it.source) +
                ", \"piece_length\": " + std::to_string(info.Get("piece length")->i) +
                ", \"private\": " + std::to_string(it.priv) + ", \"comment\": " + JsonText(it.comment) +
                ", \"creator\": \"Vorlik/1440\", \"trackers\": " + tiers_json + ", \"files\": " + files + "}";
  }
  manifest += "\n]\n";
  // Written last, and an ASSERT in the loop leaves the test earlier, so a new manifest appears
  // only when both torrents were made.
  ASSERT_TRUE(vktest::WriteFile(vktest::Join(out, "manifest.json"), manifest));
}

}  // namespace
