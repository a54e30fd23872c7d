/*
 * Turns what the create-torrent window holds into a job and runs the worker on it in a thread of
 * its own. CreateTorrent_FillJob cuts the text boxes into lists and ties the job to a
 * CreateProgress, then CreateTorrentRun::Start hands the job to the worker. Progress crosses
 * between the threads under the mutex in CreateProgress, the end of the run through the atomic
 * ended_. Until Collect or Abort has joined the thread, Start refuses another run.
 */
#include "gui/model/CreateTorrent.h"

#include <cmath>
#include <new>
#include <system_error>
#include <vector>

#include "core/Constant.h"
#include "core/TorrentFiles.h"
#include "core/misc.h"
#include "platform/file.h"
#include "platform/msgbox.h"

namespace vk {

namespace {

// CR becomes LF, every pair of LFs (left to right, no overlap) one LF, one
// LF goes at the end; the pieces between the LFs without tabs and blanks.
// A CR LF line end thus counts once and an empty line between two URLs
// leaves one empty piece.
std::vector<std::string> CutLines(const std::string& text) {
  std::vector<std::string> pieces;
  if (text.empty()) return pieces;
  std::string lf = text;
  for (char& c : lf)
    if (c == '\r') c = '\n';
  // An "a", two CR LF ends and a "b" hold four LFs here; two remain, and the pieces are "a", ""
  // and "b".
  std::string joined;
  joined.reserve(lf.size() + 1);
  for (size_t i = 0; i < lf.size(); ++i) {
    joined += lf[i];
    if (lf[i] == '\n' && i + 1 < lf.size() && lf[i + 1] == '\n') ++i;
  }
  // Pieces are pushed only on an LF, so without this one the last line of the box would be lost.
  joined += '\n';
  std::string cur;
  for (char c : joined) {
    if (c != '\n') {
      if (c != '\t') cur += c;
      continue;
    }
    const size_t b = cur.find_first_not_of(' ');
    pieces.push_back(b == std::string::npos ? std::string() : cur.substr(b, cur.find_last_not_of(' ') - b + 1));
    cur.clear();
  }
  return pieces;
}

void ShowMemoryError() { plat::Ui_MessageBox(kCreateBoxTitle, kMsgCreateNoMemory, plat::MB_IconError); }

constexpr const char* kPieceSizeItems[] = {"Авто",   "16 КБ",  "32 КБ",  "64 КБ", "128 КБ",
                                           "256 КБ", "512 КБ", "1 МБ",   "2 МБ",  "4 МБ",
                                           "8 МБ",   "16 МБ",  "32 МБ",  "64 МБ", "128 МБ"};

}  // namespace

std::list<TierUrlsRec> CreateTorrent_ParseTiers(const std::string& text) {
  std::list<TierUrlsRec> tiers;
  // Tells whether the last tier still takes URLs. A tier is made by its first URL and not by the
  // empty piece, so leading, trailing or repeated empty pieces give no empty tier.
  bool open = false;
  for (const std::string& piece : CutLines(text)) {
    if (piece.empty()) {
      open = false;
      continue;
    }
    if (!open) tiers.emplace_back();
    open = true;
    tiers.back().Urls.push_back(piece);
  }
  return tiers;
}

std::list<std::string> CreateTorrent_ParseUrls(const std::string& text) {
  std::list<std::string> urls;
  for (const std::string& piece : CutLines(text))
    if (!piece.empty()) urls.push_back(piece);
  return urls;
}

std::span<const char* const> CreateTorrent_PieceSizeItems() { return kPieceSizeItems; }

int32_t CreateTorrent_PieceLengthOfItem(int index) {
  if (index < 1 || index >= static_cast<int>(std::size(kPieceSizeItems))) return 0;
  // Each item doubles the one before: item 1 gives 16384 (16 KB), item 14 gives 16384 << 13 =
  // 134217728 (128 MB). The texts in kPieceSizeItems must keep to this order.
  return 16384 << (index - 1);
}

std::string CreateTorrent_OutputName(const std::string& name, int pattern_index) {
  if (name.empty() || pattern_index != 1) return name;
  const size_t slash = name.find_last_of('\\');
  const size_t dot = name.find_last_of('.');
  // A dot counts only behind the last "\": "C:\a.b\film" has no extension and becomes
  // "C:\a.b\film.torrent".
  const bool has_ext = dot != std::string::npos && (slash == std::string::npos || dot > slash);
  return has_ext ? name : name + ".torrent";
}

std::string CreateTorrent_ShortPath(const std::string& path) {
  if (Text_CharCount(path) <= 40) return path;
  size_t count = 0, second = std::string::npos;
  for (size_t i = 0; i < path.size(); ++i)
    if (path[i] == '\\' && ++count == 2) second = i;
  if (count <= 2) return path;
  return path.substr(0, second + 1) + "...\\" + path.substr(path.find_last_of('\\') + 1);
}

// --- progress ---------------------------------------------------------------------

void CreateProgress::Report(const std::string& text, float percent) {
  std::lock_guard<std::mutex> lock(m_);
  // Compared with the unshortened text, so the path is shortened only when the text changes and
  // not on each report.
  if (text != last_text_) {
    last_text_ = text;
    current_file_ = CreateTorrent_ShortPath(text);
  }
  if (static_cast<int64_t>(std::floor(percent)) != last_whole_) {
    last_whole_ = std::llround(percent);
    percent_ = percent;
  }
}

void CreateProgress::Read(std::string& file, float& percent) const {
  std::lock_guard<std::mutex> lock(m_);
  file = current_file_;
  percent = percent_;
}

int Window_OnCreateTorrentProgress(const std::string& text, float percent, void* arg) {
  if (arg) static_cast<CreateProgress*>(arg)->Report(text, percent);
  return 0;
}

// --- the job ----------------------------------------------------------------------

bool CreateTorrent_FillJob(const CreateTorrentInputs& in, CreateTorrentJobRec& job, CreateProgress* progress) {
  job.TorrentPath.clear();
  job.SourcePath.clear();
  job.UrlList.clear();
  job.AnnounceList.clear();
  job.Publisher.clear();
  job.PublisherUrl.clear();
  job.Comment.clear();
  job.ErrorDetail.clear();
  job.Cancel = 0;
  job.Error = 0;
  job.Done = 0;
  job.SourcePath = in.Source;
  job.TorrentPath = in.Output;
  if (job.SourcePath.empty() || job.TorrentPath.empty()) {
    plat::Ui_MessageBox(kCreateBoxTitle, kMsgCreateNoPath, plat::MB_IconWarning);
    return false;
  }
  // A list that cannot grow stops its box's reading; the run goes on with
  // what was read.
  try {
    // The parser builds a list of its own that is assigned only when complete, so a bad_alloc in
    // it leaves the list as cleared above.
    job.AnnounceList = CreateTorrent_ParseTiers(in.Trackers);
  } catch (const std::bad_alloc&) {
    ShowMemoryError();
  }
  try {
    job.UrlList = CreateTorrent_ParseUrls(in.WebSeeds);
  } catch (const std::bad_alloc&) {
    ShowMemoryError();
  }
  job.CreatedBy = kCreatedBy;
  job.Comment = in.Comment;
  job.IsFolder = in.IsFolder ? 1 : 0;
  job.PieceLength = CreateTorrent_PieceLengthOfItem(in.PieceItem);
  job.ProgressCallback = Window_OnCreateTorrentProgress;
  // The worker's thread reports through this pointer, so progress has to live until that thread is
  // joined.
  job.ProgressArg = progress;
  job.Private = in.Private ? 1 : 0;
  return true;
}

// --- one run ----------------------------------------------------------------------

CreateTorrentRun::~CreateTorrentRun() {
  // Destroying a joinable std::thread ends the program, so a worker still there is asked to stop
  // and waited for. The output file is left alone, unlike in Abort.
  if (!thread_.joinable()) return;
  Job.Cancel = 1;
  thread_.join();
}

bool CreateTorrentRun::Start() {
  if (thread_.joinable()) return false;
  // Reset before the thread exists: done afterwards, it could wipe out the true of a quick worker,
  // and Abort would wait forever.
  ended_ = false;
  try {
    thread_ = std::thread([this] {
      if (Worker) Worker(Job);
      else TorrentFiles_CreateTorrentThread(Job);
      // Set last, after the worker has returned, so whoever reads true may also read the results
      // in Job.
      ended_ = true;
    });
  } catch (const std::system_error&) {
    return false;
  }
  return true;
}

bool CreateTorrentRun::Collect() {
  if (!thread_.joinable() || !ended_) return false;
  thread_.join();
  return true;
}

void CreateTorrentRun::Abort(const std::function<void()>& pump) {
  if (thread_.joinable()) {
    // The worker clears the byte when it starts: it is set again on every
    // wait, so that a worker just starting sees it too.
    while (!ended_) {
      Job.Cancel = 1;
      // The loop does not sleep by itself; its pace is set by pump.
      if (pump) pump();
    }
    thread_.join();
  }
  // Comes after the join, when the worker no longer writes. It runs without a thread too, so an
  // Abort after Collect deletes a finished file.
  if (!Job.TorrentPath.empty() && plat::Path_IsFile(Job.TorrentPath)) plat::File_Delete(Job.TorrentPath);
}

}  // namespace vk
