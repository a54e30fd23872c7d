/*
 * Keeps two sets of refused addresses, timed bans and the ranges of "ipfilter.dat", and answers
 * whether one address falls in either. Filter bytes pass through a line splitter and a line parser
 * into a fresh list, which replaces the shared one in a single move under the settings mutex.
 * Changes to the shared lists are made under that mutex and leave a changed mark beside them. The
 * lookups instead read the record passed to them and take no lock. Addresses are stored with the
 * first octet in the lowest byte, so they must be converted before two are compared by order.
 */
#include "peer/BlockPeer.h"

#include <algorithm>
#include <mutex>

#include "core/Settings.h"
#include "core/misc.h"
#include "platform/file.h"
#include "platform/text.h"
#include "platform/time.h"

namespace vk {

BlockPeerEnvRec BlockPeerEnv;
int64_t BanExpiryCount = 0;

namespace {

SettingsBlock& Block() { return BlockPeerEnv.Settings ? *BlockPeerEnv.Settings : Settings; }

int32_t LocalNow() { return BlockPeerEnv.LocalNow ? BlockPeerEnv.LocalNow() : plat::Time_LocalNow(); }

void Log(const std::string& text, int image) {
  if (BlockPeerEnv.LogList_Append) BlockPeerEnv.LogList_Append(text, image);
}

std::string FilterPath() { return BlockPeerEnv.SysFilesFolder + "ipfilter.dat"; }

// Strips blanks only, not tabs. The result is a view into the caller's text and must not outlive
// it.
std::string_view TrimSpaces(std::string_view s) {
  size_t b = 0, e = s.size();
  while (b < e && s[b] == ' ') ++b;
  while (e > b && s[e - 1] == ' ') --e;
  return s.substr(b, e - b);
}

// The limit of four digits keeps the value at 9999 or less, so the later std::stoi cannot throw
// and the result fits uint16_t. A longer number is taken as description text.
bool IsLevel(std::string_view s) { return !s.empty() && s.size() <= 4 && Str_IsDigits(s); }

// Collects the numbers of bad lines; past 100 characters the rest is summed
// up in one word.
class BadLines {
 public:
  void Add(int64_t line) {
    if (full_) return;
    // The length is tested before appending, so the text may run slightly past 100 characters
    // before the closing words are added. After that full_ makes further calls do nothing.
    if (text_.size() > 100) {
      text_ += " и других.";
      full_ = true;
      return;
    }
    if (!text_.empty()) text_ += ", ";
    text_ += std::to_string(line);
  }
  const std::string& Text() const { return text_; }

 private:
  std::string text_;
  bool full_ = false;
};

// Splits the bytes of "ipfilter.dat" into lines (CR LF, LF or CR) as they
// arrive, in pieces of any size, and parses each.
class IpFilterReader {
 public:
  explicit IpFilterReader(std::list<IpFilterRangeRec>& list) : list_(list) {}

  // False once the line limit is reached: nothing more is read.
  bool Feed(std::string_view bytes) {
    for (char c : bytes) {
      if (done_) return false;
      if (after_cr_) {
        // The flag survives between Feed calls, so a CR ending one block and an LF starting the
        // next still count as one line end. Without it the line numbers reported after such a
        // split would be one too high.
        after_cr_ = false;
        if (c == '\n') continue;
      }
      if (c == '\r' || c == '\n') {
        EndLine();
        after_cr_ = c == '\r';
      } else if (line_.size() < kIpFilterMaxLineBytes) {
        line_ += c;
      } else {
        // The excess bytes are dropped but the line is still followed to its end, so one huge line
        // costs one bad entry and the numbering stays right.
        overlong_ = true;
      }
    }
    return !done_;
  }
  // The last line needs no line end.
  void Finish() {
    if (!done_ && (!line_.empty() || overlong_)) EndLine();
  }
  const std::string& Bad() const { return bad_.Text(); }

 private:
  void EndLine() {
    // Empty and skipped lines are counted too, so reported numbers match the file as an editor
    // shows it. The line that exceeds the limit is not parsed; ranges gathered before it stay in
    // the list.
    if (++number_ > kIpFilterMaxLines) {
      done_ = true;
      return;
    }
    IpFilterRangeRec range;
    IpFilterLine kind = overlong_ ? IpFilterLine::Bad : IpFilter_ParseLine(line_, range);
    if (kind == IpFilterLine::Range) list_.push_back(std::move(range));
    else if (kind == IpFilterLine::Bad) bad_.Add(number_);
    line_.clear();
    overlong_ = false;
  }

  std::list<IpFilterRangeRec>& list_;
  std::string line_;
  bool overlong_ = false;
  bool after_cr_ = false;
  bool done_ = false;
  int64_t number_ = 0;
  BadLines bad_;
};

}  // namespace

// --- addresses -------------------------------------------------------------

int32_t Net_IpToLong(std::string_view text) {
  uint32_t result = 0;
  size_t pos = 0;
  for (int field = 0; field < 4; ++field) {
    std::string_view f;
    if (pos <= text.size()) {
      const size_t dot = text.find('.', pos);
      f = text.substr(pos, dot == std::string_view::npos ? std::string_view::npos : dot - pos);
      // Without a further dot, pos goes one past the end, which leaves the remaining fields empty
      // instead of reading the last one again.
      pos = dot == std::string_view::npos ? text.size() + 1 : dot + 1;
    }
    // Like the C library's conversion: blanks, a sign, digits; wraps in 32 bits.
    size_t i = 0;
    while (i < f.size() && (f[i] == ' ' || (f[i] >= '\t' && f[i] <= '\r'))) ++i;
    bool negative = false;
    if (i < f.size() && (f[i] == '+' || f[i] == '-')) negative = f[i++] == '-';
    uint32_t v = 0;
    for (; i < f.size() && f[i] >= '0' && f[i] <= '9'; ++i) v = v * 10u + static_cast<uint32_t>(f[i] - '0');
    if (negative) v = 0u - v;
    result += v << (8 * field);
  }
  return static_cast<int32_t>(result);
}

int Net_IsValidIp(std::string_view text) {
  int groups = 0;
  size_t i = 0;
  while (true) {
    size_t digits = 0;
    int value = 0;
    while (i < text.size() && text[i] >= '0' && text[i] <= '9') {
      // Stopping at the fourth digit also keeps value from overflowing on long digit runs. Leading
      // zeros are accepted, and Net_IpToLong reads them as decimal.
      if (++digits > 3) return 0;
      value = value * 10 + (text[i] - '0');
      ++i;
    }
    if (digits == 0 || value > 255) return 0;
    ++groups;
    if (i == text.size()) return groups == 4 ? 1 : 0;
    if (text[i] != '.' || groups == 4) return 0;
    ++i;
  }
}

// --- ban list --------------------------------------------------------------

int BlockPeer_AddBan(int menu_item, int32_t ip) {
  int minutes;
  switch (menu_item) {
    case 88: minutes = 10; break;
    case 89: minutes = 30; break;
    case 90: minutes = 60; break;
    case 91: minutes = 360; break;
    case 92: minutes = 720; break;
    case 93: minutes = 1440; break;
    case 94: minutes = 0; break;  // until exit
    default: return 0;
  }
  SettingsBlock& s = Block();
  if (!Sync_TryLockMutexTimeout(s.SettingsMutex, 800)) {
    if (BlockPeerEnv.OutGui_QueueTrayBalloon)
      BlockPeerEnv.OutGui_QueueTrayBalloon("Блокировка пира.", "Произошла ошибка при блокировке пира.", 3);
    return 0;
  }
  // The timed attempt above already holds the mutex; adopt_lock only takes over its release, and
  // locking here again would be an error.
  std::lock_guard<Mutex> hold(s.SettingsMutex, std::adopt_lock);
  auto it = std::find_if(s.BanList.begin(), s.BanList.end(), [ip](const BanRec& b) { return b.Ip == ip; });
  // An address has at most one record added here. A repeated ban overwrites the old one, so
  // choosing 10 minutes after "until exit" shortens the ban.
  if (it == s.BanList.end()) it = s.BanList.emplace(s.BanList.end());
  it->Ip = ip;
  it->Added = LocalNow();
  // An end past 2038 would not fit: it then lasts as long as the clock can say.
  const int64_t until = int64_t(it->Added) + int64_t(minutes) * 60;
  it->Until = minutes == 0 ? 0 : static_cast<int32_t>(std::min<int64_t>(until, INT32_MAX));
  s.BanListChanged |= 1;
  return 0;
}

int BlockPeer_ExpireBans(int32_t now) {
  if (BanExpiryCount <= 59) {
    ++BanExpiryCount;
    return 0;
  }
  SettingsBlock& s = Block();
  // The counter is not reset when the lock is missed, so the next call tries again instead of
  // waiting for another 60.
  if (!Sync_TryLockMutexTimeout(s.SettingsMutex, 80)) return 0;
  {
    std::lock_guard<Mutex> hold(s.SettingsMutex, std::adopt_lock);
    for (auto it = s.BanList.begin(); it != s.BanList.end();) {
      // Until 0 and -1 last until the program ends. A start in the future
      // means the clock was set back.
      if (it->Until > 0 && (it->Until < now || int64_t(now) + 10 < it->Added)) {
        it = s.BanList.erase(it);
        s.BanListChanged |= 2;
      } else {
        ++it;
      }
    }
  }
  BanExpiryCount = 0;
  return 0;
}

int BlockPeer_IsIpNotBanned(const BlockPeerNetRec& net, int32_t ip) {
  for (int32_t banned : net.BannedIps)
    if (banned == ip) return 0;
  return 1;
}

// --- IP filter -------------------------------------------------------------

bool BlockPeer_InIpFilter(const BlockPeerNetRec& net, int32_t ip) {
  const uint32_t v = BlockPeer_IpValue(ip);
  for (const IpRangeRec& r : net.IpFilter)
    if (BlockPeer_IpValue(r.IpStart) <= v && v <= BlockPeer_IpValue(r.IpEnd)) return true;
  return false;
}

int BlockPeer_PassesIpFilter(const BlockPeerNetRec& net, int32_t ip) {
  if (net.IpFilterOn != 1) return 1;
  return BlockPeer_InIpFilter(net, ip) ? 0 : 1;
}

IpFilterLine IpFilter_ParseLine(std::string_view raw, IpFilterRangeRec& out) {
  // An own copy is needed because tabs are replaced in it. The views below point into this copy,
  // so the description is converted to a new string before returning.
  std::string line(TrimSpaces(raw));
  if (line.empty()) return IpFilterLine::Skipped;
  std::replace(line.begin(), line.end(), '\t', ' ');
  const std::string_view l = line;

  std::string_view first, last;
  size_t comma;  // npos: no fields after the addresses
  const size_t dash = l.find('-');
  if (dash != std::string_view::npos) {
    first = TrimSpaces(l.substr(0, dash));
    if (first.empty()) return IpFilterLine::Skipped;
    if (!Net_IsValidIp(first)) return IpFilterLine::Bad;
    comma = l.find(',', dash);
    last = TrimSpaces(l.substr(dash + 1, comma == std::string_view::npos ? std::string_view::npos : comma - dash - 1));
    if (!Net_IsValidIp(last)) return IpFilterLine::Bad;
  } else {
    comma = l.find(',', 1);
    first = last = TrimSpaces(l.substr(0, comma));
    if (!Net_IsValidIp(first)) return IpFilterLine::Bad;
  }
  const int32_t start = Net_IpToLong(first), end = Net_IpToLong(last);
  // Equal ends are a valid range of one address. A failed line leaves out untouched, since it is
  // filled only at the very end.
  if (BlockPeer_IpValue(end) < BlockPeer_IpValue(start)) return IpFilterLine::Bad;

  uint16_t level = 0;
  std::string_view description;
  if (comma != std::string_view::npos) {
    const std::string_view rest = l.substr(comma + 1);
    const size_t second = rest.find(',');
    const std::string_view x = TrimSpaces(rest.substr(0, second));
    if (second == std::string_view::npos) {
      if (IsLevel(x)) level = static_cast<uint16_t>(std::stoi(std::string(x)));
      else description = x;
    } else if (IsLevel(x)) {
      level = static_cast<uint16_t>(std::stoi(std::string(x)));
      description = TrimSpaces(rest.substr(second + 1));
    } else if (x.empty()) {
      description = TrimSpaces(rest.substr(second + 1));
    } else {
      description = TrimSpaces(rest);
    }
  }
  out.IpStart = start;
  out.IpEnd = end;
  out.Level = level;
  out.Description = plat::Text_AnsiToUtf8(description);
  return IpFilterLine::Range;
}

std::string IpFilter_ParseBuffer(std::string_view bytes, std::list<IpFilterRangeRec>& list) {
  IpFilterReader reader(list);
  reader.Feed(bytes);
  reader.Finish();
  return reader.Bad();
}

std::string IpFilter_ParseFile(std::list<IpFilterRangeRec>& list) {
  plat::File f;
  if (!f.open(FilterPath(), plat::OpenMode::Read)) return "";
  IpFilterReader reader(list);
  std::string buf(65536, '\0');
  while (true) {
    const int64_t got = f.read(buf.data(), static_cast<int64_t>(buf.size()));
    if (got <= 0) break;
    if (!reader.Feed(std::string_view(buf.data(), static_cast<size_t>(got)))) break;
  }
  reader.Finish();
  return reader.Bad();
}

std::string IpFilter_FormatLine(const IpFilterRangeRec& range) {
  std::string out = plat::Net_AddrText(static_cast<uint32_t>(range.IpStart)) + " - " +
                    plat::Net_AddrText(static_cast<uint32_t>(range.IpEnd));
  // The level is written even when it is 0 if a description follows. Otherwise a description such
  // as "7" would be read back as the level.
  if (range.Level != 0 || !range.Description.empty()) out += " , " + std::to_string(range.Level);
  if (!range.Description.empty()) {
    // A line end inside a description would split the range over two lines.
    std::string d = plat::Text_Utf8ToAnsi(range.Description);
    for (char& c : d)
      if (c == '\r' || c == '\n' || c == '\0') c = ' ';
    out += " , " + d;
  }
  return out;
}

int IpFilter_WriteFile(const std::list<IpFilterRangeRec>& list) {
  const std::string path = FilterPath();
  if (list.empty()) {
    if (plat::Path_IsFile(path)) plat::File_Delete(path);
    // Success means the file is gone, so one that never existed also counts.
    return plat::Path_IsFile(path) ? 0 : 1;
  }
  const std::string temp = path + ".tmp";
  bool ok;
  {
    plat::File f;
    ok = f.open(temp, plat::OpenMode::Write);
    if (!ok) return 0;
    std::string chunk;
    bool first = true;
    for (const IpFilterRangeRec& r : list) {
      // The line end goes before each range but the first, so the file ends without one; the
      // reader's Finish picks up that last line.
      if (!first) chunk += "\r\n";
      first = false;
      chunk += IpFilter_FormatLine(r);
      if (chunk.size() >= (1u << 20)) {
        ok = f.write(chunk);
        chunk.clear();
        if (!ok) break;
      }
    }
    ok = ok && f.write(chunk) && f.flush();
  }
  // The temporary file's object has left its scope by now. The real file is replaced only after
  // every write and the flush succeeded.
  if (ok) ok = plat::File_Replace(temp, path);
  if (!ok) plat::File_Delete(temp);
  return ok ? 1 : 0;
}

int BlockPeer_LoadIpFilter() {
  std::list<IpFilterRangeRec> ranges;
  const std::string bad = IpFilter_ParseFile(ranges);
  const int64_t n = static_cast<int64_t>(ranges.size());
  static const std::string one = "запись", few = "записи", many = "записей";
  const std::string loaded =
      "IP-фильтр загружен (" + std::to_string(n) + " " + Format_ChoosePluralRu(n, one, few, many) + ")";
  if (!bad.empty()) {
    // BadLines puts a comma only between numbers, so a comma means more than one line and selects
    // the plural wording.
    const char* prefix = bad.find(',') != std::string::npos ? "с ошибками в строках: " : "с ошибкой в строке: ";
    Log(Log_FormatTimeStamp() + loaded + " " + prefix + bad, kLogImageError);
    if (BlockPeerEnv.Controls_ShowTabPage) BlockPeerEnv.Controls_ShowTabPage(kLogPage);
  } else if (n > 0) {
    Log(Log_FormatTimeStamp() + loaded, -1);
  }
  SettingsBlock& s = Block();
  // Parsing and logging are finished before the lock is taken, so slow disk reads do not hold up
  // other users of the settings. A missing or empty file installs an empty list.
  std::lock_guard<Mutex> hold(s.SettingsMutex);
  s.IpFilterList = std::move(ranges);
  s.IpFilterChanged = 1;
  return 0;
}

}  // namespace vk
