// The USB display module: a HID device with a 2 x 16 character screen and
// two buttons that shows one torrent and steps through the torrents. The
// module thread, device discovery, the screens and the buttons live here;
// the system's HID calls sit behind UsbHidBackend (usb/UsbHid.cpp on Win32,
// a fake in the tests).
#pragma once
#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace vk {

// --- the device side ------------------------------------------------------------

using HidHandle = intptr_t;  // 0 = none

struct HidAttributesRec {
  uint16_t VendorId = 0;
  uint16_t ProductId = 0;
  uint16_t VersionNumber = 0;
};

enum class HidReadStatus : uint8_t {
  Done,     // the read ended: got bytes, or error holds the system error code
  Pending,  // no report within the wait; the read stays under way
  Stopped,  // the stop signal came
};

// What the module needs of the system's HID and device set-up functions.
// Error codes are the system's (31 device not functioning, 1167 device not
// connected, ...).
class UsbHidBackend {
 public:
  virtual ~UsbHidBackend() = default;
  // Loads the libraries and looks up their entry points; false when one is missing.
  virtual bool Load() = 0;
  virtual void Unload() = 0;
  // Walks the present HID interfaces in the set's order, at most 256, until
  // visit returns false. false when there is no device set.
  virtual bool EnumerateDevices(const std::function<bool(const std::string& path)>& visit) = 0;
  // Opens the device for reading and writing, not inheritable; 0 on failure.
  virtual HidHandle Open(const std::string& path) = 0;
  // Cancels a read or write still under way, waits for it, then closes.
  virtual void Close(HidHandle h) = 0;
  virtual bool GetAttributes(HidHandle h, HidAttributesRec& attrs) = 0;
  // Fills up to bytes bytes of UTF-16 text; the text need not be terminated.
  virtual bool GetProductString(HidHandle h, char16_t* buffer, uint32_t bytes) = 0;
  // Writes one output report; returns the bytes written, with error set when fewer.
  virtual uint32_t WriteReport(HidHandle h, const uint8_t* data, uint32_t n, uint32_t& error) = 0;
  // Reads one input report of n bytes: starts a read, or goes on with the
  // one under way, and waits up to wait_ms or until the stop signal.
  virtual HidReadStatus ReadReport(HidHandle h, uint8_t* data, uint32_t n, uint32_t wait_ms, uint32_t& got,
                                   uint32_t& error) = 0;
  // The stop signal ends every wait of ReadReport, WriteReport and WaitStop.
  virtual void SignalStop() = 0;
  virtual void ClearStop() = 0;
  // true when the stop signal is set or comes within ms.
  virtual bool WaitStop(uint32_t ms) = 0;
};

// --- records and state ----------------------------------------------------------------

// The settings of group Ex that the module reads each time it needs them.
struct UsbPlugSettingsRec {
  uint8_t On = 0;
  uint8_t MaskView = 63;
  uint8_t SendDelay = 2;
  uint16_t FindDeviceDelay = 800;
  uint16_t PID = 8210;
  uint16_t VID = 8194;
  uint16_t VersionNumber = 2;
  uint16_t Index = 0;
};

// One row of the display list, in the torrent list's row order.
struct UsbPlugRowRec {
  std::string Name;
  int64_t DownRate = 0;  // bytes per second
  int64_t UpRate = 0;
  int16_t ProgressPerMille = 0;
  uint8_t State = 0;  // 0 adding ... 5 error
};

struct UsbPlugEnvRec {
  UsbHidBackend* Backend = nullptr;
  // Empty: the values of Settings, copied under a try of SettingsMutex (the
  // last copy when it is busy).
  std::function<UsbPlugSettingsRec()> ReadSettings;
  // A line at the end of the log list; the text carries its time stamp.
  std::function<void(const std::string& text, int image)> LogList_Append;
  // Text to the system's ANSI code page; empty: plat::Text_Utf8ToAnsi.
  std::function<std::string(std::string_view utf8)> ToAnsi;
  // Tests drive the passes themselves: Start starts no thread.
  bool NoThread = false;
};
extern UsbPlugEnvRec UsbPlugEnv;

// The module's block. The handles and counters belong to the module thread
// (and to Start and Stop while no module thread runs); the fields other
// threads touch are atomic; UsbPlugMutex guards UsbPlugRows and lives for
// the whole run.
struct UsbPlugStateRec {
  std::thread UsbPlugThreadHandle;
  std::atomic<HidHandle> UsbPlugReadHandle{0};
  std::atomic<HidHandle> UsbPlugWriteHandle{0};
  std::mutex UsbPlugMutex;
  std::string UsbPlugProductName;
  std::vector<UsbPlugRowRec> UsbPlugRows;
  std::atomic<int32_t> UsbPlugRowCount{0};  // UsbPlugRows.size(), for the button steps
  // Shown row: -1 before the first, the row count past the last. Also
  // "UsbPlug_NumTorrent" of "MainWin.dat".
  std::atomic<int32_t> UsbPlug_NumTorrent{0};
  uint16_t UsbPlugPollCounter = 0;
  uint16_t UsbPlugSendCounter = 0;
  std::atomic<uint8_t> UsbPlugRunning{0};
  uint8_t UsbPlugDevicePresent = 0;
  std::atomic<uint8_t> UsbPlugFlags{0};  // bit 0: the next screen shows the row number
  uint8_t UsbPlugErrorCount = 0;
  uint8_t UsbPlugLastButtons = 0;
  bool UsbPlugLibrariesLoaded = false;
  std::atomic<bool> UsbPlugStoppedItself{false};
};
extern UsbPlugStateRec UsbPlugState;

inline constexpr uint32_t kUsbPassMs = 40;
inline constexpr int kUsbLogImageInfo = 28;
inline constexpr int kUsbLogImageError = 25;
inline constexpr uint32_t kUsbErrDeviceNotFunctioning = 31;
inline constexpr uint32_t kUsbErrDeviceNotConnected = 1167;
inline constexpr uint16_t kUsbAnyVersion = 65535;
inline constexpr size_t kUsbProductChars = 126;
inline constexpr int kUsbScreenSize = 32;
inline constexpr uint32_t kUsbOutputReportSize = 9;
inline constexpr uint32_t kUsbInputReportSize = 2;

inline constexpr const char* kMsgUsbStarted = "Успешная инициализация USB-модуля.";
inline constexpr const char* kMsgUsbStartFailed = "Сбой при инициализации USB-модуля.";
inline constexpr const char* kMsgUsbStopped = "USB-модуль отключен.";
inline constexpr const char* kMsgUsbAttached = "Подключено USB HID устройство: '";
inline constexpr const char* kMsgUsbDetached = "Отключено USB HID устройство: '";
inline constexpr const char* kMsgUsbExchangeFailed =
    "Произошел сбой при обмене данными с USB устройством. Завершение работы USB-модуля.";

// --- the module -----------------------------------------------------------------------

// Nothing when the module runs already. Returns 0.
int UsbPlug_Start();
// From the module thread (after an exchange failure) the thread ends by
// itself; from any other thread the stop signal ends the thread's waits and
// its reads, the thread is joined, and only then are the handles closed and
// the libraries unloaded. Returns 0.
int UsbPlug_Stop();
// Starts or stops the module when its running state differs from usbPlug_On.
int UsbPlug_ApplySetting();
// The shut-down: stops a running module, and joins and unloads after a
// module that stopped itself. Logs only when it stops a running module.
void UsbPlug_Shutdown();
bool UsbPlug_IsRunning();
// A device is attached (the popup menu's "Дополнительно").
bool UsbPlug_IsAttached();
// Menu item 103: show this row next, with its number.
void UsbPlug_ShowTorrent(int32_t row);

void UsbPlug_Thread();
// One pass of the module thread; pass counts 5, 0, 1, ... 5 between screen
// sends. true when the pass's wait was spent in the device read.
bool UsbPlug_RunPass(int& pass);
int UsbPlug_PollDevice();
uint8_t UsbPlug_IsDevicePresent(uint16_t pid, uint16_t vid, uint16_t version, uint16_t index);
HidHandle UsbPlug_OpenDevice(uint16_t pid, uint16_t vid, uint16_t version, uint16_t index);
std::string UsbPlug_GetProductName(HidHandle h);
int UsbPlug_CountError();

// --- the screen and the buttons ---------------------------------------------------------

int UsbPlug_SetTorrentList(const std::vector<UsbPlugRowRec>& rows);
int UsbPlug_SendScreen();
// true when the pass's wait was spent in the read.
bool UsbPlug_ReadButtons();
bool UsbPlug_IsTorrentShown(int64_t row);
uint8_t UsbPlug_ToLcdChar(uint8_t ansi);
std::string UsbPlug_FormatSize(int64_t bytes, int decimals);
// The 32 display codes of one screen. number: show the row number in front
// of the name; cleared when a row was shown with it.
std::array<uint8_t, kUsbScreenSize> UsbPlug_BuildScreen(const std::vector<UsbPlugRowRec>& rows, int32_t shown,
                                                        bool& number,
                                                        const std::function<std::string(std::string_view)>& to_ansi);

}  // namespace vk
