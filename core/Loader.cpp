// Start-up: the torrent rows, the start-up loader that rebuilds every stored
// torrent from its .torrent copy, and the start of the worker threads.
#include <mutex>
#include <span>
#include <vector>

#include "core/Constant.h"
#include "core/Core.h"
#include "core/Neighbours.h"
#include "core/Res.h"
#include "core/Settings.h"
#include "core/Torrent.h"
#include "core/TorrentFiles.h"
#include "core/TorrentInfo.h"
#include "platform/file.h"
#include "platform/msgbox.h"
#include "transfer/PieceFile.h"

namespace vk {

namespace {

// Gets the saved torrents from bare list entries to records the network side can use. The main
// thread enters at Torrent_StartCore, which draws the rows from a snapshot and hands over to the
// loader thread. Torrent_LoadAllThread then passes each stored copy through Torrent_RebuildStored,
// applies the queue, and only afterwards has the network thread started, so that thread never
// meets a half-rebuilt record. Torrent records are read and changed under TorrentListMutex, while
// slow file reads and message boxes stay outside it.
int IconOfState(uint8_t state) {
  switch (state) {
    case kStateDownloading: return kIconDownloading;
    case kStateSeeding: return kIconSeeding;
    case kStatePaused: return kIconPaused;
    case kStateStopped: return kIconStopped;
    case kStateError: return kIconError;
    default: return -1;
  }
}

// A state without an icon arrives here as -1 and leaves the row's image unchanged.
void SetRowIcon(int64_t row, int icon) {
  if (icon >= 0 && TorrentEnv.OutGui_SetTorrentRowIcon) TorrentEnv.OutGui_SetTorrentRowIcon(kTorrentListControl, row, icon);
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The 20 bytes of a 40-digit info-hash text; false for any other text.
bool InfoHashFromHex(const std::string& hex, std::array<uint8_t, 20>& out) {
  // The fixed length makes 2 * i + 1 a valid index up to 39. On a false return from a later digit,
  // out may already be partly written, so callers must not use it.
  if (hex.size() != 40) return false;
  for (size_t i = 0; i < 20; ++i) {
    int hi = HexDigit(hex[2 * i]), lo = HexDigit(hex[2 * i + 1]);
    if (hi < 0 || lo < 0) return false;
    // The first digit is the high half: "3f" gives 3 << 4 | 15 = 63.
    out[i] = static_cast<uint8_t>(hi << 4 | lo);
  }
  return true;
}

// A single byte 255 means priority 1 for every file. Otherwise byte i belongs to file i and its
// low two bits count, so 7 becomes priority 3. Files past the end of a short list keep the
// priority they already have.
void ApplySavedPriorities(TorrentRec& t) {
  std::vector<uint8_t>& saved = t.SavedPriorities;
  std::vector<FileRec>& files = t.FilesInfo.Map.Files;
  const size_t real = Piece_FileCount(files);
  if (saved.size() == 1 && saved[0] == 255) {
    for (size_t i = 0; i < real; ++i) files[i].Priority = 1;
  } else {
    for (size_t i = 0; i < real && i < saved.size(); ++i) files[i].Priority = saved[i] & 3;
  }
  // The values now live in the file table, so at most one byte of the saved list is kept.
  if (saved.size() > 1) saved.resize(1);
}

// The rebuild of one listed torrent from its new metainfo. The caller holds
// TorrentListMutex. false when it cannot be rebuilt; nothing that the
// network side relies on has been half-changed then.
bool RebuildTorrent(TorrentRec& t, int64_t row, TorrentMetaRec& meta) {
  // A copy of another torrent must not take this one's place.
  std::array<uint8_t, 20> hash{};
  // The hash texts are compared in lower case, so a saved key with capital digits still matches
  // the new metainfo.
  if (!InfoHashFromHex(t.Meta.InfoHashHex, hash) || Text_Lower(meta.InfoHashHex) != Text_Lower(t.Meta.InfoHashHex))
    return false;
  FilesInfoRec& fi = t.FilesInfo;
  // The table is built in a copy, so a failure here leaves the torrent's own map as it was.
  PieceMapRec map = fi.Map;
  if (!Torrent_BuildFileTable(fi.SavePath, map, meta, fi.SingleFileName)) return false;

  // The record from "TorrentInfo.dat" must fit the metainfo it now gets.
  TorrentRec probe;
  // The fit check can drop saved pieces, so it first runs on a throwaway record holding just these
  // four values. The real record is changed once the answer is known.
  probe.Meta.TotalLength = meta.TotalLength;
  probe.Meta.PieceLength = meta.PieceLength;
  probe.FilesInfo.PieceCount = fi.PieceCount;
  probe.FilesInfo.Map.HaveBits = fi.Map.HaveBits;
  if (!TorrentInfo_FitToMeta(probe)) return false;

  // No failure return follows this line; from here on the record itself is changed.
  fi.Map = std::move(map);
  fi.SingleFileName.clear();
  ApplySavedPriorities(t);

  // The whole Meta is replaced below, so the key text is set aside and put back. The torrent keeps
  // the exact spelling it was listed under, even if the metainfo writes the digits in another
  // case.
  const std::string key = t.Meta.InfoHashHex;
  t.Meta = std::move(meta);
  t.Meta.InfoHashHex = key;
  t.Meta.InfoHash = hash;
  TorrentInfo_FitToMeta(t);  // drops saved pieces that are no piece of this torrent

  // Only a multi-file torrent gets a piece file. Closing it and clearing State drops what an
  // earlier open left behind before its records are listed.
  if (t.Meta.MultiFile == 1) {
    t.PieceFile.Path = fi.SavePath + TorrentFiles_SafeName(t.Meta.Name) + kPieceFileSuffix;
    t.PieceFile.InfoHash = t.Meta.InfoHash;
    t.PieceFile.File.close();
    t.PieceFile.State = 0;
    if (plat::File_GetSize(t.PieceFile.Path) > 0) PieceFile_ListRecords(t.PieceFile, fi.Map.PieceFileEntries);
  }

  // Wrong file sizes put the torrent into the error state but do not fail the rebuild: its
  // counters are still worked out and the caller shows no message box.
  const bool sizes_ok = Torrent_VerifyFileSizes(fi.Map, t.Meta.PieceLength, t.Name, fi.Map.PieceFileEntries) != 0;
  if (!sizes_ok) {
    t.State = kStateError;
    SetRowIcon(row, kIconError);
    if (CoreHooks.Controls_ShowTabPage) CoreHooks.Controls_ShowTabPage(6);
  }

  fi.PiecesHave = static_cast<int32_t>(Torrent_CountPiecesHave(fi.Map.HaveBits, fi.PieceCount));
  // With no peers known yet, availability is our own share: 30 of 120 pieces gives 0.25.
  t.Swarm.AvailBits = fi.Map.HaveBits;
  t.Stats.Availability = fi.PieceCount < 1 ? 0.0f : static_cast<float>(fi.PiecesHave) / fi.PieceCount;
  // Saved counters are kept when they are in range and the files passed the size check; otherwise
  // they are counted again. WantedPieces must be settled first, because it is the upper limit for
  // WantedPiecesHave.
  if (!sizes_ok || fi.WantedPieces < 0 || fi.WantedPieces > fi.PieceCount)
    fi.WantedPieces = static_cast<int32_t>(Torrent_CountWantedPieces(fi.Map.Files));
  if (!sizes_ok || fi.WantedPiecesHave < 0 || fi.WantedPiecesHave > fi.WantedPieces)
    fi.WantedPiecesHave = static_cast<int32_t>(Torrent_CountWantedPiecesHave(fi.Map));
  // Testing for the downloading state keeps an error set above, and a user's pause or stop, from
  // turning into seeding.
  if (fi.WantedPieces == fi.WantedPiecesHave && t.State == kStateDownloading) t.State = kStateSeeding;
  return true;
}

// Holds what a row needs, so that the rows can be drawn after TorrentListMutex has been released.
struct RowSnapshot {
  std::string Key;
  std::string Name;
  uint8_t State = 0;
};

}  // namespace

// The metainfo is read before the lock is taken, then the torrent is looked up by the name of its
// copy, since rows may have moved meanwhile.
uint8_t Torrent_RebuildStored(const std::string& file_name, const std::string& name) {
  TorrentMetaRec meta;
  const bool loaded =
      !file_name.empty() && TorrentFiles_LoadTorrentFile(AppState.SysFilesFolder + file_name, meta) == 1;
  bool rebuilt = false;
  {
    std::lock_guard<Mutex> lock(TorrentListMutex);
    int64_t row = 0;
    auto it = Torrents.Items.begin();
    for (; it != Torrents.Items.end(); ++it, ++row)
      if (it->FilesInfo.TorrentFileName == file_name) break;
    if (it != Torrents.Items.end()) {
      TorrentRec& t = *it;
      rebuilt = loaded && RebuildTorrent(t, row, meta);
      if (!rebuilt) {
        // Without its metainfo it has no piece hashes: it must not run.
        t.State = kStateError;
        SetRowIcon(row, kIconError);
      }
      if (TorrentEnv.Torrent_SyncTrackerList) TorrentEnv.Torrent_SyncTrackerList(t);
      Torrents.Cursor = it;
      if (TorrentEnv.OutGui_RefreshTorrentRow) TorrentEnv.OutGui_RefreshTorrentRow("", row, 0);
    }
  }
  // Shown after the lock is released, so an open box does not block threads that need the list.
  if (!rebuilt) plat::Ui_MessageBox("", std::string(kMsgTorrentInitFailed) + "\n" + name, plat::MB_IconWarning);
  return rebuilt ? 1 : 0;
}

uint8_t Core_LoadFlagIcons(const uint8_t* pack, size_t pack_size) {
  if (!CoreHooks.Window_AddFlagImage) return 0;  // no image list to fill
  std::vector<uint8_t> block = Res_Unpack(pack, pack_size);
  bool ok = !block.empty();
  if (ok) {
    ResCursor cur{std::span<const uint8_t>(block.data(), block.size()), 0};
    for (int i = 0; i < ResFlagCount; ++i) {
      std::span<const uint8_t> image;
      ResIconImage icon;
      if (!Res_NextRecord(cur, image) || !Res_ParseIcon(image, icon)) {
        // The records follow one another in the block, so reading stops at the first bad one.
        // Slots filled before it stay valid.
        ok = false;
        break;
      }
      int32_t index = CoreHooks.Window_AddFlagImage(image.data(), image.size());
      // Flag i goes to slot 10 + i. An image that could not be added stores -1, the slot's value
      // for none, and does not count as a failed pack.
      AppState.IconSlots[kFlagSlotFirst + i].store(index);
    }
  }
  if (!ok) plat::Ui_MessageBox(kInitTitle, kMsgResourceUnpackFailed, plat::MB_IconError);
  return ok ? 1 : 0;
}

void Torrent_LoadAllThread() {
  std::vector<std::pair<std::string, std::string>> stored;  // copy name, torrent name
  {
    std::lock_guard<Mutex> lock(TorrentListMutex);
    for (const TorrentRec& t : Torrents.Items) stored.emplace_back(t.FilesInfo.TorrentFileName, t.Name);
  }
  for (const auto& [file_name, name] : stored) {
    // Asked before each torrent, so shut-down waits for one rebuild at most, not for the whole
    // list.
    if (AppState.ExitFlag.load() != 0) return;
    Torrent_RebuildStored(file_name, name);
  }
  {
    std::lock_guard<Mutex> lock(TorrentListMutex);
    // The queue runs after the last rebuild, when torrents that failed are already in the error
    // state.
    Torrent_ApplyQueue();
  }
  if (CoreHooks.OutGui_UpdateStatusBar) CoreHooks.OutGui_UpdateStatusBar();
  if (AppState.MainWin.MainWinVisible == 1 && CoreHooks.Window_ShowMainWindow) CoreHooks.Window_ShowMainWindow();
  Core_LoadFlagIcons(FlagPackData, FlagPackSize);

  // The steps above take time; a shut-down begun meanwhile must not be given a new network thread.
  if (AppState.ExitFlag.load() != 0) return;
  if (CoreHooks.StartThread && !CoreHooks.StartThread(CoreThread::Network)) {
    if (CoreHooks.App_FatalError) CoreHooks.App_FatalError("Ошибка запуска потока\nподдержки работы сети!");
    return;
  }
  if (CoreHooks.BlockPeer_LoadIpFilter) CoreHooks.BlockPeer_LoadIpFilter();
  uint8_t update = 0;
  {
    std::lock_guard<Mutex> lock(Settings.SettingsMutex);
    update = Settings.Update;
  }
  if (update && CoreHooks.Update_Check) CoreHooks.Update_Check(1);
}

void Torrent_StartCore() { Torrent_StartCore(Core_SystemClock()); }

void Torrent_StartCore(CoreClock& clock) {
  if (CoreHooks.OutGui_UpdatePieceBars) CoreHooks.OutGui_UpdatePieceBars(1, 0);

  std::vector<RowSnapshot> rows;
  {
    std::lock_guard<Mutex> lock(TorrentListMutex);
    for (TorrentRec& t : Torrents.Items) {
      t.Stats.Eta = -1;
      t.Deleting = 0;
      rows.push_back(RowSnapshot{t.Meta.InfoHashHex, t.Name, t.State});
    }
  }

  bool had = false;
  // At most 100 tries with 10 ms between them, about one second. If the mutex stays taken,
  // start-up goes on without filling the rows.
  for (int i = 0; i < 100 && !had; ++i) {
    had = TorrentGadgetMutex.try_lock();
    if (!had) clock.SleepMs(10);
  }
  if (had) {
    for (size_t j = 0; j < rows.size(); ++j) {
      const int64_t row = static_cast<int64_t>(j);
      // The list control is empty at start, so each row goes in at position j.
      if (TorrentEnv.Window_AddTorrentRow) TorrentEnv.Window_AddTorrentRow(TorrentRowTexts{});
      SetRowIcon(row, IconOfState(rows[j].State));
      if (TorrentEnv.OutGui_RefreshTorrentRow) TorrentEnv.OutGui_RefreshTorrentRow(rows[j].Key, row, 0);
    }
    TorrentGadgetMutex.unlock();
  }

  uint8_t usb = 0;
  {
    std::lock_guard<Mutex> lock(Settings.SettingsMutex);
    usb = Settings.usbPlug_On;
  }
  if (usb && CoreHooks.UsbPlug_Start) CoreHooks.UsbPlug_Start();

  auto start = [](CoreThread which) { return CoreHooks.StartThread ? CoreHooks.StartThread(which) : true; };
  // If the loader cannot be started, the GUI service thread is not started either.
  if (!start(CoreThread::Loader)) {
    if (CoreHooks.App_FatalError) CoreHooks.App_FatalError("Ошибка запуска потока, \nчтения данных из торрент файла!");
    return;
  }
  if (!start(CoreThread::GuiService)) {
    if (CoreHooks.App_FatalError) CoreHooks.App_FatalError("Ошибка запуска потока, \nобслуживания GUI!");
    return;
  }
}

}  // namespace vk
