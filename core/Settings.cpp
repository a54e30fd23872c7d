/*
 * Moves the global Settings block to and from "Setting.dat", and the main window's state to and
 * from "MainWin.dat". Tables naming group, key, width, default and field drive both the loading
 * and the saving of the plain numbers, with Store and Fetch doing the typed access. Folders, hooks
 * and the homes of the window values come from SettingsEnv, which has to be filled first.
 * Settings_Load and Settings_Save hold SettingsMutex while they work on the block, but not during
 * their file access.
 */
#include "core/Settings.h"

#include <mutex>
#include <random>

#include "core/PrefFile.h"
#include "platform/file.h"
#include "platform/msgbox.h"

namespace vk {

SettingsEnvRec SettingsEnv;
SettingsBlock Settings;

namespace {

const char kTitle[] = "Vorlik 1.4.4 x64";

// Flag and U8 both occupy one byte; Flag keeps only bit 0 when stored.
enum class Width : uint8_t { Flag, U8, U16, I32 };

// One plain numeric key of "Setting.dat", in the order written.
struct KeyDef {
  const char* group;  // "" before any group
  const char* key;
  Width width;
  int32_t def;
  // Gives the field's address in the block passed in. The field's type must match width, because
  // Store and Fetch cast the pointer without any check.
  void* (*field)(SettingsBlock&);
};

// A lambda without captures converts to the plain function pointer in KeyDef, and unlike a member
// pointer it can reach nested fields such as PeerSettings.LocalPeer.On.
#define FIELD(expr) [](SettingsBlock& s) -> void* { return &s.expr; }

const KeyDef kHeadKeys[] = {
    {"", "Pos", Width::U8, 0, FIELD(Pos)},
    {"Misc", "MinimazeTray", Width::Flag, 1, FIELD(MinimazeTray)},
    {"Misc", "CloseTray", Width::Flag, 1, FIELD(CloseTray)},
    {"Misc", "BalloonTray", Width::Flag, 1, FIELD(BalloonTray)},
    {"Misc", "HideShowTray", Width::Flag, 1, FIELD(HideShowTray)},
    {"Misc", "Update", Width::Flag, 1, FIELD(Update)},
    {"Lan", "Port", Width::U16, 0, FIELD(Port)},
    {"Lan", "RandomPort", Width::Flag, 0, FIELD(RandomPort)},
    {"Lan", "MaxConnect", Width::U16, 200, FIELD(MaxConnect)},
    {"Lan", "MaxPeer", Width::U16, 40, FIELD(MaxPeer)},
    {"Lan", "SlotTorrent", Width::U16, 4, FIELD(SlotTorrent)},
    {"LanOptimization", "On", Width::Flag, 0, FIELD(LanOptimization)},
    {"LanOptimization", "Check_InPeers", Width::Flag, 1, FIELD(Check_InPeers)},
    {"LanOptimization", "Spin_InPeers", Width::I32, 100, FIELD(Spin_InPeers)},
    {"LanOptimization", "Check_OutPeers", Width::Flag, 0, FIELD(Check_OutPeers)},
    {"LanOptimization", "Spin_OutPeers", Width::I32, 100, FIELD(Spin_OutPeers)},
    {"LanOptimization", "LimitPeer", Width::Flag, 1, FIELD(LimitPeer)},
    {"LanOptimization", "LocPeer", Width::Flag, 0, FIELD(LocPeer)},
    {"LanOptimization", "NoHave", Width::Flag, 0, FIELD(NoHave)},
    {"Torrent", "MaxActiveTorrent", Width::U16, 100, FIELD(MaxActiveTorrent)},
    {"Torrent", "MaxLoad", Width::U16, 4, FIELD(MaxLoad)},
    {"Torrent", "SerialLoadPiece", Width::Flag, 0, FIELD(SerialLoadPiece)},
    {"Peer", "Pex", Width::Flag, 1, FIELD(PeerSettings.Pex)},
    {"Peer", "MaxPeer", Width::I32, 400, FIELD(PeerSettings.MaxPeer)},
    {"LocalPeer", "On", Width::Flag, 0, FIELD(PeerSettings.LocalPeer.On)},
    {"LocalPeer", "NoLimit_In", Width::Flag, 0, FIELD(PeerSettings.LocalPeer.NoLimit_In)},
    {"LocalPeer", "NoLimit_Out", Width::Flag, 0, FIELD(PeerSettings.LocalPeer.NoLimit_Out)},
    {"LocalPeer", "Percent", Width::U8, 50, FIELD(PeerSettings.LocalPeer.Percent)},
};

// Group Ex, with the range Settings_Validate keeps (lo > hi: no range).
struct ExDef {
  KeyDef k;
  int32_t lo, hi;
};
// The position here is the index that Settings_ExKey, Settings_GetEx and Settings_SetEx take, so
// reordering changes what a caller's number means. Keep the number of entries equal to
// kSettingsExKeyCount: a missing one would be zero-filled, and its null field function would be
// called by the loops over the table.
const ExDef kExKeys[kSettingsExKeyCount] = {
    {{"Ex", "tr_MinInterval", Width::U16, 600, FIELD(tr_MinInterval)}, 600, 7200},
    {{"Ex", "tr_Interval", Width::U16, 600, FIELD(tr_Interval)}, 600, 7200},
    {{"Ex", "piece_ErrSha1DetectPeer", Width::Flag, 1, FIELD(piece_ErrSha1DetectPeer)}, 0, 1},
    {{"Ex", "peer_CurnConnect", Width::U16, 400, FIELD(peer_CurnConnect)}, 2, 1000},
    {{"Ex", "peer_TimeDisconnect", Width::U16, 120, FIELD(peer_TimeDisconnect)}, 60, 600},
    {{"Ex", "peer_Piece_TimeOut", Width::U16, 90, FIELD(peer_Piece_TimeOut)}, 10, 600},
    {{"Ex", "peer_MaxRequest", Width::U16, 20, FIELD(peer_MaxRequest)}, 2, 200},
    {{"Ex", "peer_AllMaxRequest", Width::U16, 400, FIELD(peer_AllMaxRequest)}, 2, 1000},
    {{"Ex", "usbPlug_On", Width::Flag, 0, FIELD(usbPlug_On)}, 0, 1},
    {{"Ex", "usbPlug_Torrent_MaskView", Width::U8, 63, FIELD(usbPlug_Torrent_MaskView)}, 1, 0},
    {{"Ex", "usbPlug_SendDelay", Width::U8, 2, FIELD(usbPlug_SendDelay)}, 1, 60},
    {{"Ex", "usbPlug_FindDeviceDelay", Width::U16, 800, FIELD(usbPlug_FindDeviceDelay)}, 100, 10000},
    {{"Ex", "usbPlug_PID", Width::U16, 8210, FIELD(usbPlug_PID)}, 1, 0},
    {{"Ex", "usbPlug_VID", Width::U16, 8194, FIELD(usbPlug_VID)}, 1, 0},
    {{"Ex", "usbPlug_VersionNumber", Width::U16, 2, FIELD(usbPlug_VersionNumber)}, 1, 0},
    {{"Ex", "usbPlug_Index", Width::U16, 0, FIELD(usbPlug_Index)}, 1, 0},
};

// The hosts of the pages opened in the browser, after the numbers of Ex.
// A value that is not a plain host name gets the default; Settings_Validate
// leaves them alone.
struct HostDef {
  const char* key;
  const char* def;
  std::string SettingsRec::*field;
};
const HostDef kHostKeys[] = {
    {"WebSearchHost", kDefaultWebSearchHost, &SettingsRec::WebSearchHost},
    {"TorrentSearchHost", kDefaultTorrentSearchHost, &SettingsRec::TorrentSearchHost},
    {"PortCheckHost", kDefaultPortCheckHost, &SettingsRec::PortCheckHost},
    {"UpdateHost", kDefaultUpdateHost, &SettingsRec::UpdateHost},
};

// Stored local ranges read at most.
constexpr int32_t kMaxLocalRanges = 1000;

#undef FIELD

// Values are cut to the width, not clamped: 300 stored as U8 becomes 44, 70000 as U16 becomes
// 4464, and 2 as Flag becomes 0.
void Store(void* field, Width w, int32_t v) {
  switch (w) {
    case Width::Flag: *static_cast<uint8_t*>(field) = static_cast<uint8_t>(v & 1); break;
    case Width::U8: *static_cast<uint8_t*>(field) = static_cast<uint8_t>(v); break;
    case Width::U16: *static_cast<uint16_t*>(field) = static_cast<uint16_t>(v); break;
    case Width::I32: *static_cast<int32_t*>(field) = v; break;
  }
}

// The byte and 16-bit fields are unsigned, so they widen to values that are not negative; a U16 of
// 65535 comes back as 65535, not -1.
int32_t Fetch(const void* field, Width w) {
  switch (w) {
    case Width::Flag:
    case Width::U8: return *static_cast<const uint8_t*>(field);
    case Width::U16: return *static_cast<const uint16_t*>(field);
    case Width::I32: return *static_cast<const int32_t*>(field);
  }
  return 0;
}

// Selects the group for every key, so reading does not depend on table order. A missing group or
// key gives k.def, which is how an unopened file fills the block with defaults.
void ReadKey(PrefReader& in, const KeyDef& k, SettingsBlock& s) {
  in.SelectGroup(k.group);
  Store(k.field(s), k.width, in.ReadLong(k.key, k.def));
}

void WriteKey(PrefWriter& out, const KeyDef& k, SettingsBlock& s) {
  out.SelectGroup(k.group);
  out.WriteLong(k.key, Fetch(k.field(s), k.width));
}

// A Random hook replaces the generator and runs outside the lock. The built-in engine is shared
// and changes with each draw, hence the mutex around it.
int32_t RandomBetween(int32_t lo, int32_t hi) {
  if (SettingsEnv.Random) return SettingsEnv.Random(lo, hi);
  static std::mutex m;
  static std::mt19937 gen{std::random_device{}()};
  std::lock_guard<std::mutex> lock(m);
  return std::uniform_int_distribution<int32_t>(lo, hi)(gen);
}

// Stores each candidate before testing it, so when all eight tries are refused the last one stays
// and Port is still within 40000 to 60000. Without a TryListenPort hook the first draw is kept.
void PickRandomPort(SettingsBlock& s) {
  for (int attempt = 0; attempt < 8; ++attempt) {
    s.Port = static_cast<uint16_t>(RandomBetween(40000, 60000));
    if (!SettingsEnv.TryListenPort || SettingsEnv.TryListenPort(s.Port)) return;
  }
}

std::string SettingPath() { return SettingsEnv.SysFilesFolder + "Setting.dat"; }
std::string MainWinPath() { return SettingsEnv.SysFilesFolder + "MainWin.dat"; }

// Indexed by MainWinList, so the names must stay in the order of that enum.
const char* const kListGroups[kMainWinListCount] = {"TorrentList", "TrackerList", "PeerList", "FilesList",
                                                    "PieceList"};

// The width and order arrays of MainWinState for one list.
struct ListFields {
  // Both point into the MainWinState given to Fields and are valid only while it lives; the number
  // of elements used is kMainWinListColumns for the same list.
  int16_t* width;
  int32_t* order;
};
ListFields Fields(MainWinState& w, int list) {
  switch (list) {
    case kTorrentList: return {w.TorrentListColumn.data(), w.TorrentListOrder.data()};
    case kTrackerList: return {w.TrackerListColumn.data(), w.TrackerListOrder.data()};
    case kPeerList: return {w.PeerListColumn.data(), w.PeerListOrder.data()};
    case kFilesList: return {w.FilesListColumn.data(), w.FilesListOrder.data()};
    default: return {w.PieceListColumn.data(), w.PieceListOrder.data()};
  }
}

// Where "MainWin.dat" values go when the program has not named their homes.
struct MainWinTargets {
  MainWinState* win;
  uint8_t* find_torrent;
  std::atomic<int32_t>* usb_num_torrent;
};
// Each pointer falls back on its own, so one unset home does not affect the other two. The spares
// are static: values loaded into them are still there when a later save reads them.
MainWinTargets Targets() {
  static MainWinState spare_win;
  static uint8_t spare_find = 0;
  static std::atomic<int32_t> spare_usb{0};
  return {SettingsEnv.MainWin ? SettingsEnv.MainWin : &spare_win,
          SettingsEnv.FindTorrent ? SettingsEnv.FindTorrent : &spare_find,
          SettingsEnv.UsbPlug_NumTorrent ? SettingsEnv.UsbPlug_NumTorrent : &spare_usb};
}

}  // namespace

int Settings_Load() {
  SettingsBlock& s = Settings;
  PrefReader in;
  // Read before the lock is taken, so no disk time is spent under SettingsMutex.
  const bool opened = in.Open(SettingPath());
  {
    std::lock_guard<Mutex> lock(s.SettingsMutex);
    for (const KeyDef& k : kHeadKeys) ReadKey(in, k, s);
    // Port 0 counts as not chosen, which covers a missing file or key. With RandomPort on, the
    // stored port is replaced at every load. The Random and TryListenPort hooks run with
    // SettingsMutex held here.
    if (s.Port == 0 || s.RandomPort == 1) PickRandomPort(s);
    // A value outside 1 to 10000 returns to the default instead of the nearest bound: 10001
    // becomes 400, while 10000 stays.
    if (s.PeerSettings.MaxPeer <= 0 || s.PeerSettings.MaxPeer > 10000) s.PeerSettings.MaxPeer = 400;
    // The other limits are taken as stored. A torrent without a connected
    // peer asks MaxPeer / 2 times in its connect pass for a connection, each
    // time over all its known peers: far above the window's top that pass
    // outlasts its second and the network thread never catches up.
    if (s.MaxPeer > kLanMaxPeerTop) s.MaxPeer = kLanMaxPeerTop;
    LocalPeerSettingsRec& lp = s.PeerSettings.LocalPeer;
    in.SelectGroup("LocalPeer");
    int32_t count = in.ReadLong("Count", 0);
    // Bounds the loop whatever number the file holds; a negative count simply runs it zero times.
    if (count > kMaxLocalRanges) count = kMaxLocalRanges;
    // A repeated load would otherwise append the same ranges to those already in memory.
    lp.Ranges.clear();
    for (int32_t n = 1; n <= count; ++n) {
      const std::string num = std::to_string(n);
      // One 64-bit number carries both ends, the start in the low half and the end in the high
      // half: start 1 and end 2 are stored as 8589934593. An end with its top bit set makes the
      // stored number negative, and the cast restores the same bits.
      const uint64_t ip = static_cast<uint64_t>(in.ReadQuad("Ip_" + num, 0));
      const uint32_t start = static_cast<uint32_t>(ip), end = static_cast<uint32_t>(ip >> 32);
      // A range lacking either end is dropped, so the list can be shorter than Count; the next
      // save numbers the remaining ones from 1 without gaps.
      if (ip == 0 || start == 0 || end == 0) continue;
      lp.Ranges.push_back(LocalRangeRec{in.ReadString("IpName_" + num, ""), static_cast<int32_t>(start),
                                        static_cast<int32_t>(end)});
    }

    for (const ExDef& e : kExKeys) ReadKey(in, e.k, s);
    // Has to follow the loop above, since it checks the fields and not the file. It takes no lock,
    // which suits this call with the mutex already held.
    Settings_Validate(0);
    in.SelectGroup("Ex");
    for (const HostDef& h : kHostKeys) s.*h.field = Settings_CheckedHost(in.ReadString(h.key, h.def), h.def);
  }
  // Called after the scope above has released SettingsMutex, because Settings_Save locks it
  // itself. The result tells whether the file was opened, not whether this save succeeded.
  if (!opened) Settings_Save();
  return opened ? 1 : 0;
}

int Settings_Validate(int reset) {
  SettingsBlock& s = Settings;
  for (const ExDef& e : kExKeys) {
    void* f = e.k.field(s);
    if (reset == 1) {
      Store(f, e.k.width, e.k.def);
    } else if (e.lo <= e.hi) {
      int32_t v = Fetch(f, e.k.width);
      // Out of range means back to the default, not to the nearest limit: 1001 for
      // peer_CurnConnect becomes 400, not 1000. Keys whose lo is above hi never get here.
      if (v < e.lo || v > e.hi) Store(f, e.k.width, e.k.def);
    }
  }
  return 0;
}

SettingsExKeyInfo Settings_ExKey(int index) {
  // An index outside the table gives an empty key, and Lo 1 above Hi 0, the same mark for "no
  // range" that the table uses.
  if (index < 0 || index >= kSettingsExKeyCount) return {"", 0, 0, 1, 0};
  const ExDef& e = kExKeys[index];
  const int32_t max = e.k.width == Width::Flag ? 1 : e.k.width == Width::U8 ? 255 : e.k.width == Width::U16 ? 65535
                                                                                                          : INT32_MAX;
  return {e.k.key, max, e.k.def, e.lo, e.hi};
}

int32_t Settings_GetEx(SettingsBlock& s, int index) {
  if (index < 0 || index >= kSettingsExKeyCount) return 0;
  return Fetch(kExKeys[index].k.field(s), kExKeys[index].k.width);
}

void Settings_SetEx(SettingsBlock& s, int index, int32_t value) {
  if (index < 0 || index >= kSettingsExKeyCount) return;
  // Only the width is applied here; the range of the key is not checked until Settings_Validate(0)
  // runs.
  Store(kExKeys[index].k.field(s), kExKeys[index].k.width, value);
}

int Settings_Save() {
  SettingsBlock& s = Settings;
  PrefWriter out;
  {
    // The whole text is built under the lock, so the file shows one consistent state of the block;
    // the write itself follows once the lock is gone.
    std::lock_guard<Mutex> lock(s.SettingsMutex);
    for (const KeyDef& k : kHeadKeys) WriteKey(out, k, s);
    const LocalPeerSettingsRec& lp = s.PeerSettings.LocalPeer;
    out.SelectGroup("LocalPeer");
    out.WriteLong("Count", static_cast<int64_t>(lp.Ranges.size()));
    int n = 0;
    for (const LocalRangeRec& r : lp.Ranges) {
      const std::string num = std::to_string(++n);
      // The step through uint32_t is needed for addresses with the top bit set: widening a
      // negative IpStart directly would fill the upper half with ones and destroy the end address.
      const uint64_t ip = (static_cast<uint64_t>(static_cast<uint32_t>(r.IpEnd)) << 32) |
                          static_cast<uint32_t>(r.IpStart);
      out.WriteString("IpName_" + num, r.IpName);
      out.WriteLong("Ip_" + num, static_cast<int64_t>(ip));
    }
    for (const ExDef& e : kExKeys) WriteKey(out, e.k, s);
    out.SelectGroup("Ex");
    for (const HostDef& h : kHostKeys) out.WriteString(h.key, s.*h.field);
  }
  return out.Save(SettingPath()) ? 1 : 0;
}

int Settings_AskFirstRunPort() {
  SettingsBlock& s = Settings;
  // Without an InputBox hook the question is skipped and the current port is saved. Cancel is
  // treated like a wrong answer: the warning appears and the box returns.
  while (SettingsEnv.InputBox) {
    std::string answer;
    {
      // Held only to copy the port, so other threads can use the settings while the modal box is
      // open.
      std::lock_guard<Mutex> lock(s.SettingsMutex);
      answer = std::to_string(s.Port);
    }
    if (SettingsEnv.InputBox(kTitle, "Порт для входящих соединений (1000 - 65535).", answer) &&
        !answer.empty() && answer.size() <= 5 && Str_IsDigits(answer)) {
      // At most five digits arrive here, so the number is no larger than 99999 and fits; the range
      // test below then refuses values such as 999 or 70000.
      const int32_t port = std::stoi(answer);
      if (port >= 1000 && port <= 65535) {
        std::lock_guard<Mutex> lock(s.SettingsMutex);
        s.Port = static_cast<uint16_t>(port);
        // Leaving the loop also releases the lock, which Settings_Save takes again below.
        break;
      }
    }
    plat::Ui_MessageBox(kTitle, "Допустимый диапазон от 1000 до 65535!", plat::MB_IconWarning);
  }
  return Settings_Save();
}

int Settings_LoadMainWin() {
  const MainWinTargets t = Targets();
  MainWinState& w = *t.win;
  const std::string& prog = SettingsEnv.ProgramFolder;
  PrefReader in;
  in.Open(MainWinPath());  // a missing file leaves every default

  in.SelectGroup("");
  w.TorrentDirPath = in.ReadString("TorrentDirPath", prog);
  w.TorrentFilePath = in.ReadString("TorrentFilePath", prog + "Vorlik\\TorrentFiles\\");
  w.TorrentSavePath = in.ReadString("TorrentSavePath", prog + "Vorlik\\TorrentFiles\\");
  // The closing backslash is added first, so the folder test and later joins see one form. An
  // empty path is left empty by that pass.
  std::string* const paths[] = {&w.TorrentDirPath, &w.TorrentFilePath, &w.TorrentSavePath};
  for (std::string* p : paths)
    if (!p->empty() && p->back() != '\\') *p += '\\';
  // Undoes the shortening done by Settings_SaveMainWin: with the program folder "C:\App\", a
  // stored "Data\" becomes "C:\App\Data\" if that folder exists. Otherwise the path stays as read.
  // An empty path becomes the program folder itself when that exists.
  for (std::string* p : paths)
    if (plat::Path_IsDir(prog + *p)) *p = prog + *p;

  // A field of Settings whose key lives in "MainWin.dat", so Settings_Load and Settings_Save do
  // not handle it.
  Settings.IP_Filter = static_cast<uint8_t>(in.ReadLong("IP_Filter", 0) & 1);
  *t.find_torrent = static_cast<uint8_t>(in.ReadLong("FindTorrent", 1));
  *t.usb_num_torrent = in.ReadLong("UsbPlug_NumTorrent", 0);

  in.SelectGroup("MainWin");
  w.State = in.ReadLong("State", 0);
  w.MainWinVisible = in.ReadLong("MainWinVisible", 1);
  w.WinX = static_cast<int16_t>(in.ReadLong("WinX", 100));
  w.WinY = static_cast<int16_t>(in.ReadLong("WinY", 100));
  w.WinW = static_cast<int16_t>(in.ReadLong("WinW", 700));
  w.WinH = static_cast<int16_t>(in.ReadLong("WinH", 400));
  w.SplitterPos = static_cast<int16_t>(in.ReadLong("SplitterPos", 120));
  // The mask keeps the tab within 0 to 7, also for odd stored values: 9 gives 1 and -1 gives 7.
  w.TabPos = static_cast<int8_t>(in.ReadLong("TabPos", 0) & 7);
  w.Speed_CoboBox = 0;
  w.DomainsName = static_cast<uint8_t>(in.ReadLong("DomainsName", 1) & 1);

  for (int list = 0; list < kMainWinListCount; ++list) {
    in.SelectGroup(kListGroups[list]);
    const ListFields f = Fields(w, list);
    for (int n = 1; n <= kMainWinListColumns[list]; ++n)
      f.width[n - 1] = static_cast<int16_t>(in.ReadLong("Column" + std::to_string(n), 0));
    // Keys count from 1 and the arrays from 0. A missing key gives the column its own position, so
    // without a file the columns stand in their natural order.
    for (int n = 1; n <= kMainWinListColumns[list]; ++n)
      f.order[n - 1] = in.ReadLong("Orderrary" + std::to_string(n), n - 1);
  }
  return 0;
}

int Settings_SaveMainWin() {
  const MainWinTargets t = Targets();
  MainWinState& w = *t.win;
  const std::string& prog = SettingsEnv.ProgramFolder;

  MainWindowLayout lay;
  lay.Flags = w.State;
  lay.Left = w.WinX;
  lay.Top = w.WinY;
  // The layout holds edges while the state holds sizes: WinX 100 and WinW 700 give Right 800, and
  // the write below turns the edges back into a size.
  lay.Right = w.WinX + w.WinW;
  lay.Bottom = w.WinY + w.WinH;
  lay.SplitterPos = w.SplitterPos;
  lay.TabIndex = w.TabPos;
  for (int list = 0; list < kMainWinListCount; ++list) {
    const ListFields f = Fields(w, list);
    for (int i = 0; i < kMainWinListColumns[list]; ++i) {
      lay.Lists[list].Width[i] = f.width[i];
      lay.Lists[list].Order[i] = f.order[i];
    }
  }
  // From here on the placement, tab and column values are taken from lay, so whatever the hook
  // changes is what gets written.
  if (SettingsEnv.ReadMainWindow) SettingsEnv.ReadMainWindow(lay);

  // Cuts the program folder off the front, so "C:\App\Data\" is stored as "Data\" and still
  // resolves after the program folder has moved. The comparison is exact, including case; a path
  // elsewhere is stored whole.
  auto relative = [&](const std::string& p) {
    return !prog.empty() && p.compare(0, prog.size(), prog) == 0 ? p.substr(prog.size()) : p;
  };
  const std::string dir = relative(w.TorrentDirPath), file = relative(w.TorrentFilePath),
                    save = relative(w.TorrentSavePath);

  PrefWriter out;
  out.SelectGroup("");
  out.WriteString("TorrentDirPath", dir);
  out.WriteString("TorrentFilePath", file);
  out.WriteString("TorrentSavePath", save);
  out.WriteLong("IP_Filter", Settings.IP_Filter);
  out.WriteLong("FindTorrent", *t.find_torrent);
  out.WriteLong("UsbPlug_NumTorrent", t.usb_num_torrent->load());
  out.SelectGroup("MainWin");
  out.WriteLong("State", lay.Flags);
  out.WriteLong("MainWinVisible", w.MainWinVisible);
  out.WriteLong("WinX", lay.Left);
  out.WriteLong("WinY", lay.Top);
  // Widened before the subtraction, so edges far apart cannot overflow 32 bits.
  out.WriteLong("WinW", static_cast<int64_t>(lay.Right) - lay.Left);
  out.WriteLong("WinH", static_cast<int64_t>(lay.Bottom) - lay.Top);
  out.WriteLong("SplitterPos", lay.SplitterPos);
  out.WriteLong("TabPos", lay.TabIndex);
  out.WriteLong("Speed_CoboBox", w.Speed_CoboBox);
  out.WriteLong("DomainsName", w.DomainsName);
  for (int list = 0; list < kMainWinListCount; ++list) {
    out.SelectGroup(kListGroups[list]);
    for (int n = 1; n <= kMainWinListColumns[list]; ++n)
      out.WriteLong("Column" + std::to_string(n), lay.Lists[list].Width[n - 1]);
    for (int n = 1; n <= kMainWinListColumns[list]; ++n)
      out.WriteLong("Orderrary" + std::to_string(n), lay.Lists[list].Order[n - 1]);
  }

  if (!out.Save(MainWinPath())) {
    plat::Ui_MessageBox(kTitle, "Ошибка при сохранении настроек программы!", plat::MB_IconWarning);
    return 0;
  }
  // Done only after a successful write; on failure the state keeps its old values. Afterwards the
  // paths in memory are the shortened ones, so code running after a save must not expect full
  // paths under the program folder.
  w.TorrentDirPath = dir;
  w.TorrentFilePath = file;
  w.TorrentSavePath = save;
  for (int list = 0; list < kMainWinListCount; ++list) {
    const ListFields f = Fields(w, list);
    // Of the layout read from the window, only the column order is copied back to the state;
    // position, size and widths go to the file alone.
    for (int i = 0; i < kMainWinListColumns[list]; ++i) f.order[i] = lay.Lists[list].Order[i];
  }
  return 1;
}

namespace {

// Tests plain ASCII ranges, independent of the locale, so the bytes of non-ASCII letters are
// refused.
bool IsAlnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

bool IsValidLabel(std::string_view label) {
  // The empty test must stay first, because front and back need at least one character.
  if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') return false;
  for (char c : label)
    if (!IsAlnum(c) && c != '-') return false;
  return true;
}

bool IsValidPort(std::string_view digits) {
  // Five digits at most keep v below 100000, so the sum cannot overflow. Leading zeros pass:
  // "00080" is port 80.
  if (digits.empty() || digits.size() > 5) return false;
  int32_t v = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + (c - '0');
  }
  return v >= 1 && v <= 65535;
}

}  // namespace

bool Settings_IsValidHost(std::string_view host) {
  std::string_view name = host;
  // Splits at the first colon, so a second one falls into the port part and fails the digit test:
  // "a:80:90" is refused, as is "a:" with its empty port.
  if (const size_t colon = host.find(':'); colon != std::string_view::npos) {
    if (!IsValidPort(host.substr(colon + 1))) return false;
    name = host.substr(0, colon);
  }
  if (name.empty() || name.size() > 253) return false;
  size_t start = 0;
  // Each round checks one label up to the next dot. Two dots in a row, or one at the end as in
  // "a.b.", produce an empty label and are refused.
  for (;;) {
    const size_t dot = name.find('.', start);
    if (!IsValidLabel(name.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start)))
      return false;
    if (dot == std::string_view::npos) return true;
    start = dot + 1;
  }
}

std::string Settings_CheckedHost(const std::string& value, const char* def) {
  // Settings_IsValidHost refuses an empty name, so the empty case is let through separately;
  // otherwise a service switched off would return with its default at the next load.
  return value.empty() || Settings_IsValidHost(value) ? value : std::string(def);
}

}  // namespace vk
