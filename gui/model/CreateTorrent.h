// The portable half of the create-torrent window (3): the texts, the
// cutting of the tracker and web-seed boxes, the piece-size list, the
// output name, the progress record the worker writes and the window reads,
// and one run of the worker with its cooperative abort.
#pragma once
#include <atomic>
#include <cstdint>
#include <functional>
#include <list>
#include <mutex>
#include <span>
#include <string>
#include <thread>

#include "core/Structures.h"

namespace vk {

inline constexpr const char* kCreateWindowTitle = "Создание торрента.";
inline constexpr const char* kCreateBoxTitle = "Vorlik 1.4.4 x64 - создание торрента.";
inline constexpr const char* kMsgWindowCreateFailed = "Ошибка при создании окна";
inline constexpr const char* kMsgCreateNoPath = "Укажите путь к файлам.";
inline constexpr const char* kMsgCreateNoMemory = "Ошибка выделения памяти!";
inline constexpr const char* kMsgCreateNoThread = "Ошибка при создании потока.";
inline constexpr const char* kMsgCreateDone = "Торрент-файл успешно создан.";
inline constexpr const char* kMsgCreateAbortQuestion = "Торрент файл в процессе создания.\nПрервать?";
inline constexpr const char* kMsgCreateAborted = "Торрент файл не был создан - прервано по запросу пользователя.";
inline constexpr const char* kCreateFolderPrompt = "Укажите путь к папке с файлами торрента.";
inline constexpr const char* kCreateSourcePattern = "Все файлы|*.*";
inline constexpr const char* kCreateOutputPattern = "Торрент-файлы (*.torrent)|*.torrent|Все файлы|*.*";
inline constexpr int kCreateTimerId = 2;
inline constexpr int kCreateTimerMs = 400;

// The tracker box: blank lines separate tiers, URLs on consecutive lines
// share one; blanks around a line and tabs in it are dropped. URLs are kept
// as written, repeats too.
std::list<TierUrlsRec> CreateTorrent_ParseTiers(const std::string& text);
// The web-seed box: every non-empty line, cut the same way.
std::list<std::string> CreateTorrent_ParseUrls(const std::string& text);

// The items of the piece-size list ("Авто", "16 КБ" ... "128 МБ") and the
// piece length of an item (0 = the worker chooses).
std::span<const char* const> CreateTorrent_PieceSizeItems();
int32_t CreateTorrent_PieceLengthOfItem(int index);

// The name a save requester returned, with ".torrent" added under the first
// pattern (index 1) when it has no extension.
std::string CreateTorrent_OutputName(const std::string& name, int pattern_index);
// A path of more than 40 characters with more than two "\" as its start up
// to the second "\", "...\" and the part after the last "\".
std::string CreateTorrent_ShortPath(const std::string& path);

// The progress record: the worker's thread writes it through the progress
// procedure, the window's timer reads it; a mutex hands the text over.
class CreateProgress {
 public:
  // The progress procedure's work for one report.
  void Report(const std::string& text, float percent);
  void Read(std::string& file, float& percent) const;

 private:
  mutable std::mutex m_;
  std::string current_file_;
  float percent_ = 0;
  std::string last_text_;
  int64_t last_whole_ = 0;
};
// The progress procedure of the job (arg: the window's CreateProgress).
int Window_OnCreateTorrentProgress(const std::string& text, float percent, void* arg);

// What the window's controls hold when "Создать" is pressed.
struct CreateTorrentInputs {
  std::string Source;
  std::string Output;
  uint8_t IsFolder = 0;
  std::string Trackers;
  std::string WebSeeds;
  std::string Comment;
  int PieceItem = 0;
  uint8_t Private = 0;
};
// Fills the job (cleared first); false when a path is empty.
bool CreateTorrent_FillJob(const CreateTorrentInputs& in, CreateTorrentJobRec& job, CreateProgress* progress);

// One run of the worker on a thread of its own. The abort is cooperative:
// the worker stops at its next piece, and nothing is ever terminated.
class CreateTorrentRun {
 public:
  CreateTorrentRun() = default;
  CreateTorrentRun(const CreateTorrentRun&) = delete;
  CreateTorrentRun& operator=(const CreateTorrentRun&) = delete;
  ~CreateTorrentRun();

  CreateTorrentJobRec Job;
  // The worker, for tests; empty: TorrentFiles_CreateTorrentThread.
  std::function<void(CreateTorrentJobRec& job)> Worker;

  // Starts the worker with Job; false when no thread could be made.
  bool Start();
  bool Running() const { return thread_.joinable(); }
  // The worker has returned (the thread is still to be joined).
  bool Ended() const { return ended_.load(); }
  // Joins a worker that has ended; true when it had.
  bool Collect();
  // Asks the worker to stop and waits for it, calling pump between waits
  // so that the window's events keep flowing; then deletes the output file.
  void Abort(const std::function<void()>& pump);

 private:
  std::thread thread_;
  std::atomic<bool> ended_{false};
};

}  // namespace vk
