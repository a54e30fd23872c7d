/*
 * Takes a .torrent file from its path to the call that adds the torrent, with a job record that
 * carries the data between the steps. Preparing loads the file, sets the names and claims the info
 * hash; then come the file tree with its checks, the proposed save path, the tests behind the OK
 * button and the hand-over. The tree is laid out in pre-order, and the check toggling relies on
 * that. Jobs share the list of claimed hashes and the remembered save folder, each behind its own
 * mutex. A claim lasts until the job record is destroyed, so the job must outlive the hand-over.
 */
#include "gui/model/AddTorrent.h"

#include <new>
#include <unordered_map>

#include "core/Constant.h"
#include "core/Neighbours.h"
#include "core/Torrent.h"
#include "core/TorrentFiles.h"
#include "gui/model/TorrentRows.h"
#include "core/TorrentTrackers.h"
#include "core/misc.h"
#include "platform/file.h"
#include "platform/msgbox.h"

namespace vk {

// Info hashes of the add jobs that hold a claim, in the spelling they were claimed with. Access it
// only under AddingHashesMutex.
std::list<std::string> AddingHashes;
Mutex AddingHashesMutex;

namespace {

// Message boxes whose No is the default button.
constexpr unsigned kDefaultSecondButton = 0x100;

// Guards MainWinState::TorrentSavePath. It protects the string only if readers and writers go
// through AddTorrent_GetSavePath and AddTorrent_SetSavePath.
Mutex g_save_path_mutex;

bool EndsWith(const std::string& s, const std::string& tail) {
  return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

void AddBackslash(std::string& s) {
  if (s.empty() || s.back() != '\\') s += '\\';
}

// The part of a path after its last "\" (all of it when there is none).
std::string FilePart(const std::string& path) {
  size_t cut = path.find_last_of('\\');
  return cut == std::string::npos ? path : path.substr(cut + 1);
}

// Names from the .torrent file become one safe component of the save path,
// so that "..\" or a drive in a name cannot lead out of the chosen folder.
std::string SafeTorrentName(const AddTorrentJobRec& job) {
  // An empty name stays empty and is not passed on for cleaning, because IntoTorrentFolder reads
  // empty as "no folder of its own".
  return job.Name.empty() ? std::string() : TorrentFiles_SafeName(job.Name);
}

// The folder and, unless it already ends with it, the torrent's own folder,
// with the trailing "\".
std::string IntoTorrentFolder(std::string folder, const AddTorrentJobRec& job) {
  const std::string name = SafeTorrentName(job);
  // The folder must already end with "\", as both callers ensure, since the name is appended
  // directly. With the name "Name", "C:\Down\" becomes "C:\Down\Name\", while "C:\Down\Name\"
  // stays as it is and is not nested a second time.
  if (!name.empty() && !EndsWith(folder, name + "\\")) folder += name;
  AddBackslash(folder);
  return folder;
}

bool IsValidPathPart(const std::string& part) {
  if (part.empty()) return false;
  for (char ch : part) {
    // Where char is signed, bytes from 128 up are negative. Without the cast the test below would
    // reject names with non-ASCII letters as control characters.
    unsigned char c = static_cast<unsigned char>(ch);
    if (c < 32) return false;
    switch (ch) {
      case '"': case '*': case '/': case ':': case '<': case '>': case '?': case '\\': case '|': return false;
      default: break;
    }
  }
  return true;
}

uint8_t StateFromChildren(const FileTreeRec& tree, const FileTreeNodeRec& node) {
  // One checked and one unchecked child give partial, and a single partial child is enough for
  // partial too. A node without children would come out as checked, so call this only for parents.
  bool all = true, any = false;
  for (int32_t c : node.Children) {
    uint8_t s = tree.Nodes[static_cast<size_t>(c)].Check;
    if (s == kTreeChecked) {
      any = true;
    } else {
      all = false;
      if (s == kTreePartial) any = true;
    }
    if (any && !all) break;  // mixed: nothing below can change that
  }
  return all ? kTreeChecked : any ? kTreePartial : kTreeUnchecked;
}

// Sets one node and moves the size by the bytes of its files when their
// check changed.
void SetNode(FileTreeRec& tree, int32_t index, uint8_t state, int64_t& delta, std::vector<int32_t>* changed) {
  FileTreeNodeRec& n = tree.Nodes[static_cast<size_t>(index)];
  // An unchanged node is left out of the changed list, so the list names only nodes whose state
  // really moved.
  if (n.Check == state) return;
  bool was = n.Check == kTreeChecked, now = state == kTreeChecked;
  n.Check = state;
  // Partial counts as not selected here, the same reading as in AddTorrent_ApplyFileTreeChecks.
  // The running size and the final sum would drift apart if only one of them changed.
  if (was != now) delta += now ? n.OwnBytes : -n.OwnBytes;
  if (changed) changed->push_back(index);
}

std::string HashKey(int32_t parent, const std::string& name) {
  // The parent index goes in as raw bytes of fixed width, so equal names under different parents
  // get different keys and no name can run into the index.
  std::string key(reinterpret_cast<const char*>(&parent), sizeof parent);
  key += name;
  return key;
}

}  // namespace

// --- texts ---------------------------------------------------------------------

std::string AddTorrent_ManyFilesQuestion(size_t files) {
  return "В торренте много файлов (" + std::to_string(files) +
         ") и их обработка может занять продолжительное время.\nПродолжить?";
}

std::string AddTorrent_ProgressText(const std::string& name) { return "Обработка торрента - \"" + name + "\""; }

std::string AddTorrent_CancelQuestion(const std::string& name) {
  return "Прервать обработку торрента\n\"" + name + "\"?";
}

std::string AddTorrent_NoSpaceText(int64_t wanted, int64_t free_bytes) {
  return "На выбранном диске недостаточно свободного места для всех файлов!\nТребуется - " + Format_Size(wanted, 3) +
         "\nДоступно  - " + Format_Size(free_bytes, 3);
}

// --- the file tree ------------------------------------------------------------------

uint8_t AddTorrent_BuildFileTree(const TorrentMetaRec& meta, FileTreeRec& tree) {
  tree = FileTreeRec{};
  try {
    // One entry per file of the torrent; -1 means that the file has no node, which remains so for
    // a file with an empty path.
    tree.FileNode.assign(meta.Files.size(), -1);
    if (meta.MultiFile != 1) {
      // A torrent without a usable first file still returns 1, with an empty tree. 0 is kept for
      // running out of memory.
      if (meta.Files.empty() || meta.Files.front().Path.empty()) return 1;
      FileTreeNodeRec& n = tree.Nodes.emplace_back();
      n.IsFile = 1;
      n.Name = meta.Files.front().Path.back();
      n.Files.push_back(0);
      n.OwnBytes = meta.Files.front().Length;
      tree.FileNode[0] = 0;
      return 1;
    }

    // Built as a tree first, in the order nodes appear, then laid out in
    // pre-order.
    std::vector<FileTreeNodeRec> built;
    // Nodes refer to each other by index, not by pointer, because the vector moves its elements as
    // it grows.
    std::vector<int32_t> roots;
    std::unordered_map<std::string, int32_t> first_child;  // (parent, name) -> its first node
    // The path from the last top-level node down its last children: its
    // end is the last node of the list in pre-order.
    std::vector<int32_t> spine;
    int32_t file_index = 0;
    for (const MetaFileRec& f : meta.Files) {
      const int32_t fi = file_index++;
      if (f.Path.empty()) continue;
      int32_t parent = -1, level = 0;
      size_t k = 0;
      for (const std::string& comp : f.Path) {
        ++k;
        std::string key = HashKey(parent, comp);
        auto it = first_child.find(key);
        // A known component is reused unless it is the very last node of the list. With "a\x"
        // listed twice in a row, "a" is reused but the second "x" gets its own node. A third "a\x"
        // joins the first "x", because that is no longer the last node and the map keeps the first
        // entry.
        if (it != first_child.end() && !(spine.size() > 0 && it->second == spine.back())) {
          parent = it->second;
        } else {
          const int32_t n = static_cast<int32_t>(built.size());
          FileTreeNodeRec& node = built.emplace_back();
          node.Level = level;
          node.Name = comp;
          node.Parent = parent;
          node.IsFile = k == f.Path.size() ? 1 : 0;
          if (parent < 0) {
            roots.push_back(n);
            spine.assign(1, n);
          } else {
            built[static_cast<size_t>(parent)].Children.push_back(n);
            const size_t pl = static_cast<size_t>(built[static_cast<size_t>(parent)].Level);
            // Only a child added under a node of the spine becomes the new end of the list. After
            // "a\x" and "b\y", the file "a\z" goes under "a", in the middle of the list, and the
            // spine stays at "b", "y".
            if (pl < spine.size() && spine[pl] == parent) {
              spine.resize(pl + 1);
              spine.push_back(n);
            }
          }
          first_child.emplace(std::move(key), n);
          parent = n;
        }
        ++level;
      }
      // The path was not empty, so parent is now the node of its last component. That node can
      // hold several files, hence the list and the added-up bytes.
      FileTreeNodeRec& leaf = built[static_cast<size_t>(parent)];
      leaf.Files.push_back(fi);
      leaf.OwnBytes += f.Length;
    }

    // Maps an index in built to the index in tree.Nodes. For "a\x", "b\y", "a\z" the nodes are
    // built as a, x, b, y, z and laid out as a, x, z, b, y, which makes order 0, 1, 3, 4, 2.
    std::vector<int32_t> order(built.size(), -1);
    tree.Nodes.reserve(built.size());
    // Pushed in reverse, so that the first top-level node is popped first; the children below
    // follow the same rule.
    std::vector<int32_t> stack(roots.rbegin(), roots.rend());
    while (!stack.empty()) {
      int32_t b = stack.back();
      stack.pop_back();
      order[static_cast<size_t>(b)] = static_cast<int32_t>(tree.Nodes.size());
      tree.Nodes.push_back(std::move(built[static_cast<size_t>(b)]));
      const auto& kids = tree.Nodes.back().Children;
      for (auto it = kids.rbegin(); it != kids.rend(); ++it) stack.push_back(*it);
    }
    // Parent and Children still hold indexes into built. They are translated in a second pass
    // because a child's final place is not known yet when its parent is laid out.
    for (FileTreeNodeRec& n : tree.Nodes) {
      if (n.Parent >= 0) n.Parent = order[static_cast<size_t>(n.Parent)];
      for (int32_t& c : n.Children) c = order[static_cast<size_t>(c)];
      for (int32_t fi : n.Files) tree.FileNode[static_cast<size_t>(fi)] = static_cast<int32_t>(&n - tree.Nodes.data());
    }
    return 1;
  } catch (const std::bad_alloc&) {
    // Drops the half-built tree, so a caller that gets 0 never sees nodes with untranslated
    // indexes.
    tree = FileTreeRec{};
    return 0;
  }
}

std::string AddTorrent_FileExtension(const std::string& name) {
  size_t slash = name.find_last_of("\\/");
  size_t dot = name.find_last_of('.');
  // A dot before the last separator belongs to a folder: "a.b\c" has no extension, while
  // "x.tar.gz" gives "gz".
  if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return "";
  return name.substr(dot + 1);
}

int64_t AddTorrent_ToggleTreeCheck(FileTreeRec& tree, int32_t node, int64_t selected_size,
                                   std::vector<int32_t>* changed) {
  if (node < 0 || static_cast<size_t>(node) >= tree.Nodes.size()) return selected_size;
  int64_t delta = 0;
  // A partial node is cleared like a checked one; only an unchecked node becomes checked.
  const uint8_t state =
      tree.Nodes[static_cast<size_t>(node)].Check == kTreeUnchecked ? kTreeChecked : kTreeUnchecked;
  SetNode(tree, node, state, delta, changed);
  const int32_t level = tree.Nodes[static_cast<size_t>(node)].Level;
  // In pre-order the descendants follow their node directly and have a higher level, so the first
  // node at the same or a lower level ends the subtree.
  for (size_t i = static_cast<size_t>(node) + 1; i < tree.Nodes.size() && tree.Nodes[i].Level > level; ++i)
    SetNode(tree, static_cast<int32_t>(i), state, delta, changed);
  // Parents are recalculated from the bottom up, after the subtree is final. Take a checked folder
  // with files of 100 and 200 bytes and a size of 300: toggling the folder gives 0, and toggling
  // the first file then gives 100 and makes the folder partial.
  for (int32_t p = tree.Nodes[static_cast<size_t>(node)].Parent; p >= 0;
       p = tree.Nodes[static_cast<size_t>(p)].Parent) {
    const uint8_t s = StateFromChildren(tree, tree.Nodes[static_cast<size_t>(p)]);
    if (s == tree.Nodes[static_cast<size_t>(p)].Check) break;  // nothing above changes either
    SetNode(tree, p, s, delta, changed);
  }
  return selected_size + delta;
}

int64_t AddTorrent_SetAllTreeChecks(FileTreeRec& tree, uint8_t checked, int64_t total_length) {
  for (FileTreeNodeRec& n : tree.Nodes) n.Check = checked ? kTreeChecked : kTreeUnchecked;
  // The size is the caller's total, not a sum over the nodes, so total_length must cover the files
  // of this tree.
  return checked ? total_length : 0;
}

int64_t AddTorrent_ApplyFileTreeChecks(const FileTreeRec& tree, TorrentMetaRec& meta) {
  // The levels are tested before the first file is touched, so a return of -1 leaves meta
  // unchanged.
  for (const FileTreeNodeRec& n : tree.Nodes)
    if (n.Level < 0 || n.Level > kAddMaxTreeLevel) return -1;
  int64_t wanted = 0;
  size_t i = 0;
  for (MetaFileRec& f : meta.Files) {
    const int32_t node = i < tree.FileNode.size() ? tree.FileNode[i] : -1;
    ++i;
    // A file without a node keeps the Want value it had and adds nothing to the sum.
    if (node < 0 || static_cast<size_t>(node) >= tree.Nodes.size()) continue;
    if (tree.Nodes[static_cast<size_t>(node)].Check == kTreeChecked) {
      f.Want = 1;
      wanted += f.Length;
    } else {
      f.Want = 3;
    }
  }
  return wanted;
}

// --- one add job -----------------------------------------------------------------

AddTorrentJobRec::~AddTorrentJobRec() {
  // ClaimedHash is set only after a successful claim. A job refused because another one holds the
  // hash therefore does not release that other job's claim.
  if (!ClaimedHash.empty()) AddTorrent_ReleaseHash(ClaimedHash);
}

void AddTorrent_SetNames(AddTorrentJobRec& job) {
  const TorrentMetaRec& m = job.Meta;
  // A multi-file torrent goes by its own name, a single-file one by the last path component of its
  // first file. Without either, the titles drop the " - " prefix too.
  if (m.MultiFile == 1) job.Name = m.Name;
  else if (!m.Files.empty() && !m.Files.front().Path.empty()) job.Name = m.Files.front().Path.back();
  else job.Name.clear();
  const std::string prefix = job.Name.empty() ? std::string() : job.Name + " - ";
  job.ShortTitle = prefix + kAddTitleSuffix;
  job.FullTitle = std::string(kTitle) + "  " + job.ShortTitle;
}

bool AddTorrent_ClaimHash(const std::string& info_hash) {
  const std::string key = Text_Lower(info_hash);
  // The search and the insertion share one lock; otherwise two jobs could both find the hash free
  // and both claim it.
  std::lock_guard<Mutex> lock(AddingHashesMutex);
  for (const std::string& h : AddingHashes)
    if (Text_Lower(h) == key) return false;
  AddingHashes.push_back(info_hash);
  return true;
}

void AddTorrent_ReleaseHash(const std::string& info_hash) {
  std::lock_guard<Mutex> lock(AddingHashesMutex);
  for (auto it = AddingHashes.begin(); it != AddingHashes.end(); ++it)
    if (*it == info_hash) {
      AddingHashes.erase(it);
      return;
    }
}

bool AddTorrent_IsListed(const std::string& info_hash) {
  const std::string key = Text_Lower(info_hash);
  std::lock_guard<Mutex> lock(TorrentListMutex);
  for (const TorrentRec& t : Torrents.Items)
    if (Text_Lower(t.Meta.InfoHashHex) == key) return true;
  return false;
}

int AddTorrent_Message(const AddTorrentJobRec& job, const AddRefusalRec& message) {
  // Both titles come from AddTorrent_SetNames and are empty before it has run, which is why the
  // early messages of AddTorrent_Prepare use kTitle.
  return plat::Ui_MessageBox(message.FullTitle ? job.FullTitle : job.ShortTitle, message.Text, message.Icon);
}

uint8_t AddTorrent_Prepare(const std::string& path, AddTorrentJobRec& job) {
  job.Path = path;
  // A missing path or an empty file ends the job without a message.
  if (path.empty() || plat::File_GetSize(path) <= 0) return kAddEnd;

  if (TorrentFiles_LoadTorrentFile(path, job.Meta, &job.Raw) != 1) {
    TorrentFiles_ShowLoadError(job.Meta.Error, job.Meta.ErrorFile, kTitle);
    job.Raw.clear();
    return kAddEnd;
  }
  // AddTorrent_HandOver passes these bytes on to Torrent_Add, so a job without them could not be
  // completed.
  if (job.Raw.empty()) {
    plat::Ui_MessageBox(kTitle, kMsgAddNoRawCopy + path, plat::MB_IconWarning);
    return kAddEnd;
  }
  AddTorrent_SetNames(job);

  if (!AddTorrent_ClaimHash(job.Meta.InfoHashHex)) {
    AddTorrent_Message(job, {kMsgAddBusy, 0, plat::MB_IconWarning});
    return kAddEnd;
  }
  // From here on the job owns the claim, and its destructor gives it back on every later way out,
  // including the returns of kAddEnd below.
  job.ClaimedHash = job.Meta.InfoHashHex;

  // The job ends here whatever the answer is; Yes only merges the trackers into the torrent
  // already listed.
  if (AddTorrent_IsListed(job.Meta.InfoHashHex)) {
    if (AddTorrent_Message(job, {kMsgAddListed, 0, plat::MB_IconQuestion | plat::MB_YesNo}) == plat::MBR_Yes)
      Torrent_MergeTrackers(Text_Lower(job.Meta.InfoHashHex), job.Meta);
    return kAddEnd;
  }

  if (job.Meta.Files.size() > kAddManyFiles &&
      AddTorrent_Message(job, {AddTorrent_ManyFilesQuestion(job.Meta.Files.size()), 0,
                               plat::MB_IconQuestion | plat::MB_YesNo | kDefaultSecondButton}) != plat::MBR_Yes)
    return kAddEnd;
  return kAddGo;
}

std::string AddTorrent_CreationDateText(int32_t creation_date, int32_t bias_minutes, bool daylight) {
  if (creation_date <= 0) return "";
  // The bias has the Windows sign, UTC minus local time, so it is negated: -180 gives +3 hours, or
  // 10800 seconds, and daylight time makes it +4. The 64-bit sum below cannot overflow for dates
  // near the end of the 32-bit range.
  const int64_t hours = -(bias_minutes / 60) + (daylight ? 1 : 0);
  return Date_Format(kAddedDatePattern, static_cast<int64_t>(creation_date) + hours * 3600);
}

// --- the save path --------------------------------------------------------------

std::string AddTorrent_GetSavePath(const MainWinState& mw) {
  std::lock_guard<Mutex> lock(g_save_path_mutex);
  // The copy for the caller is made while the lock is held, so another thread cannot change the
  // string halfway through.
  return mw.TorrentSavePath;
}

void AddTorrent_SetSavePath(MainWinState& mw, const std::string& folder) {
  std::lock_guard<Mutex> lock(g_save_path_mutex);
  mw.TorrentSavePath = folder;
}

std::string AddTorrent_InitialSavePath(MainWinState& mw, const std::string& program_folder,
                                       const AddTorrentJobRec& job) {
  std::string folder = AddTorrent_GetSavePath(mw);
  // The order of choice is the remembered folder, the default download folder, then the program
  // folder. The first two must exist; the last is taken unchecked.
  if (folder.empty() || !plat::Path_IsDir(folder)) {
    folder = program_folder + kDefaultDownloadFolder;
    if (!plat::Path_IsDir(folder)) folder = program_folder;
  }
  AddBackslash(folder);
  // Remembers the folder without the torrent's name, and a fallback replaces a remembered folder
  // that is gone.
  AddTorrent_SetSavePath(mw, folder);

  // For a torrent named "Name" and the folder "C:\Down\", a multi-file job gets "C:\Down\Name\"
  // and a single-file job gets "C:\Down\Name", where the last part is the data file.
  if (job.Meta.MultiFile == 1) return IntoTorrentFolder(folder, job);
  return folder + SafeTorrentName(job);
}

std::string AddTorrent_FolderChosen(MainWinState& mw, const std::string& chosen, const AddTorrentJobRec& job) {
  std::string folder = chosen;
  AddBackslash(folder);  // the requester's answer, as a folder
  // Only an existing folder is remembered, but the returned path follows the choice either way.
  // Saving before the torrent's folder is added keeps the next torrent from being nested in this
  // one.
  if (plat::Path_IsDir(folder)) AddTorrent_SetSavePath(mw, folder);
  return IntoTorrentFolder(folder, job);
}

void AddTorrent_FileChosen(MainWinState& mw, const std::string& file) {
  const std::string folder = Path_FolderPart(file);
  if (!folder.empty() && plat::Path_IsDir(folder)) AddTorrent_SetSavePath(mw, folder);
}

std::string AddTorrent_SaveRequesterStart(bool default_folder, const std::string& field,
                                          const std::string& program_folder) {
  if (!default_folder) return field;
  // The parts are joined as they are, with no separator added here.
  return program_folder + kDefaultDownloadFolder + FilePart(field);
}

// --- the OK button -------------------------------------------------------------

bool AddTorrent_CheckSavePath(std::string& path, bool multi_file, AddRefusalRec& refusal) {
  if (path.empty()) {
    refusal = {kMsgAddNoFolder, 0, plat::MB_IconWarning};
    return false;
  }
  if (multi_file) {
    // Changes the caller's string, and the added "\" stays even when the path is refused further
    // down.
    AddBackslash(path);
    // A second "\" with a character between it and the first: not a bare
    // drive root, not "\\server".
    size_t first = path.find('\\');
    size_t second = first == std::string::npos ? std::string::npos : path.find('\\', first + 1);
    // "C:\" has no second "\", and "\\server\" has its first two side by side, so both are
    // refused. In "C:\Down\" they are at 2 and 7, which passes.
    if (second == std::string::npos || second - first < 2) {
      refusal = {kMsgAddBadFolder, 1, plat::MB_IconWarning};
      return false;
    }
  }
  // "C:\Down\Name\" splits into "C:", "Down", "Name" and an empty last part; "C:\Down\f.bin" ends
  // with the file name instead. Two "\" in a row leave an empty part between them.
  std::vector<std::string> parts;
  size_t start = 0;
  for (;;) {
    size_t cut = path.find('\\', start);
    parts.push_back(path.substr(start, cut == std::string::npos ? std::string::npos : cut - start));
    if (cut == std::string::npos) break;
    start = cut + 1;
  }
  // The folder names below the drive, then (single-file) the data file's name.
  bool ok = true;
  // Part 0 is skipped because the ":" of a drive would fail the test. The last part is left to the
  // next line, as it is empty by design for a multi-file path.
  for (size_t i = 1; i + 1 < parts.size() && ok; ++i) ok = IsValidPathPart(parts[i]);
  if (ok && !multi_file && parts.size() > 1) ok = IsValidPathPart(parts.back());
  if (!ok) {
    refusal = {kMsgAddBadName, 1, plat::MB_IconWarning};
    return false;
  }
  return true;
}

bool AddTorrent_CheckOk(AddTorrentJobRec& job, const FileTreeRec& tree, const AddDiskRec& disk,
                        std::string& save_path, int64_t& wanted, AddRefusalRec& refusal) {
  wanted = 0;
  if (!AddTorrent_CheckSavePath(save_path, job.Meta.MultiFile == 1, refusal)) return false;

  // The drive root, such as "C:\" from "C:\Down\". The path check has to come first, since it
  // refuses an empty path.
  const std::string root = save_path.substr(0, 3);
  // Without a DriveKind callback the drive counts as usable, whereas a missing FreeBytes callback
  // below refuses the job.
  const uint8_t kind = disk.DriveKind ? disk.DriveKind(root) : uint8_t(kDriveUsable);
  if (kind == kDriveCdRom) {
    refusal = {kMsgAddCdDrive, 1, plat::MB_IconWarning};
    return false;
  }
  if (kind == kDriveMissing) {
    refusal = {kMsgAddNoDrive, 1, plat::MB_IconWarning};
    return false;
  }

  int64_t free_bytes = 0;
  std::string error_text;
  if (!disk.FreeBytes || disk.FreeBytes(root, free_bytes, error_text) != 1) {
    std::string text = kMsgAddFreeSpaceError;
    if (!error_text.empty()) text += "\n\n" + error_text;
    refusal = {text, 1, plat::MB_IconError};
    return false;
  }

  // Writes the choice into job.Meta even if a later test refuses. The next OK sets Want again for
  // the files that have a node.
  wanted = AddTorrent_ApplyFileTreeChecks(tree, job.Meta);
  if (wanted == 0 || wanted == -1) {
    refusal = {kMsgAddNothingWanted, 1, plat::MB_IconWarning};
    return false;
  }
  // A sum above the torrent's total length means that the tree and the metadata do not match.
  if (wanted < 1 || wanted > job.Meta.TotalLength) {
    refusal = {kMsgAddTreeError, 1, plat::MB_IconWarning};
    return false;
  }
  // Equality is refused too: the selection must leave at least one byte free.
  if (wanted >= free_bytes) {
    refusal = {AddTorrent_NoSpaceText(wanted, free_bytes), 1, plat::MB_IconWarning};
    return false;
  }
  return true;
}

int AddTorrent_HandOver(AddTorrentJobRec& job, const std::string& save_path, const AddChoiceRec& choice,
                        int64_t wanted) {
  // Cleared first, so the test below sees only what this call of Torrent_Add reports.
  job.LockFailed = 0;
  const int added = Torrent_Add(save_path, choice.Label, choice.SkipHash, choice.Start, wanted, job.Meta,
                                job.FullTitle, job.Raw.data(), static_cast<int32_t>(job.Raw.size()), job.LockFailed);
  if (added != 1) AddTorrent_Message(job, {kMsgAddFailed, 1, plat::MB_IconWarning});
  // Tested apart from the result, so the balloon can follow a successful add as well as a failed
  // one.
  if (job.LockFailed == 1) {
    // Without a ReadSettings callback the defaults of TorrentSettingsRec decide whether the
    // balloon is shown.
    const TorrentSettingsRec s = TorrentEnv.ReadSettings ? TorrentEnv.ReadSettings() : TorrentSettingsRec{};
    if (s.BalloonTray && TorrentEnv.Tray_ShowBalloon)
      TorrentEnv.Tray_ShowBalloon(kBalloonAddTitle, kBalloonAddLockFailed, 20000, kBalloonError);
  }
  return added == 1 ? 1 : 0;
}

}  // namespace vk
