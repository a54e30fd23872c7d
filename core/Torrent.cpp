// The torrent list: adding a torrent, the stored .torrent copies, active
// time, piece bits, the state commands and the queue.
#include "core/Torrent.h"

#include <algorithm>

#include "core/TorrentFiles.h"
#include "platform/file.h"
#include "platform/msgbox.h"
#include "platform/time.h"
#include "transfer/PieceFile.h"

namespace vk {

// Adds torrents to the shared list, maintains their piece bits, stored .torrent copies and active
// seconds, and decides which of them may work. Torrent_Add builds a record from the metainfo and
// the disk, lists it in the adding state, checks the data on a local map and then sets the first
// state. Starting a torrent there, and a command in Torrent_ChangeSelectedState, is followed by a
// queue pass that sets or clears kFlagQueued in list order. TorrentListMutex guards the list and
// its cursor, and the queue passes and the list's own methods expect it to be held already.
// Window, tracker and settings work goes through optional hooks in TorrentEnv.
TorrentEnvRec TorrentEnv;
TorrentList Torrents;
std::list<ProgressRec> ProgressList;
Mutex TorrentListMutex;
Mutex ProgressListMutex;
Mutex TorrentGadgetMutex;

namespace {

// Without the hook a default record is returned, so callers read the limits without a null test.
TorrentSettingsRec ReadSettings() { return TorrentEnv.ReadSettings ? TorrentEnv.ReadSettings() : TorrentSettingsRec{}; }
// -1 stands for no selection; SelectRow refuses negative rows and returns null for it.
int32_t SelectedRow() { return TorrentEnv.SelectedTorrentRow ? TorrentEnv.SelectedTorrentRow() : -1; }
int32_t LocalNow() { return TorrentEnv.LocalNow ? TorrentEnv.LocalNow() : plat::Time_LocalNow(); }

// Torrent_Add calls this once the first state is set, so the default branch serves a torrent added
// without starting.
int IconForState(uint8_t state) {
  switch (state) {
    case kStateDownloading: return kIconDownloading;
    case kStateSeeding: return kIconSeeding;
    default: return kIconStopped;
  }
}

}  // namespace

// --- the list and its cursor ------------------------------------------------

TorrentRec* TorrentList::Find(const std::string& key, int64_t* row) {
  // Both sides are lowered, so a key in either letter case matches. The walk is linear, and row is
  // written only on a match; a caller must preset it if it reads it after a miss.
  std::string k = Text_Lower(key);
  int64_t n = 0;
  for (auto it = Items.begin(); it != Items.end(); ++it, ++n) {
    if (Text_Lower(it->Meta.InfoHashHex) == k) {
      Cursor = it;
      if (row) *row = n;
      return &*it;
    }
  }
  return nullptr;
}

// The bounds test comes first because advancing a list iterator past the end is undefined. The
// cost grows with n, since a list has no direct indexing.
TorrentRec* TorrentList::SelectRow(int64_t n) {
  if (n < 0 || n >= static_cast<int64_t>(Items.size())) return nullptr;
  auto it = Items.begin();
  std::advance(it, n);
  Cursor = it;
  return &*it;
}

bool TorrentList::Remove(const std::string& key) {
  std::string k = Text_Lower(key);
  for (auto it = Items.begin(); it != Items.end(); ++it) {
    if (Text_Lower(it->Meta.InfoHashHex) != k) continue;
    // Erasing a list node invalidates only iterators to that node, so the cursor has to leave it
    // beforehand; a cursor on another record stays valid.
    if (Cursor == it) Cursor = Items.end();
    Items.erase(it);
    return true;
  }
  return false;
}

// --- piece bits ----------------------------------------------------------------

uint8_t Torrent_GetPieceBit(const std::vector<uint8_t>& bits, int64_t n) {
  int64_t b = static_cast<int64_t>(bits.size());
  // The last byte of the array is a spare and is never addressed. With 3 bytes b - 2 is 1, so
  // pieces 0 to 15 are accepted and 16 reads as 0. An empty array gives -2 and refuses every
  // piece.
  if (n < 0 || n / 8 > b - 2) return 0;
  return (bits[n / 8] >> (n % 8)) & 1;
}

// Same bounds and bit order as Torrent_GetPieceBit: piece 10 is bit 2 of byte 1, mask 4. The
// result tells whether the piece was in range, not what the bit was before.
uint8_t Torrent_SetPieceBit(std::vector<uint8_t>& bits, int64_t n, uint8_t value) {
  int64_t b = static_cast<int64_t>(bits.size());
  if (n < 0 || n / 8 > b - 2) return 0;
  uint8_t mask = static_cast<uint8_t>(1u << (n % 8));
  if (value) bits[n / 8] |= mask;
  else bits[n / 8] &= static_cast<uint8_t>(~mask);
  return 1;
}

// --- stored copies ---------------------------------------------------------------

int Torrent_WriteMemoryToFile(const std::string& path, const uint8_t* data, int32_t length) {
  // An empty or null block is refused before the open, so an existing file at path is not
  // truncated for nothing.
  if (!data || length <= 0) return 0;
  plat::File f;
  if (!f.open(path, plat::OpenMode::Write)) return 0;
  // A short write would leave a copy that no longer loads.
  return f.write(data, length) ? 1 : 0;
}

std::string Torrent_StoreTorrentCopy(const std::string& name, const std::string& key, const uint8_t* raw,
                                     int32_t raw_length) {
  const std::string& sys = TorrentEnv.SysFilesFolder;
  // With no folder configured the name would be taken relative to the current directory, so
  // nothing is stored.
  if (sys.empty()) return "";
  std::string base = TorrentFiles_SafeName(name);
  std::string file_name = base + ".torrent";
  // A size of 0 or more means that a file already has the plain name. For "film" the search then
  // tries film_0.torrent, film_1.torrent and so on, and takes the first that is neither a file nor
  // a folder.
  if (plat::File_GetSize(sys + file_name) >= 0) {
    file_name.clear();
    for (int n = 0; n <= 10000; ++n) {
      std::string candidate = base + "_" + std::to_string(n) + ".torrent";
      if (plat::File_GetSize(sys + candidate) < 0 && !plat::Path_IsDir(sys + candidate)) {
        file_name = candidate;
        break;
      }
    }
    // All 10001 numbered names are taken; giving up keeps an existing copy from being replaced.
    if (file_name.empty()) return "";
  }
  // Written beside the final name first, so a failed write leaves no
  // half copy under it.
  std::string temp = sys + "~" + TorrentFiles_SafeName(Text_Lower(key)) + ".tmp";
  // Torrent_WriteMemoryToFile also refuses a null or empty block, so a caller without raw bytes
  // gets "" here. The delete clears away whatever a failed write left.
  if (Torrent_WriteMemoryToFile(temp, raw, raw_length) != 1) {
    plat::File_Delete(temp);
    return "";
  }
  if (!plat::File_Replace(temp, sys + file_name)) {
    plat::File_Delete(temp);
    return "";
  }
  return file_name;
}

int Torrent_DeleteStoredCopy(const std::string& file_name) {
  const std::string& sys = TorrentEnv.SysFilesFolder;
  // The name is appended to the folder as it stands, so it has to be a single safe file name or
  // the delete could reach outside that folder.
  if (sys.empty() || file_name.empty() || !Torrent_IsValidFileName(file_name)) return 0;
  std::string path = sys + file_name;
  if (plat::File_GetSize(path) < 0) return 0;  // missing, or not a regular file
  return plat::File_Delete(path) ? 1 : 0;
}

// --- adding a torrent ----------------------------------------------------------------

int Torrent_Add(const std::string& save_path, const std::string& label, uint8_t skip_check, uint8_t start,
                int64_t wanted_bytes, const TorrentMetaRec& meta, const std::string& title, const uint8_t* raw,
                int32_t raw_length, uint8_t& lock_failed) {
  // The file table and bits are built and checked in this local map, without the list lock, and
  // assigned to the record at two points: when it is listed and after the check. Waiting on the
  // disk therefore does not block other users of the list.
  PieceMapRec map;  // its PieceFileEntries are the local entry list
  lock_failed = 0;
  const std::string key = Text_Lower(meta.InfoHashHex);
  {
    std::lock_guard<Mutex> lock(TorrentListMutex);
    // A torrent already listed is refused with 0 while lock_failed stays 0, which lets the caller
    // tell it from a lock timeout.
    for (const TorrentRec& t : Torrents.Items)
      if (Text_Lower(t.Meta.InfoHashHex) == key) return 0;
  }

  std::string folder, name, override_name;
  PieceFileRec piece_file;
  // For a multi-file torrent save_path is the folder itself, and the piece-state file lies
  // directly in it. Records already in that file are loaded first because the resume and the check
  // both take them as input.
  if (meta.MultiFile == 1) {
    folder = save_path;
    if (!folder.empty() && folder.back() != '\\') folder += '\\';
    name = meta.Name;
    piece_file.Path = folder + TorrentFiles_SafeName(meta.Name) + kPieceFileSuffix;
    piece_file.InfoHash = meta.InfoHash;
    if (plat::File_GetSize(piece_file.Path) > 0) PieceFile_ListRecords(piece_file, map.PieceFileEntries);
  } else {
    // For a single file save_path names the file: "D:\Load\film.avi" gives the folder "D:\Load\"
    // and the name "film.avi", which also overrides the metainfo name in the file table. A path
    // ending in "\" leaves no file part, so the first path component from the metainfo is used.
    size_t cut = save_path.find_last_of('\\');
    folder = cut == std::string::npos ? "" : save_path.substr(0, cut + 1);
    std::string file_part = cut == std::string::npos ? save_path : save_path.substr(cut + 1);
    if (Torrent_IsValidFileName(file_part)) {
      name = file_part;
      override_name = file_part;
    } else if (!meta.Files.empty() && !meta.Files.front().Path.empty()) {
      name = meta.Files.front().Path.front();
    }
  }
  if (!folder.empty() && folder.back() != '\\') folder += '\\';
  if (name.empty()) name = kNewTorrentName;

  const PieceGeometry geo = meta.Geometry();
  const int64_t piece_count = geo.PieceCount();
  // The record holds its piece counts as int32_t, so a larger count would be cut by the casts
  // below.
  if (piece_count > INT32_MAX) return 0;
  // Rounded up to whole bytes plus the spare byte that the piece-bit functions demand: 10 pieces
  // give 17 / 8 + 1 = 3 bytes. Without the spare, pieces 8 and 9 would be refused.
  map.HaveBits.assign(static_cast<size_t>((piece_count + 7) / 8 + 1), 0);

  // The table has to exist before the resume, which works on the same map and reports in present
  // how many bytes were found. Failure of either leaves nothing listed.
  if (!Torrent_BuildFileTable(folder, map, meta, override_name)) return 0;
  int64_t present = 0;
  if (!Torrent_ResumeFromFiles(folder, map, meta, present, map.PieceFileEntries)) return 0;

  int64_t pieces_have = Torrent_CountPiecesHave(map.HaveBits, piece_count);
  int64_t wanted_pieces = Torrent_CountWantedPieces(map.Files);
  int64_t wanted_have = Torrent_CountWantedPiecesHave(map);
  const int32_t added = LocalNow();

  {
    std::lock_guard<Mutex> lock(TorrentListMutex);
    TorrentRec& t = Torrents.Items.emplace_back();
    // Torrent_ChangeSelectedState skips records in this state, so a user command cannot start or
    // stop the torrent while it is still being checked.
    t.State = kStateAdding;
    t.Meta = meta;
    t.FilesInfo.Map = map;
    t.PieceFile = piece_file;
    // Sized like HaveBits, so that a piece number valid in one array is valid in the other.
    t.Swarm.AvailBits.assign(map.HaveBits.size(), 0);
    t.FilesInfo.PieceCount = static_cast<int32_t>(piece_count);
    t.FilesInfo.PiecesHave = static_cast<int32_t>(pieces_have);
    t.FilesInfo.WantedPieces = static_cast<int32_t>(wanted_pieces);
    t.FilesInfo.WantedPiecesHave = static_cast<int32_t>(wanted_have);
    t.FilesInfo.SavePath = folder;
    t.AddedDate = added;
    t.FilesInfo.HaveBytes = present;
    t.Name = name;
    t.Label = label;
    t.ActiveSeconds = 0;
    t.Stats.DownLimit = -1;
    t.Stats.UpLimit = -1;
    t.Stats.Eta = -1;
    t.FilesInfo.WantedBytes = wanted_bytes;
    t.Deleting = 0;
    t.Flags = 0;
    if (TorrentEnv.Torrent_SyncTrackerList) TorrentEnv.Torrent_SyncTrackerList(t);
  }

  // The list lock is released before this one is requested. On a timeout the new record is taken
  // out again, so that no torrent stays listed without its progress entry.
  if (!Sync_TryLockMutexTimeout(ProgressListMutex, 800)) {
    lock_failed = 1;
    std::lock_guard<Mutex> lock(TorrentListMutex);
    Torrents.Remove(key);
    return 0;
  }
  ProgressList.push_back(ProgressRec{key, 0, 0});
  ProgressListMutex.unlock();

  {
    bool had = Sync_TryLockMutexTimeout(TorrentGadgetMutex, 800) == 1;
    TorrentRowTexts texts{name, kRowTextAdding, Format_Size(meta.TotalLength, 2),
                          Date_Format("%dd.%mm.%yyyy  %hh:%ii", added)};
    int64_t row = TorrentEnv.Window_AddTorrentRow ? TorrentEnv.Window_AddTorrentRow(texts) : -1;
    if (TorrentEnv.OutGui_SetTorrentRowIcon) TorrentEnv.OutGui_SetTorrentRowIcon(kTorrentListControl, row, kIconAdding);
    if (had) TorrentGadgetMutex.unlock();
  }

  // The check works on the local map with the list unlocked, and takes the last piece index, hence
  // piece_count - 1.
  if (!skip_check) {
    Torrent_CheckPieces(folder, piece_count - 1, wanted_pieces, map, meta, present, map.PieceFileEntries, piece_file);
    Torrent_VerifyFileSizes(map, meta.PieceLength, name, map.PieceFileEntries);
    // The checked map always goes back: equal byte counts do not mean equal bits.
    std::lock_guard<Mutex> lock(TorrentListMutex);
    // Find moves the shared cursor, so its old position is put back afterwards. A record that has
    // gone in the meantime is simply not found, and the results are dropped.
    auto saved = Torrents.Cursor;
    if (TorrentRec* t = Torrents.Find(key)) {
      t->FilesInfo.HaveBytes = present;
      // The "left" of the first announce was worked out from the fast
      // resume when the record was listed; the check has the last word, and
      // the announce may go out before the network side's first step.
      t->Swarm.AnnounceLeft = t->Meta.TotalLength - present;
      t->FilesInfo.Map = map;
      t->FilesInfo.PiecesHave = static_cast<int32_t>(Torrent_CountPiecesHave(t->FilesInfo.Map.HaveBits, piece_count));
      // Recounted because the table and bits were replaced; the two locals also feed the progress
      // report below, which otherwise shows the resume counts.
      wanted_pieces = Torrent_CountWantedPieces(t->FilesInfo.Map.Files);
      wanted_have = Torrent_CountWantedPiecesHave(t->FilesInfo.Map);
      t->FilesInfo.WantedPieces = static_cast<int32_t>(wanted_pieces);
      t->FilesInfo.WantedPiecesHave = static_cast<int32_t>(wanted_have);
    }
    Torrents.Cursor = saved;
  }

  {
    uint16_t last = 0;
    int32_t next = 0;
    Torrent_ReportJobProgress(key, last, next, wanted_pieces, wanted_have);
  }

  // A failed copy only brings a warning: the torrent stays listed and its TorrentFileName is left
  // as it was.
  std::string copy_name = Torrent_StoreTorrentCopy(name, key, raw, raw_length);
  if (copy_name.empty()) plat::Ui_MessageBox(title, "Ошибка копирования торрент-файла!", plat::MB_IconWarning);

  bool found = false;
  int64_t row = -1;
  uint8_t state = 0;
  {
    std::lock_guard<Mutex> lock(TorrentListMutex);
    if (TorrentRec* t = Torrents.Find(key, &row)) {
      found = true;
      if (!copy_name.empty()) t->FilesInfo.TorrentFileName = copy_name;
      if (start) {
        // Decided on bytes: 700 present of 1000 wanted starts downloading, while 1000 of 1000, or
        // nothing wanted, starts seeding. The queue pass follows under the same lock, because it
        // takes none itself.
        t->State = t->FilesInfo.HaveBytes < t->FilesInfo.WantedBytes ? kStateDownloading : kStateSeeding;
        Torrent_ApplyQueue();
      } else {
        t->State = kStateStopped;
      }
      state = t->State;
    }
  }

  // Row and state were copied under the list lock, so the two mutexes are not held together here.
  // A timeout sets lock_failed although the function still returns 1: the torrent is listed and
  // only its row was not redrawn.
  if (found) {
    if (Sync_TryLockMutexTimeout(TorrentGadgetMutex, 400)) {
      if (TorrentEnv.OutGui_SetTorrentRowIcon)
        TorrentEnv.OutGui_SetTorrentRowIcon(kTorrentListControl, row, IconForState(state));
      if (TorrentEnv.OutGui_RefreshTorrentRow) TorrentEnv.OutGui_RefreshTorrentRow(key, row, 0);
      TorrentGadgetMutex.unlock();
    } else {
      lock_failed = 1;
    }
  }

  if (TorrentEnv.TorrentInfo_Save) TorrentEnv.TorrentInfo_Save();

  if (Sync_TryLockMutexTimeout(TorrentListMutex, 400)) {
    int32_t sel = SelectedRow();
    auto saved = Torrents.Cursor;
    TorrentRec* t = Torrents.SelectRow(sel);
    // The state is copied before the unlock; afterwards t is only compared with null and not
    // dereferenced.
    uint8_t sel_state = t ? t->State : 0;
    Torrents.Cursor = saved;
    TorrentListMutex.unlock();
    if (t && TorrentEnv.Window_UpdateToolbarButtons) TorrentEnv.Window_UpdateToolbarButtons(sel, sel_state);
  }
  return 1;
}

// --- active time -------------------------------------------------------------------

void Torrent_AddActiveSeconds(int64_t elapsed) {
  // Seconds that could not be booked because the list was busy wait here for the next call that
  // gets the lock. After a missed call with 1, a call with 1 adds 2 to each working torrent.
  static int64_t carry = 0;  // the GUI service thread's alone
  if (!Sync_TryLockMutexTimeout(TorrentListMutex, 100)) {
    carry += elapsed;
    return;
  }
  int8_t pause_all = TorrentEnv.PauseAll ? TorrentEnv.PauseAll() : 0;
  if (!Torrents.Items.empty() && pause_all != 1) {
    for (TorrentRec& t : Torrents.Items) {
      if ((t.State == kStateDownloading || t.State == kStateSeeding) && Torrent_IsActive(t.Flags))
        t.ActiveSeconds = static_cast<int32_t>(static_cast<int64_t>(t.ActiveSeconds) + elapsed + carry);
    }
  }
  // Cleared even when everything is paused or the list is empty, so that time is not credited to
  // torrents later.
  carry = 0;
  TorrentListMutex.unlock();
}

// --- states and the queue --------------------------------------------------------------

void Torrent_ApplyQueue() {
  // List order is priority order. Records held back are counted too, so once either limit is
  // passed each later record is flagged as well. With MaxLoad 1 the second downloading torrent is
  // queued, and so is a seeding one behind it.
  const TorrentSettingsRec s = ReadSettings();
  auto saved = Torrents.Cursor;
  uint16_t active = 0, downloading = 0;
  for (TorrentRec& t : Torrents.Items) {
    if (t.State < kStateDownloading || t.State > kStatePaused) continue;
    if (t.State == kStateDownloading) ++downloading;
    ++active;
    if (downloading <= s.MaxLoad && active <= s.MaxActiveTorrent) t.Flags &= static_cast<uint8_t>(~kFlagQueued);
    else t.Flags |= kFlagQueued;
  }
  Torrents.Cursor = saved;
}

void Torrent_ApplyQueueCollectChanges(std::list<QueueChangeRec>& changes) {
  changes.clear();
  const TorrentSettingsRec s = ReadSettings();
  auto saved = Torrents.Cursor;
  uint16_t admitted = 0, downloading = 0;
  for (TorrentRec& t : Torrents.Items) {
    if (t.State < kStateDownloading || t.State > kStatePaused) continue;
    if (t.State == kStateDownloading) ++downloading;
    uint8_t flags = t.Flags;
    // Only admitted records use up MaxActiveTorrent here, and seeding ones are exempt from
    // MaxLoad. With MaxLoad 1 and MaxActiveTorrent 2, the order downloading, downloading, seeding
    // admits the first and the third.
    if ((downloading <= s.MaxLoad || t.State == kStateSeeding) && admitted < s.MaxActiveTorrent) {
      ++admitted;
      flags &= static_cast<uint8_t>(~kFlagQueued);
    } else {
      flags |= kFlagQueued;
    }
    // Compared with the old flags before they are overwritten, so a record that keeps its place is
    // not reported. The event follows Torrent_IsActive, which makes it 1 for a forced torrent even
    // when it was just queued.
    if ((flags & kFlagQueued) != (t.Flags & kFlagQueued))
      changes.push_back(QueueChangeRec{t.Meta.InfoHashHex, Torrent_IsActive(flags) ? 1 : 2});
    t.Flags = flags;
  }
  Torrents.Cursor = saved;
}

namespace {

// Counted by the queue and not held back by it.
bool Working(const TorrentRec& t) {
  // The state range matches the one the queue passes count; a forced torrent passes even while
  // flagged as queued.
  return t.State >= kStateDownloading && t.State <= kStatePaused && Torrent_IsActive(t.Flags) == 1;
}

}  // namespace

void Torrent_ChangeSelectedState(uint8_t command, uint8_t force) {
  if (command != kCommandStart && command != kCommandPause && command != kCommandStop) return;
  bool done = false;
  std::vector<std::pair<std::string, uint8_t>> announces;
  std::vector<int64_t> rows;
  // The rows are read and this mutex released before the list lock is requested, so neither is
  // waited for while the other is held. An empty selection counts as done and raises no warning.
  if (Sync_TryLockMutexTimeout(TorrentGadgetMutex, 800)) {
    if (TorrentEnv.Window_GetSelectedTorrentRows) TorrentEnv.Window_GetSelectedTorrentRows(rows);
    TorrentGadgetMutex.unlock();
    if (rows.empty()) {
      done = true;
    } else if (Sync_TryLockMutexTimeout(TorrentListMutex, 800)) {
      // Who works before the queue pass, and which torrents the command
      // itself handles: the others the pass lets in or holds back are told
      // to their trackers too.
      std::vector<uint8_t> working_before;
      working_before.reserve(Torrents.Items.size());
      for (const TorrentRec& t : Torrents.Items) working_before.push_back(Working(t) ? 1 : 0);
      // Addresses of list elements stay valid while nothing is erased, and the lock is held
      // throughout, so the records can be recognised by pointer later.
      std::vector<const TorrentRec*> handled;
      for (int64_t r : rows) {
        TorrentRec* t = Torrents.SelectRow(r);
        if (!t || t->State == kStateAdding) continue;
        handled.push_back(t);
        switch (command) {
          case kCommandStart:
            // Decided on wanted pieces, so a torrent whose skipped files are incomplete can still
            // go to seeding.
            t->State = t->FilesInfo.WantedPiecesHave < t->FilesInfo.WantedPieces ? kStateDownloading : kStateSeeding;
            if (force == 1) t->Flags |= kFlagForced;
            else t->Flags &= static_cast<uint8_t>(~kFlagForced);
            announces.emplace_back(t->Meta.InfoHashHex, 1);
            break;
          case kCommandPause:
            // Pausing queues no announce of its own, and since the record is among the handled
            // ones the comparison below adds none either.
            if (t->State == kStateDownloading || t->State == kStateSeeding) t->State = kStatePaused;
            break;
          case kCommandStop:
            t->State = kStateStopped;
            t->Flags &= static_cast<uint8_t>(~kFlagForced);
            announces.emplace_back(t->Meta.InfoHashHex, 2);
            break;
        }
      }
      Torrent_ApplyQueue();
      size_t k = 0;
      for (const TorrentRec& t : Torrents.Items) {
        const bool now = Working(t);
        // The earlier flags are matched by position, which works because the list keeps its order
        // under the lock. Handled torrents are left out, or a started one could be announced
        // twice.
        if (k < working_before.size() && now != (working_before[k] == 1) &&
            std::find(handled.begin(), handled.end(), &t) == handled.end())
          announces.emplace_back(t.Meta.InfoHashHex, now ? 1 : 2);
        ++k;
      }
      // SelectRow left the cursor on the last valid selected row, so the toolbar gets that
      // torrent's new state.
      TorrentRec* cur = Torrents.Current();
      uint8_t state = cur ? cur->State : 0;
      TorrentListMutex.unlock();
      if (TorrentEnv.Window_UpdateToolbarButtons) TorrentEnv.Window_UpdateToolbarButtons(SelectedRow(), state);
      done = true;
    }
  }
  // Sent after the list lock is released, so the tracker hook does not run under it.
  if (TorrentEnv.Tracker_QueueStartStopAnnounce)
    for (const auto& [k, event] : announces) TorrentEnv.Tracker_QueueStartStopAnnounce(k, event);
  if (!done && ReadSettings().BalloonTray)
    if (TorrentEnv.Tray_ShowBalloon)
      TorrentEnv.Tray_ShowBalloon("Изменение статуса торрента.",
                                  "Сброс по таймауту при захвате мьютекса.\nПовторите операцию.", 20000,
                                  kBalloonWarning);
}

}  // namespace vk
