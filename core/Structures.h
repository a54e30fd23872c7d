// Records shared between modules.
#pragma once
#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <iterator>
#include <list>
#include <memory>
#include <string>
#include <vector>

#include "core/Semaphore.h"
#include "core/misc.h"
#include "platform/file.h"
#include "platform/net.h"

namespace vk {

// Encoding of a text's bytes at a file or wire boundary.
enum class TextFormat : uint8_t { Ansi = 0, Utf8 = 1, Utf16 = 2 };

// Size arithmetic of pieces, always in 64 bits. Every module that needs "how
// long is piece n" or "where does byte x lie" asks this instead of
// multiplying on its own.
struct PieceGeometry {
  int64_t total = 0;         // bytes in the torrent
  int64_t piece_length = 0;  // nominal piece length, > 0

  constexpr int64_t PieceCount() const {
    return piece_length <= 0 ? 0 : (total + piece_length - 1) / piece_length;
  }
  // Real size of piece n (the last one is short); 0 outside the torrent.
  constexpr int64_t PieceSize(int64_t n) const {
    if (n < 0 || n >= PieceCount()) return 0;
    int64_t start = n * piece_length;
    return total - start < piece_length ? total - start : piece_length;
  }
  constexpr int64_t PieceStart(int64_t n) const { return n * piece_length; }
  constexpr int64_t PieceOf(int64_t offset) const { return piece_length <= 0 ? 0 : offset / piece_length; }
  // True when [begin, begin + length) lies inside piece n.
  constexpr bool InPiece(int64_t n, int64_t begin, int64_t length) const {
    int64_t size = PieceSize(n);
    return begin >= 0 && length >= 0 && begin <= size && length <= size - begin;
  }
};

struct PieceHashRec {
  std::string HashHex;               // 40 lower-case hexadecimal digits
  std::array<uint8_t, 20> Hash{};    // raw digest
};

struct TierUrlsRec {
  std::list<std::string> Urls;
};

struct MetaFileRec {
  int64_t Length = 0;
  std::list<std::string> Path;  // components as read from the .torrent file
  uint8_t Want = 0;             // 1 download, 3 do not download, 0 unset
};

// A parsed .torrent file.
struct TorrentMetaRec {
  std::string Announce;
  std::list<std::string> UrlList;
  std::list<TierUrlsRec> AnnounceList;
  std::string Publisher;
  std::string PublisherUrl;
  std::string Comment;
  std::string CreatedBy;
  int32_t CreationDate = 0;
  TextFormat Encoding = TextFormat::Utf8;
  std::string InfoHashHex;
  std::array<uint8_t, 20> InfoHash{};
  uint8_t MultiFile = 0;
  std::string Name;
  std::list<MetaFileRec> Files;
  int64_t TotalLength = 0;
  int32_t PieceLength = 0;
  std::vector<PieceHashRec> Pieces;
  uint8_t Private = 0;
  uint8_t Error = 0;
  std::string ErrorFile;

  PieceGeometry Geometry() const { return PieceGeometry{TotalLength, PieceLength}; }
};

// Progress of a create-torrent run, shown by the window.
struct CreateProgressRec {
  std::string CurrentFile;
  float Percent = 0;
};

using CreateProgressCallback = int (*)(const std::string& text, float percent, void* arg);

// The order and result of one create-torrent run.
struct CreateTorrentJobRec {
  std::string TorrentPath;
  std::string SourcePath;
  std::string CreatedBy;
  std::atomic<uint8_t> Cancel{0};
  uint8_t IsFolder = 0;
  std::list<std::string> UrlList;
  std::list<TierUrlsRec> AnnounceList;
  std::string Publisher;
  std::string PublisherUrl;
  std::string Comment;
  int32_t PieceLength = 0;
  uint8_t Private = 0;
  CreateProgressCallback ProgressCallback = nullptr;
  void* ProgressArg = nullptr;
  std::atomic<uint8_t> Error{0};
  std::string ErrorDetail;
  std::atomic<uint8_t> Done{0};
};

// One file found for a new torrent.
struct ScanFileRec {
  std::string RelativePath;  // below the base folder, "\" between components
  int64_t Size = 0;
};

// One priority address range of the local-peer settings. Addresses have
// the first octet in the low byte.
struct LocalRangeRec {
  std::string IpName;
  int32_t IpStart = 0;
  int32_t IpEnd = 0;
};

struct LocalPeerSettingsRec {
  uint8_t On = 0;
  uint8_t Percent = 0;
  uint8_t NoLimit_In = 0;
  uint8_t NoLimit_Out = 0;
  uint8_t Changed = 0;  // not stored; the network thread clears it when it copies the settings
  std::list<LocalRangeRec> Ranges;
};

struct PeerSettingsRec {
  uint8_t Pex = 0;
  int32_t MaxPeer = 0;  // known peers kept per torrent ([Peer] MaxPeer)
  LocalPeerSettingsRec LocalPeer;
};

// The values of "Setting.dat". The network thread keeps a deep copy.
struct SettingsRec {
  uint8_t MinimazeTray = 0;
  uint8_t CloseTray = 0;
  uint8_t BalloonTray = 0;
  uint8_t HideShowTray = 0;
  uint8_t Update = 0;

  uint16_t Port = 0;
  uint8_t RandomPort = 0;
  uint16_t MaxConnect = 0;
  uint16_t MaxPeer = 0;  // connected peers per torrent ([Lan] MaxPeer)
  uint16_t SlotTorrent = 0;

  uint8_t LanOptimization = 0;  // [LanOptimization] On
  uint8_t Check_InPeers = 0;
  int32_t Spin_InPeers = 0;
  uint8_t Check_OutPeers = 0;
  int32_t Spin_OutPeers = 0;
  uint8_t LimitPeer = 0;
  uint8_t LocPeer = 0;
  uint8_t NoHave = 0;

  uint16_t MaxActiveTorrent = 0;
  uint16_t MaxLoad = 0;
  uint8_t SerialLoadPiece = 0;

  PeerSettingsRec PeerSettings;

  uint16_t tr_MinInterval = 0;
  uint16_t tr_Interval = 0;
  uint8_t piece_ErrSha1DetectPeer = 0;
  uint16_t peer_CurnConnect = 0;
  uint16_t peer_TimeDisconnect = 0;
  uint16_t peer_Piece_TimeOut = 0;
  uint16_t peer_MaxRequest = 0;
  uint16_t peer_AllMaxRequest = 0;

  uint8_t usbPlug_On = 0;
  uint8_t usbPlug_Torrent_MaskView = 0;
  uint8_t usbPlug_SendDelay = 0;
  uint16_t usbPlug_FindDeviceDelay = 0;
  uint16_t usbPlug_PID = 0;
  uint16_t usbPlug_VID = 0;
  uint16_t usbPlug_VersionNumber = 0;
  uint16_t usbPlug_Index = 0;

  // Hosts of the pages opened in the browser ([Ex], after the numbers);
  // "" switches that page off.
  std::string WebSearchHost;
  std::string TorrentSearchHost;
  std::string PortCheckHost;
  std::string UpdateHost;
};

// One banned address of BanList (memory only).
struct BanRec {
  int32_t Ip = 0;     // address form: first octet in the lowest byte
  int32_t Added = 0;  // local seconds when set or last renewed
  int32_t Until = 0;  // > 0 end in the same seconds; 0 until exit (user); -1 bad data
};

// One range of IpFilterList, as in "ipfilter.dat".
struct IpFilterRangeRec {
  int32_t IpStart = 0;  // address form
  int32_t IpEnd = 0;    // address form, never below IpStart in numeric order
  std::string Description;
  uint16_t Level = 0;
};

// The settings block: SettingsRec first, then the values that are not in
// "Setting.dat". SettingsMutex guards all of it.
struct SettingsBlock : SettingsRec {
  Mutex SettingsMutex;
  int32_t RangeEditIndex = -2;
  uint8_t RangeEditMode = 0;
  uint8_t Pos = 0;
  uint8_t SettingsChanged = 0;
  uint8_t IP_Filter = 0;
  uint8_t IpFilterChanged = 0;
  uint8_t BanListChanged = 0;
  std::list<IpFilterRangeRec> IpFilterList;
  std::list<BanRec> BanList;
};

// The main window's part of "MainWin.dat".
struct MainWinState {
  int16_t WinX = 0;
  int16_t WinY = 0;
  int16_t WinW = 0;
  int16_t WinH = 0;
  int16_t SplitterPos = 0;
  int8_t TabPos = 0;
  int32_t State = 0;
  int32_t MainWinVisible = 0;
  uint8_t Speed_CoboBox = 0;
  uint8_t DomainsName = 0;
  std::string TorrentFilePath;
  std::string TorrentDirPath;
  std::string TorrentSavePath;
  std::array<int16_t, 14> TorrentListColumn{};
  std::array<int16_t, 5> TrackerListColumn{};
  std::array<int16_t, 12> PeerListColumn{};
  std::array<int16_t, 8> FilesListColumn{};
  std::array<int16_t, 6> PieceListColumn{};
  std::array<int32_t, 14> TorrentListOrder{};
  std::array<int32_t, 5> TrackerListOrder{};
  std::array<int32_t, 12> PeerListOrder{};
  std::array<int32_t, 8> FilesListOrder{};
  std::array<int32_t, 6> PieceListOrder{};
};

// --- the torrent record and its parts ------------------------------------

// An open file that belongs to one record. A copy of the record starts with
// the file closed: the torrent list and the network side each open their own.
class FileSlot {
 public:
  FileSlot() = default;
  FileSlot(const FileSlot&) {}
  FileSlot& operator=(const FileSlot& o) {
    if (this != &o) file_.reset();
    return *this;
  }
  FileSlot(FileSlot&&) noexcept = default;
  FileSlot& operator=(FileSlot&&) noexcept = default;

  bool is_open() const { return file_ && file_->is_open(); }
  plat::File* get() const { return file_.get(); }
  // Opens path in mode, closing what was open; null when it cannot be opened.
  plat::File* open(const std::string& path, plat::OpenMode mode) {
    file_ = std::make_unique<plat::File>();
    if (!file_->open(path, mode)) file_.reset();
    return file_.get();
  }
  void close() { file_.reset(); }

 private:
  std::unique_ptr<plat::File> file_;
};

// One stored part of a piece in the piece-state file: the record's key.
struct PieceFileEntryRec {
  int32_t PieceIndex = 0;
  int32_t Begin = 0;
  int32_t End = 0;  // exclusive
};

// A torrent's piece-state file.
struct PieceFileRec {
  std::string Path;
  FileSlot File;
  uint8_t State = 0;  // code of the last operation
  std::array<uint8_t, 20> InfoHash{};
};

// One file of a torrent and where it lies in the pieces.
struct FileRec {
  std::string Path;  // below the save folder, "\" between components
  int64_t Length = 0;
  uint8_t Priority = 0;  // 0 low, 1 normal, 2 high, 3 not downloaded
  int64_t DoneBytes = 0;
  uint8_t Allocated = 0;  // exists with exactly Length bytes
  int32_t FirstPiece = 0;
  int32_t LastPiece = 0;
  int32_t FirstPieceOffset = 0;
  int32_t LastPieceEnd = 0;  // bytes of the file's last piece up to the file's end
  int64_t StartOffset = 0;
  int64_t EndOffset = 0;  // inclusive
  FileSlot FileHandle;
  uint8_t OpenForWrite = 0;
};

// The files of a table without its spare last element.
inline size_t Piece_FileCount(const std::vector<FileRec>& files) { return files.empty() ? 0 : files.size() - 1; }

struct PieceMapRec {
  std::vector<uint8_t> HaveBits;  // ceil(pieces / 8) + 1 bytes; the last is spare
  std::vector<FileRec> Files;     // the torrent's files plus one spare zeroed element
  std::list<PieceFileEntryRec> PieceFileEntries;
};

struct FilesInfoRec {
  std::string SavePath;  // ends in "\"
  int64_t WantedBytes = 0;
  int64_t HaveBytes = 0;
  int32_t PieceCount = 0;
  int32_t PiecesHave = 0;
  int32_t WantedPieces = 0;  // -1 = not counted yet
  int32_t WantedPiecesHave = 0;
  PieceMapRec Map;
  std::string TorrentFileName;  // stored copy in SysFiles, "" = none
  std::string SingleFileName;
};

// One tracker tier of a torrent.
struct TierRec {
  std::list<std::string> Urls;
  int32_t UrlIndex = 0;
  int32_t TierId = 0;
  std::string Status;
  std::string TrackerId;
  uint8_t LastEvent = 0;     // 0 none, 1 started, 2 stopped
  uint8_t PendingEvent = 0;  // 0 none, 1 started, 2 stopped, 3 completed
  int32_t Countdown = 0;
  int32_t Interval = 0;
  int32_t MinInterval = 0;
  uint8_t ErrorCount = 0;
  int32_t Seeders = 0;
  int32_t Leechers = 0;
  uint8_t Failed = 0;
  uint8_t TrackerError = 0;
};

// A peer learned from a tracker or added by the user.
struct PeerCandidateRec {
  std::string PeerIdText;
  std::string IpText;
  int32_t Ip = 0;  // first octet in the low byte
  uint16_t Port = 0;
  int32_t TierId = -1;  // tier whose reply named the peer; -1 added by the user
  uint8_t IsNew = 0;
};

// --- tracker client ---------------------------------------------------------

// Announce events, shared by tiers, jobs and both wire formats.
enum : uint8_t { kEventNone = 0, kEventStarted = 1, kEventStopped = 2, kEventCompleted = 3 };

// The parameters of one announce.
struct AnnounceRequestRec {
  std::string Url;
  uint16_t Port = 0;
  int64_t Uploaded = 0;
  int64_t Downloaded = 0;
  int64_t Left = 0;
  uint8_t Event = 0;
  std::array<uint8_t, 20> InfoHash{};
  std::string TrackerId;
  uint16_t NumWant = 200;
  uint8_t Compact = 0;
  std::string Key;  // 8 upper-case hexadecimal digits
  uint8_t NoPeerId = 0;
};

// One queued announce, element of AnnounceQueue.
struct AnnounceJobRec {
  std::string TorrentKey;
  uint8_t Event = 0;
  uint8_t Taken = 0;
  AnnounceRequestRec Request;
  int32_t QueuedTime = 0;
};

// One peer of a tracker reply.
struct TrackerPeerRec {
  std::string PeerId;  // dictionary model only
  std::string IpText;  // dotted IPv4 address; empty when the reply gave none usable
  uint16_t Port = 0;
};

// A parsed announce reply.
struct TrackerReplyRec {
  int32_t Complete = 0;
  int32_t Incomplete = 0;
  int32_t Downloaded = 0;
  int32_t Interval = 0;
  int32_t MinInterval = 0;
  std::string TrackerId;
  std::string FailureReason;
  std::string WarningMessage;
  std::list<TrackerPeerRec> Peers;
};

// Reply parse state of an HTTP request slot between steps.
struct HttpReplyStateRec {
  std::string LineEnd;        // "\r\n", "\n\r", "\n" or "\r"; empty until found
  int64_t ContentLength = 0;  // > 0 when the header gave one
  int64_t BodyStart = 0;      // offset of the body in RxBuffer; 0 until the header end is found
  uint8_t Compressed = 0;
  uint8_t Chunked = 0;
};

// Request slot states.
enum : uint8_t {
  kSlotRearmed = 0,
  kSlotConnect = 1,   // HTTP: waiting for the connect; UDP: send the connect request
  kSlotSend = 2,      // send the announce
  kSlotReceive = 3,   // wait for the announce reply
  kSlotRedirect = 4,  // HTTP only
  kSlotDone = 5,
  kSlotUnreachable = 6,
  kSlotError = 7,
  kSlotTimedOut = 8,
  kSlotUdpConnectReply = 9,
};
enum : uint8_t { kProtocolHttp = 1, kProtocolUdp = 2 };

// One announce attempt in progress; owned by the tracker thread.
struct TrackerSlotRec {
  uint64_t Conn = 0;          // plat::NetConn: TCP being connected, or UDP addressed to the tracker
  uint64_t ConnectEvent = 0;  // plat::NetEvent of the non-blocking TCP connect
  std::string TorrentKey;
  std::string Message;
  std::string Location;  // HTTP redirect target
  std::string JobUrl;    // the job's URL as queued
  // The tier URL this slot serves: the job's URL, or the tier's next URL once
  // re-armed. A redirect changes Request.Url but not this, so the outcome
  // still finds its tier.
  std::string TierUrl;
  int32_t StartTime = 0;
  int32_t StateTime = 0;
  uint8_t Protocol = kProtocolHttp;
  uint8_t State = 0;
  uint8_t RedirectCount = 0;
  std::vector<uint8_t> RxBuffer;
  int32_t RxSize = 0;  // RxBuffer.size()
  int32_t RxUsed = 0;
  TrackerReplyRec Reply;
  AnnounceRequestRec Request;
  HttpReplyStateRec Http;
  int32_t UdpTxId = 0;
  int32_t UdpAction = 0;         // as received
  int32_t UdpReplyTxId = 0;      // as received
  int64_t UdpConnectionId = 0;   // as received (network byte order in memory)
};

// One pending host-name and country look-up of a peer row.
struct PeerInfoRequestRec {
  std::string TorrentKey;
  std::string IpText;
  int32_t Ip = 0;
  uint8_t Taken = 0;  // 1 while the peer-information thread works on it
};

// One resolved peer address, element of HostCache (newest first).
struct HostCacheRec {
  int32_t Ip = 0;
  int32_t FlagSlot = -1;  // an IconSlots value, -1 = no flag
  std::string HostName;   // never empty in the cache
  std::string CountryName;
};

// Argument and result of the country look-up.
struct FlagQueryRec {
  std::string Host;
  int32_t Ip = 0;
  int32_t FlagSlot = -1;
  std::string Country;
};

// One outgoing connect asked for (also the shape of a finished attempt
// handed back by the pump).
struct ConnectRequestRec {
  std::string TorrentKey;
  std::string IpText;
  uint64_t SocketEvent = 0;  // plat::NetEvent; 0 in every queued request
  uint16_t Port = 0;
  uint8_t Taken = 0;  // 1 once the pump has started it
};

// One socket whose connect is in progress.
struct ConnectingRec {
  std::string TorrentKey;
  std::string IpText;
  uint64_t Conn = 0;  // plat::NetConn
  uint16_t Port = 0;
  int32_t StartTime = 0;
  uint64_t SocketEvent = 0;
};

// One finished connect waiting for its peer; Conn 0 = it failed.
struct ConnectedRec {
  std::string TorrentKey;
  std::string IpText;
  uint64_t Conn = 0;
  uint64_t SocketEvent = 0;
  uint16_t Port = 0;
};

// What the network, tracker and peer-information threads share.
struct NetSharedRec {
  Mutex AnnounceQueueMutex;
  Semaphore AnnounceQueueSemaphore{0};  // signalled when jobs are queued; the tracker thread polls
  std::list<AnnounceJobRec> AnnounceQueue;
  Mutex PeerInfoMutex;  // PeerInfoQueue
  Semaphore PeerInfoSemaphore{0};
  std::list<PeerInfoRequestRec> PeerInfoQueue;
  std::atomic<uint8_t> StopAnnouncesQueued{0};
  std::string OwnPeerIdText;            // "-vk1440-" and 12 characters, drawn once per run
  std::array<uint8_t, 20> OwnPeerId{};  // the same 20 characters
  int32_t TrackerKey = 0;               // 0 to 2,147,483,647, drawn once per run
  std::string TrackerKeyHex;            // TrackerKey as 8 upper-case hexadecimal digits
  // The three stages of outgoing connects; network thread only.
  std::list<ConnectRequestRec> ConnectRequestList;
  std::list<ConnectingRec> ConnectingList;
  std::list<ConnectedRec> ConnectedList;
};

// One row of the peers tab.
struct PeerRowRec {
  std::string HostName;
  std::string CountryName;
  std::string ClientText;
  int32_t Ip = 0;
  std::string IpText;
  uint16_t Port = 0;
  std::string RequestsText;
  std::string FlagsText;
  uint16_t ProgressPermille = 0;
  uint16_t FlagSlot = 0xFFFF;
  int32_t PeerDownRate = 0;
  int64_t DownRate = 0;
  int64_t UpRate = 0;
  int64_t TotalUp = 0;
  int64_t TotalDown = 0;
};

// One row of the pieces-in-progress tab.
struct PieceRowRec {
  int32_t PieceIndex = 0;
  int32_t PieceSize = 0;
  int32_t Availability = 0;
  int32_t BlockCount = 0;
  std::vector<uint8_t> BlockStates;  // 0 free, 1 requested, 2 received
};

// A peer the user added by hand.
struct ManualPeerRec {
  std::string IpText;
  uint16_t Port = 0;
};

// A partly downloaded piece kept across a stop.
struct SavedPartialPieceRec {
  int32_t PieceIndex = 0;
  int32_t PieceSize = 0;
  std::vector<uint8_t> BlockMask;
};

// A good peer kept across a stop; stored as its 60 bytes.
struct SavedPeerRec {
  int32_t Ip = 0;
  uint16_t Port = 0;
  uint16_t PeerIdLength = 0;
  std::array<uint8_t, 52> PeerId{};
};

struct SwarmRec {
  int32_t NextTierId = 0;
  uint8_t TrackersFailed = 0;
  uint8_t NewCandidates = 0;
  int64_t AnnounceUploaded = 0;
  int64_t AnnounceDownloaded = 0;
  int64_t AnnounceLeft = 0;
  std::list<TierRec> Tiers;
  std::list<PeerCandidateRec> PeerCandidates;
  std::list<PeerRowRec> PeerRows;
  std::vector<uint8_t> AvailBits;
};

struct TorrentStatsRec {
  int64_t Downloaded = 0;
  int64_t Uploaded = 0;
  int32_t DownLimit = 0;
  int32_t UpLimit = 0;
  int64_t Wasted = 0;
  int32_t Eta = 0;
  float Ratio = 0;
  int32_t DownSpeed = 0;
  int32_t UpSpeed = 0;
  int32_t SeedsTotal = 0;
  int32_t SeedsActive = 0;
  int32_t PeersTotal = 0;
  int32_t PeersActive = 0;
  float Availability = 0;
  int32_t PexSeeds = 0;
  int32_t PexPeers = 0;
};

// Torrent states.
enum : uint8_t {
  kStateAdding = 0,
  kStateDownloading = 1,
  kStateSeeding = 2,
  kStatePaused = 3,
  kStateStopped = 4,
  kStateError = 5,
};
// TorrentRec.Flags bits.
enum : uint8_t { kFlagQueued = 1, kFlagForced = 2 };

// One torrent, element of Torrents.
struct TorrentRec {
  TorrentMetaRec Meta;
  FilesInfoRec FilesInfo;
  SwarmRec Swarm;
  TorrentStatsRec Stats;
  PieceFileRec PieceFile;
  uint8_t State = 0;
  uint8_t Flags = 0;
  std::string Label;
  int32_t AddedDate = 0;
  int32_t ActiveSeconds = 0;
  std::string Name;
  uint8_t Deleting = 0;
  std::array<uint8_t, 31> Reserved{};
  int32_t DownRate = 0;
  int32_t UpRate = 0;
  std::list<PieceRowRec> PieceRows;
  std::list<ManualPeerRec> ManualPeers;
  std::list<SavedPartialPieceRec> SavedPieces;
  std::list<SavedPeerRec> SavedPeers;
  std::vector<uint8_t> SavedPriorities;
};

// The selection of a detail list under its popup menu (the files list for
// priorities and opening).
struct SelectedRowRec {
  int64_t Row = -1;           // focused row (a file index), -1 = none
  std::string Text;           // its first-column text; empty = no valid selection
  std::vector<int32_t> Rows;  // every selected row, ascending
};

// The progress cell of one torrent, readable without the torrent-list lock.
struct ProgressRec {
  std::string TorrentKey;
  uint16_t ProgressPerMille = 0;
  uint16_t DrawnPerMille = 0;
};

// One torrent whose queue flag a queue pass changed.
struct QueueChangeRec {
  std::string TorrentKey;
  int64_t Change = 0;  // 1 active now, 2 held back now
};

// --- the network thread's records -------------------------------------------

// A list with a current element. Operations that act on "the current
// torrent" or "the current peer" read Cursor; walks nested in others save
// and restore it. Elements never move, so a saved cursor stays valid until
// its element is erased.
template <class T>
class CursorList {
 public:
  using iterator = typename std::list<T>::iterator;
  CursorList() = default;
  CursorList(const CursorList&) = delete;
  CursorList& operator=(const CursorList&) = delete;

  std::list<T> Items;
  iterator Cursor = Items.end();

  T* Current() { return Cursor == Items.end() ? nullptr : &*Cursor; }
  // Appends a default element and makes it current.
  T& Append() {
    Items.emplace_back();
    Cursor = std::prev(Items.end());
    return *Cursor;
  }
  void Clear() {
    Items.clear();
    Cursor = Items.end();
  }
  size_t size() const { return Items.size(); }
  bool empty() const { return Items.empty(); }
  iterator begin() { return Items.begin(); }
  iterator end() { return Items.end(); }
};

// One message waiting in a peer's send queue. The queue owns the block and
// frees it once the message is sent or dropped.
struct SendQueueRec {
  int32_t Length = 0;  // the whole message, length field included
  std::unique_ptr<uint8_t[]> Buffer;
};

// One 16 KiB block of a piece being downloaded.
struct BlockRec {
  int32_t Begin = 0;
  int32_t Length = 0;
  int32_t QueuedTime = 0;            // 0 = no request queued
  int32_t SentTime = 0;              // 0 = request not sent yet
  uint64_t Requester = 0;            // plat::NetConn of the peer asked; 0 = nobody
  uint8_t* Data = nullptr;           // into the piece buffer at Begin
  std::array<uint64_t, 2> DupRequesters{};  // extra peers asked in endgame
  uint8_t Received = 0;
  uint64_t Sender = 0;  // the connection whose copy of the data was kept
};

// One piece being downloaded; the record owns the piece buffer.
struct PieceInProgressRec {
  int32_t PieceIndex = 0;
  int32_t LastActivity = 0;
  int32_t PieceSize = 0;
  std::vector<BlockRec> Blocks;
  std::unique_ptr<uint8_t[]> Buffer;  // PieceSize bytes; Blocks[k].Data points into it
};

// PeerRec.Flags bits.
enum : uint32_t {
  kPeerLocal = 1,      // in a local address range
  kPeerIncoming = 2,   // the peer connected to us
  kPeerFromPex = 4,    // learned by peer exchange
  kPeerPexNew = 8,     // not announced by peer exchange yet
  kPeerSuspect = 32,   // suspect in a hash vote
  kPeerSelf = 64,      // this address is the client itself: never connected to
};
// PeerRec.ConnKind values.
enum : uint8_t { kConnNone = 0, kConnOutgoing = 1, kConnIncoming = 2 };

// One remote peer of a network torrent, connected or not.
struct PeerRec {
  std::string PeerIdText;
  std::string IpText;
  int32_t Ip = 0;  // first octet in the low byte
  uint16_t Port = 0;
  std::array<uint8_t, 8> Reserved{};
  uint8_t Status = 0;  // 0 idle, 1 active, 255 given up
  uint64_t Conn = 0;         // plat::NetConn; 0 = not connected
  uint64_t SocketEvent = 0;  // plat::NetEvent of an outgoing connection
  uint8_t ConnKind = kConnNone;
  uint8_t SendBlocked = 0;
  uint8_t HandshakeDone = 0;
  uint8_t Reachable = 0;
  int32_t FailedConnects = 0;
  int32_t LastConnectTime = 0;
  int32_t RetryNotBefore = 0;
  uint16_t IdleSeconds = 0;
  int32_t SilentSeconds = 0;
  int32_t InterestedSentTime = 0;
  uint8_t PeerChoking = 1;
  uint8_t PeerInterested = 0;
  uint8_t AmChoking = 1;
  uint8_t AmInterested = 0;
  int32_t PeerHaveCount = 0;
  std::vector<uint8_t> Bitfield;  // in-memory bit order, with the spare byte
  int32_t HeadBytesSent = 0;
  std::list<SendQueueRec> SendQueue;
  uint32_t Flags = 0;
  int32_t RxUsed = 0;
  int32_t RxCapacity = 0;
  std::unique_ptr<uint8_t[]> RxBuffer;
  int32_t DownBytesSec = 0;
  int32_t UpBytesSec = 0;
  int32_t DownRate = 0;
  int32_t UpRate = 0;
  int32_t AvgRequestAge = 0;
  std::list<int32_t> DownSamples;
  std::list<int32_t> UpSamples;
  std::list<int32_t> HaveRateSamples;
  int32_t PeakDownRate = 0;
  std::list<int32_t> PeakSamples;
  int64_t TotalDown = 0;
  int64_t TotalUp = 0;
  uint16_t RequestsReceived = 0;
  uint16_t RequestsSent = 0;
  int32_t HavesReceived = 0;
  uint8_t RequestState = 0;  // 0 not asked, 1 first request out, 2 delivered
  uint16_t Outstanding = 0;
  uint16_t RequestQuota = 0;
  uint8_t Penalty = 0;
  std::string ClientText;
  uint8_t UtPexId = 0;
  uint8_t PexFlags = 0;
  // Requests (index, begin, length) that were sent and then cancelled or
  // given up, oldest first: a late block for one of them is dropped quietly.
  std::list<std::array<int32_t, 3>> CancelledRequests;
};

// A verified piece kept in memory for uploads.
struct PieceCacheRec {
  int32_t PieceIndex = 0;
  int32_t LastUse = 0;
  std::unique_ptr<uint8_t[]> Data;  // PieceLength + 2 bytes
};

// One peer that supplied a block of a piece under hash vote.
struct HashVoterRec {
  uint64_t Conn = 0;      // plat::NetConn, the voter's identity
  std::string BlockSha1;  // lower-case hex of its answer; "" = none yet
  uint8_t Asked = 0;
};

// A piece that failed its check, while its senders are asked again.
struct HashVoteRec {
  int32_t PieceIndex = 0;
  int32_t TestBegin = 0;
  int32_t TestLength = 0;
  int32_t Started = 0;
  std::list<HashVoterRec> Voters;
};

// The network thread's copy of one torrent. The piece cache and the hash
// votes join it with the transfer engine.
struct NetTorrentRec {
  uint8_t State = 0;
  // Sorted choker runs since this torrent's last shuffled one. Counted per
  // torrent: one count shared by all made the same torrents take every
  // shuffled run, and the others never gave a new peer a slot.
  uint8_t ChokeSortCount = 0;
  uint8_t Flags = 0;
  uint8_t SaveFlags = 0;
  uint8_t Private = 0;
  uint8_t Endgame = 0;
  std::string Key;
  std::array<uint8_t, 20> InfoHash{};
  int32_t PieceLength = 0;
  int64_t TotalSize = 0;
  std::string Name;
  int32_t MaxInFlight = 0;
  int64_t WastedBytes = 0;
  int32_t DownRate = 0;
  int32_t UpRate = 0;
  int32_t DownLimit = 0;
  int32_t UpLimit = 0;
  int32_t UpUsed = 0;
  int32_t DownUsed = 0;
  int32_t SendChunk = 0;
  std::list<int32_t> DownSamples;
  std::list<int32_t> UpSamples;
  int32_t PeakDownRate = 0;
  std::list<int32_t> PeakSamples;
  FilesInfoRec FilesInfo;
  PieceFileRec PieceFile;
  int64_t SessionUp = 0;
  int64_t SessionDown = 0;
  CursorList<PeerRec> Peers;
  int32_t ConnectedPeers = 0;
  int32_t SendRoundStart = 0;
  // The state the copy had when its last step ended (0 before the first): a
  // copy its step left stopped (the record was stopped) is told apart from
  // one the network side stopped since, for instance on a piece-state file
  // it could not open; only the second keeps the record from starting again.
  uint8_t SteppedState = 0;
  std::vector<std::string> PieceHashes;
  int32_t PieceCacheMax = 0;
  int32_t MaxPiecesInProgress = 0;
  int32_t OutstandingRequests = 0;
  std::list<PieceInProgressRec> PiecesInProgress;
  uint8_t RestorePending = 0;
  // The second in which the copy was found to have no peer it could
  // connect to (no connect pass for it in that second).
  int32_t NoConnectCandidateSecond = 0;
  std::list<SavedPartialPieceRec> SavedPartialPieces;
  std::list<PieceCacheRec> PieceCache;  // most recently used first
  std::list<HashVoteRec> HashVotes;

  PieceGeometry Geometry() const { return PieceGeometry{TotalSize, PieceLength}; }
  // The peer of a connection; Peers.end() for none and for 0.
  CursorList<PeerRec>::iterator PeerOf(uint64_t conn) {
    if (conn == 0) return Peers.end();
    auto it = Peers.begin();
    while (it != Peers.end() && it->Conn != conn) ++it;
    return it;
  }
};

// One range of the network thread's copy of the filter (address form).
struct IpRangeRec {
  int32_t IpStart = 0;
  int32_t IpEnd = 0;
};

// The network thread's filter and ban arrays. NetContext carries these
// fields (deriving from this record lets it be passed as it is).
struct BlockPeerNetRec {
  std::vector<int32_t> BannedIps;     // the BanRec.Ip values in list order
  std::vector<IpRangeRec> IpFilter;   // the IpFilterList ranges in list order
  uint8_t IpFilterOn = 0;             // copy of the IP_Filter switch
};

// A connection of the listen server whose handshake is not complete yet.
struct PendingIncomingRec {
  plat::NetConn Conn = 0;
  int32_t Since = 0;  // NetContextRec::Now at its accept (or its first data)
  std::vector<uint8_t> Bytes;  // empty while it has sent nothing
};

// The network thread's context: traffic counters, budgets, the clock, the
// filter and ban arrays (from BlockPeerNetRec), its settings snapshot and the
// table of network torrents.
struct NetContextRec : BlockPeerNetRec {
  NetContextRec() = default;
  NetContextRec(const NetContextRec&) = delete;
  NetContextRec& operator=(const NetContextRec&) = delete;

  int32_t DownBytesSec = 0;
  int32_t UpBytesSec = 0;
  int64_t RawBytesIn = 0;
  int64_t RawBytesOut = 0;
  int32_t DownLimit = 0;
  int32_t UpLimit = 0;
  int32_t DownUsed = 0;
  int32_t UpUsed = 0;
  int32_t Connections = 0;
  int32_t Now = 0;
  uint16_t TorrentConnShare = 2;
  uint8_t SavePartialPending = 0;
  std::list<FileSlot> FilesToClose;
  SettingsRec Settings;
  CursorList<NetTorrentRec> Torrents;
  std::list<uint16_t> LoopSamples;
  // Listen-server connections waiting for their handshake or its rest, in
  // the order they came.
  std::list<PendingIncomingRec> PendingIncoming;
  // Addresses (address form) and ports found to be the client itself, for
  // the whole run.
  std::vector<std::pair<int32_t, uint16_t>> SelfAddresses;

  // Back to the state at program start (the thread's end empties it).
  void Clear() {
    static_cast<BlockPeerNetRec&>(*this) = BlockPeerNetRec{};
    DownBytesSec = UpBytesSec = 0;
    RawBytesIn = RawBytesOut = 0;
    DownLimit = UpLimit = DownUsed = UpUsed = Connections = Now = 0;
    TorrentConnShare = 2;
    SavePartialPending = 0;
    FilesToClose.clear();
    Settings = SettingsRec{};
    Torrents.Clear();
    LoopSamples.clear();
    PendingIncoming.clear();
    SelfAddresses.clear();
  }

  NetTorrentRec* Torrent() { return Torrents.Current(); }
  PeerRec* Peer() {
    NetTorrentRec* t = Torrents.Current();
    return t ? t->Peers.Current() : nullptr;
  }
};

}  // namespace vk
