// The tracker tiers of a torrent and the rewritten stored .torrent copy.
#include "core/TorrentTrackers.h"

#include <new>

#include "core/Bencoding.h"
#include "core/Neighbours.h"
#include "core/Torrent.h"
#include "core/TorrentInfo.h"

namespace vk {

namespace {

// An empty value drops the key as well, so optional texts such as comment or publisher leave no
// trace in the file.
void AppendKeyString(std::string& out, const char* key, const std::string& value) {
  if (value.empty()) return;
  Bencode_AppendString(out, key);
  Bencode_AppendString(out, value);
}

// Unlike the string form, zero is written too: a creation date of 0 still gets its key.
void AppendKeyInt(std::string& out, const char* key, int64_t value) {
  Bencode_AppendString(out, key);
  Bencode_AppendInt(out, value);
}

// An empty list still comes out as "le", which keeps the enclosing structure balanced.
void AppendStringList(std::string& out, const std::list<std::string>& items) {
  out += 'l';
  for (const auto& s : items) Bencode_AppendString(out, s);
  out += 'e';
}

// The stored copy of a listed torrent; only a plain name directly in SysFiles.
bool StoredCopyPath(const std::string& file_name, std::string& path) {
  const std::string& sys = TorrentEnv.SysFilesFolder;
  if (sys.empty() || !Torrent_IsValidFileName(file_name)) return false;
  path = sys + file_name;
  return true;
}

// With no usable path nothing is written, and the result of the save is dropped: a tracker change
// stays in memory even when the file was not replaced.
void WriteStoredCopy(const std::string& file_name, const TorrentMetaRec& meta) {
  std::string path;
  if (StoredCopyPath(file_name, path)) TorrentFiles_SaveTorrentFile(path, meta);
}

bool Tracked(const std::list<TierRec>& tiers, const std::string& url) {
  for (const TierRec& t : tiers)
    for (const auto& u : t.Urls)
      if (u == url) return true;
  return false;
}

}  // namespace

// --- writing a .torrent file ------------------------------------------------

std::string TorrentFiles_BuildTorrentFile(const TorrentMetaRec& meta) {
  // Bencoded dictionaries need their keys in byte order, so the order of the statements below is
  // the order in the file. A new key has to go in at its sorted place, both here and inside info.
  std::string out = "d";
  AppendKeyString(out, "announce", meta.Announce);
  if (!meta.AnnounceList.empty()) {
    const auto& first = meta.AnnounceList.front().Urls;
    // Without a main announce URL the first URL of the first tier is used: tiers {A, B}, {C} give
    // announce A. The call above wrote nothing in that case, so the key appears once.
    if (meta.Announce.empty() && !first.empty()) AppendKeyString(out, "announce", first.front());
    Bencode_AppendString(out, "announce-list");
    out += 'l';
    for (const TierUrlsRec& tier : meta.AnnounceList) AppendStringList(out, tier.Urls);
    out += 'e';
  }
  AppendKeyString(out, "comment", meta.Comment);
  AppendKeyString(out, "created by", meta.CreatedBy);
  AppendKeyInt(out, "creation date", meta.CreationDate);
  AppendKeyString(out, "encoding", "UTF-8");

  // A torrent is identified by the hash of the bytes from this dictionary's "d" to its closing
  // "e", so adding, dropping or reordering a key in here gives the output another info hash.
  Bencode_AppendString(out, "info");
  out += 'd';
  // A "files" list marks a multi-file torrent, a "length" directly in info a single-file one, and
  // the two must not appear together. For a single file the name is the first part of its path.
  if (meta.MultiFile == 1 && !meta.Files.empty()) {
    Bencode_AppendString(out, "files");
    out += 'l';
    for (const MetaFileRec& f : meta.Files) {
      out += 'd';
      AppendKeyInt(out, "length", f.Length);
      Bencode_AppendString(out, "path");
      AppendStringList(out, f.Path);
      out += 'e';
    }
    out += 'e';
    AppendKeyString(out, "name", meta.Name);
  } else if (meta.MultiFile == 0 && !meta.Files.empty()) {
    const MetaFileRec& f = meta.Files.front();
    AppendKeyInt(out, "length", f.Length);
    if (!f.Path.empty()) AppendKeyString(out, "name", f.Path.front());
  }
  AppendKeyInt(out, "piece length", meta.PieceLength);
  Bencode_AppendString(out, "pieces");
  // The hashes form one binary string, so its length prefix is written by hand: 3 pieces give
  // "60:". Each Hash has to be 20 bytes, or the prefix and the data disagree and a reader loses
  // its place.
  out += std::to_string(meta.Pieces.size() * 20);
  out += ':';
  for (const PieceHashRec& h : meta.Pieces) out.append(reinterpret_cast<const char*>(h.Hash.data()), h.Hash.size());
  if (meta.Private == 1) AppendKeyInt(out, "private", 1);
  out += 'e';

  AppendKeyString(out, "publisher", meta.Publisher);
  AppendKeyString(out, "publisher-url", meta.PublisherUrl);
  if (!meta.UrlList.empty()) {
    Bencode_AppendString(out, "url-list");
    AppendStringList(out, meta.UrlList);
  }
  out += 'e';
  return out;
}

// The bytes are complete in memory before the path is touched, so running out of memory while
// building returns 0 with the old file unchanged.
int TorrentFiles_SaveTorrentFile(const std::string& path, const TorrentMetaRec& meta) {
  std::string bytes;
  try {
    bytes = TorrentFiles_BuildTorrentFile(meta);
  } catch (const std::bad_alloc&) {
    return 0;
  }
  return TorrentInfo_ReplaceFile(path, bytes) ? 1 : 0;
}

// --- tracker records ----------------------------------------------------------

int Torrent_SyncTrackerList(TorrentRec& torrent) {
  SwarmRec& swarm = torrent.Swarm;
  int result = 1;
  try {
    // The first pass only collects. With A already tracked, tiers {A, B}, {B, C} give fresh {B},
    // {C}: A is known to the swarm and the second B is found in taken.
    std::list<std::list<std::string>> fresh;
    std::list<std::string> taken;  // a URL twice in the tiers gets one record
    for (const TierUrlsRec& tier : torrent.Meta.AnnounceList) {
      std::list<std::string> urls;
      for (const auto& u : tier.Urls) {
        if (Tracked(swarm.Tiers, u)) continue;
        bool dup = false;
        for (const auto& t : taken) dup = dup || t == u;
        if (dup) continue;
        urls.push_back(u);
        taken.push_back(u);
      }
      if (!urls.empty()) fresh.push_back(std::move(urls));
    }
    for (auto& urls : fresh) {
      // Records are appended, so existing ones keep their place, id and timers. If memory runs out
      // here, the records added so far stay and the result is 0.
      TierRec& rec = swarm.Tiers.emplace_back();
      rec.Urls = std::move(urls);
      swarm.TrackersFailed = 0;
      // Ids come from a running counter and not from the position, so removing a record does not
      // renumber the others.
      rec.TierId = swarm.NextTierId++;
      rec.PendingEvent = 1;
      rec.LastEvent = 0;
      rec.Countdown = 2;
      rec.Interval = 1800;
      rec.MinInterval = 60;
    }
  } catch (const std::bad_alloc&) {
    result = 0;
  }
  // These are reset on every call, even when no tier was new or an addition failed. Left is what
  // is still wanted: 700 wanted bytes with 200 held give 500.
  swarm.AnnounceUploaded = 0;
  swarm.AnnounceDownloaded = 0;
  swarm.AnnounceLeft = torrent.FilesInfo.WantedBytes - torrent.FilesInfo.HaveBytes;
  return result;
}

int Torrent_MergeTrackers(const std::string& info_hash, TorrentMetaRec& meta) {
  if (!Sync_TryLockMutexTimeout(TorrentListMutex, 800)) {
    TorrentSettingsRec settings = TorrentEnv.ReadSettings ? TorrentEnv.ReadSettings() : TorrentSettingsRec{};
    if (settings.BalloonTray && TorrentEnv.Tray_ShowBalloon)
      TorrentEnv.Tray_ShowBalloon("Добавление трекера.", "Произошла ошибка при захвате мьютекса.", 20000,
                                  kBalloonError);
    return 0;
  }
  bool changed = false;
  std::string file_name;
  {
    // The timed try above already owns the mutex. Without adopt_lock the re-entrant mutex would be
    // locked twice and released once, and other threads would stay shut out.
    std::lock_guard<Mutex> lock(TorrentListMutex, std::adopt_lock);
    TorrentRec* listed = nullptr;
    for (TorrentRec& t : Torrents.Items)
      if (t.Meta.InfoHashHex == info_hash) {
        listed = &t;
        break;
      }
    if (!listed) return 0;

    auto& mine = listed->Meta.AnnounceList;
    // Empty tiers are erased from the incoming list, and from the listed one as the scan meets
    // them, before front() is read.
    for (auto it = meta.AnnounceList.begin(); it != meta.AnnounceList.end();) {
      if (it->Urls.empty()) {
        it = meta.AnnounceList.erase(it);
        continue;
      }
      const std::string first = it->Urls.front();
      if (!first.empty()) {
        // Tiers match by their first URL only.
        bool match = false;
        for (auto lt = mine.begin(); lt != mine.end();) {
          if (lt->Urls.empty()) {
            lt = mine.erase(lt);
            continue;
          }
          if (lt->Urls.front() == first) {
            match = true;
            break;
          }
          ++lt;
        }
        if (!match) {
          // A tier with an unknown first URL is added whole, less its empty URLs. With {A} listed,
          // incoming {B, A} is added, while {A, C} counts as known and C is not taken over. The
          // new tier joins the list at once, so a later incoming tier starting with B matches it.
          TierUrlsRec tier;
          for (const auto& u : it->Urls)
            if (!u.empty()) tier.Urls.push_back(u);
          mine.push_back(std::move(tier));
          changed = true;
        }
      }
      ++it;
    }
    Torrent_SyncTrackerList(*listed);
    if (changed) {
      // Both copies are made under the lock, because listed points into the shared list and must
      // not be used after the release.
      meta = listed->Meta;
      file_name = listed->FilesInfo.TorrentFileName;
    }
  }
  // Written from the private copy, outside the lock.
  if (changed) WriteStoredCopy(file_name, meta);
  return 0;
}

int Torrent_EditTracker(const std::string& url, uint8_t mode) {
  TorrentRec* t = Torrents.Current();
  if (!t || url.empty()) return 0;
  auto& tiers = t->Meta.AnnounceList;
  if (mode == kTrackerAdd) {
    // Adding compares with every URL of every tier, and a new URL becomes a tier of its own.
    // Removal below compares first URLs only and takes the whole tier: removing A from {A, B}
    // drops B too.
    for (const TierUrlsRec& tier : tiers)
      for (const auto& u : tier.Urls)
        if (u == url) return 0;
    TierUrlsRec tier;
    tier.Urls.push_back(url);
    tiers.push_back(std::move(tier));
    Torrent_SyncTrackerList(*t);
    WriteStoredCopy(t->FilesInfo.TorrentFileName, t->Meta);
    return 0;
  }
  if (mode != kTrackerRemove) return 0;
  if (t->Meta.Announce == url) t->Meta.Announce.clear();
  for (auto it = tiers.begin(); it != tiers.end(); ++it) {
    if (it->Urls.empty() || it->Urls.front() != url) continue;
    // The erase invalidates the iterator, so this pass finishes the work and returns instead of
    // continuing the loop.
    tiers.erase(it);
    auto& recs = t->Swarm.Tiers;
    // Records do not line up with metainfo tiers by position, since the sync skips tiers that
    // bring nothing new. The record is therefore found by its first URL.
    for (auto r = recs.begin(); r != recs.end(); ++r)
      if (!r->Urls.empty() && r->Urls.front() == url) {
        recs.erase(r);
        break;
      }
    WriteStoredCopy(t->FilesInfo.TorrentFileName, t->Meta);
    return 0;
  }
  return 0;
}

}  // namespace vk
