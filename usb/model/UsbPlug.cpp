/*
 * Shows one torrent at a time on a 32-character USB display and lets its buttons step through the
 * list. UsbPlug_Start loads the back end and starts a thread whose passes look for the device,
 * wait for a button and, one pass in six, offer a screen for sending. The row refresh hands over a
 * copy of the list under UsbPlugMutex, while the handles, the row number and the flags are
 * atomics. g_control puts starts and stops from outside in order; the module thread stops itself
 * without it and leaves the join and the unload to a later control call.
 */
#include "usb/model/UsbPlug.h"

#include <chrono>
#include <cstdio>
#include <system_error>

#include "core/Settings.h"
#include "core/misc.h"
#include "platform/text.h"

namespace vk {

UsbPlugEnvRec UsbPlugEnv;
UsbPlugStateRec UsbPlugState;

namespace {

UsbPlugStateRec& S() { return UsbPlugState; }

// Start, Stop and the shut-down, one at a time.
std::mutex g_control;
// Tells UsbPlug_Stop that it runs on the module thread. There it must not take g_control, because
// another stop may hold that mutex while joining this very thread.
thread_local bool t_module_thread = false;

// Does not wait for SettingsMutex: if it is busy, the values of the last successful read are
// returned, or the defaults before the first one. last_mutex guards that copy, which several
// threads use.
UsbPlugSettingsRec ReadSettings() {
  if (UsbPlugEnv.ReadSettings) return UsbPlugEnv.ReadSettings();
  static std::mutex last_mutex;
  static UsbPlugSettingsRec last;
  std::lock_guard<std::mutex> g(last_mutex);
  if (Settings.SettingsMutex.try_lock()) {
    std::lock_guard<Mutex> lock(Settings.SettingsMutex, std::adopt_lock);
    last.On = Settings.usbPlug_On;
    last.MaskView = Settings.usbPlug_Torrent_MaskView;
    last.SendDelay = Settings.usbPlug_SendDelay;
    last.FindDeviceDelay = Settings.usbPlug_FindDeviceDelay;
    last.PID = Settings.usbPlug_PID;
    last.VID = Settings.usbPlug_VID;
    last.VersionNumber = Settings.usbPlug_VersionNumber;
    last.Index = Settings.usbPlug_Index;
  }
  return last;
}

void Log(const std::string& text, int image) {
  if (UsbPlugEnv.LogList_Append) UsbPlugEnv.LogList_Append(Log_FormatTimeStamp() + text, image);
}

std::string ToAnsi(std::string_view utf8) {
  return UsbPlugEnv.ToAnsi ? UsbPlugEnv.ToAnsi(utf8) : plat::Text_Utf8ToAnsi(utf8);
}

bool Running() { return S().UsbPlugRunning.load() == 1; }

void CloseHandles() {
  UsbHidBackend* b = UsbPlugEnv.Backend;
  // The exchange hands each handle to one caller only, so it cannot be closed twice, and other
  // threads see 0 from then on.
  for (auto* h : {&S().UsbPlugReadHandle, &S().UsbPlugWriteHandle})
    if (HidHandle old = h->exchange(0); old && b) b->Close(old);
}

// What a stop resets; the libraries and the thread are the caller's.
void ResetFields() {
  UsbPlugStateRec& s = S();
  s.UsbPlugProductName.clear();
  s.UsbPlug_NumTorrent = 0;
  s.UsbPlugDevicePresent = 0;
  s.UsbPlugPollCounter = 0;
  s.UsbPlugSendCounter = 0;
  s.UsbPlugFlags = 0;
  s.UsbPlugErrorCount = 0;
  // Rows and their count change together under the mutex, so the list and the number of rows
  // agree.
  std::lock_guard<std::mutex> g(s.UsbPlugMutex);
  s.UsbPlugRows.clear();
  s.UsbPlugRowCount = 0;
}

// After a module thread that stopped itself, or before a new start.
void JoinAndUnload() {
  UsbPlugStateRec& s = S();
  // The thread calls into the libraries, so it must have ended before they are unloaded.
  if (s.UsbPlugThreadHandle.joinable()) s.UsbPlugThreadHandle.join();
  s.UsbPlugStoppedItself = false;
  if (s.UsbPlugLibrariesLoaded && UsbPlugEnv.Backend) UsbPlugEnv.Backend->Unload();
  s.UsbPlugLibrariesLoaded = false;
}

// g_control held, not on the module thread.
void StopLocked() {
  UsbPlugStateRec& s = S();
  // Order matters here. The flag falls before the signal, so the woken thread sees it and leaves
  // its loop; the handles are closed only after the join, because the thread may still be using
  // them.
  s.UsbPlugRunning = 0;
  if (UsbPlugEnv.Backend) UsbPlugEnv.Backend->SignalStop();
  if (s.UsbPlugThreadHandle.joinable()) s.UsbPlugThreadHandle.join();
  s.UsbPlugStoppedItself = false;
  CloseHandles();
  JoinAndUnload();
  ResetFields();
  Log(kMsgUsbStopped, kUsbLogImageInfo);
}

void HandleExchangeError(uint32_t error) {
  // These two results are passed over without touching the error count.
  if (error == 0 || error == kUsbErrDeviceNotFunctioning) return;
  if (error == kUsbErrDeviceNotConnected) {
    // Takes one extra step of the poll, which only advances its counter unless a search is due.
    UsbPlug_PollDevice();
    return;
  }
  // One such error is enough to stop the module: from 0 the count goes to 10, UsbPlug_CountError
  // makes it 11, and that is above its limit of 7.
  S().UsbPlugErrorCount = static_cast<uint8_t>(S().UsbPlugErrorCount + 10);
  UsbPlug_CountError();
}

// --- display codes --------------------------------------------------------------------

const uint8_t kLcdLetters[64] = {
    0x41, 0xA0, 0x42, 0xA1, 0xE0, 0x45, 0xA3, 0xA4, 0xA5, 0xA6, 0x4B, 0xA7, 0x4D, 0x48, 0x4F, 0xA8,
    0x50, 0x43, 0x54, 0xA9, 0xAA, 0x58, 0xE1, 0xAB, 0xAC, 0xE2, 0xAD, 0xAE, 0x62, 0xAF, 0xB0, 0xB1,
    0x61, 0xB2, 0xB3, 0xB4, 0xE3, 0x65, 0xB6, 0xB7, 0xB8, 0xB9, 0xBA, 0xBB, 0xBC, 0xBD, 0x6F, 0xBE,
    0x70, 0x63, 0xBF, 0x79, 0xE4, 0x78, 0xE5, 0xC0, 0xC1, 0xE6, 0xC2, 0xC3, 0xC4, 0xC5, 0xC6, 0xC7,
};
// "Список пуст", "Начало списка", "Конец списка" in display codes.
const uint8_t kScreenEmpty[] = {0x43, 0xBE, 0xB8, 0x63, 0x6F, 0xBA, 0x20, 0xBE, 0x79, 0x63, 0xBF};
const uint8_t kScreenBegin[] = {0x48, 0x61, 0xC0, 0x61, 0xBB, 0x6F, 0x20, 0x63, 0xBE, 0xB8, 0x63, 0xBA, 0x61};
const uint8_t kScreenEnd[] = {0x4B, 0x6F, 0xBD, 0x65, 0xE5, 0x20, 0x63, 0xBE, 0xB8, 0x63, 0xBA, 0x61};
// Д З Р П С О: the first letters of the state names.
const uint8_t kStateLetters[6] = {0xE0, 0xA4, 0x50, 0xA8, 0x43, 0x4F};

// The screen's working buffer: a text may run past position 31, never past
// the buffer's end.
class ScreenBuffer {
 public:
  // Blanks fill what the text does not reach, so nothing of the previous screen remains.
  ScreenBuffer() { buf_.fill(0x20); }
  // Writes the codes from pos on, stopping at limit; returns the position
  // after the text as if nothing had been cut.
  int Put(int pos, const uint8_t* codes, size_t n, int limit = kSize) {
    // The position keeps counting past the limit: 20 codes from 0 with limit 16 fill 0 to 15 and
    // return 20. Callers use this to learn how long the text really was.
    for (size_t i = 0; i < n; ++i, ++pos)
      if (pos >= 0 && pos < limit && pos < kSize) buf_[static_cast<size_t>(pos)] = codes[i];
    return pos;
  }
  // One byte gives one display position, so the text must be in the ANSI code page and not in
  // UTF-8.
  int PutText(int pos, std::string_view ansi, int limit = kSize) {
    for (char c : ansi) {
      const uint8_t code = UsbPlug_ToLcdChar(static_cast<uint8_t>(c));
      pos = Put(pos, &code, 1, limit);
    }
    return pos;
  }
  std::array<uint8_t, kUsbScreenSize> Screen() const {
    std::array<uint8_t, kUsbScreenSize> s{};
    for (int i = 0; i < kUsbScreenSize; ++i) s[static_cast<size_t>(i)] = buf_[static_cast<size_t>(i)];
    return s;
  }

 private:
  static constexpr int kSize = 64;
  std::array<uint8_t, kSize> buf_{};
};

}  // namespace

// --- module ---------------------------------------------------------------------------

bool UsbPlug_IsRunning() { return Running(); }
// Judged by the write handle alone.
bool UsbPlug_IsAttached() { return S().UsbPlugWriteHandle.load() != 0; }

// The row is stored before the flag, so a sender that sees bit 0 also sees this row. Bit 0 asks
// for the row number in front of the name. The row is not checked here; one outside the list gives
// the begin or end screen.
void UsbPlug_ShowTorrent(int32_t row) {
  S().UsbPlug_NumTorrent = row;
  S().UsbPlugFlags.fetch_or(1);
}

// Returns 0 whether or not the start worked; UsbPlug_IsRunning tells the outcome.
int UsbPlug_Start() {
  std::lock_guard<std::mutex> g(g_control);
  UsbPlugStateRec& s = S();
  if (s.UsbPlugRunning.load() == 1) return 0;
  // A thread that stopped itself after a failure has ended or is ending.
  JoinAndUnload();
  UsbHidBackend* b = UsbPlugEnv.Backend;
  bool ok = b && b->Load();
  if (ok) {
    s.UsbPlugLibrariesLoaded = true;
    s.UsbPlugPollCounter = 0;
    s.UsbPlugDevicePresent = 0;
    s.UsbPlugErrorCount = 0;
    s.UsbPlugFlags = 0;
    s.UsbPlugProductName.clear();
    s.UsbPlugSendCounter = ReadSettings().SendDelay;  // the first screen goes out at once
    // The previous stop left the event set, and every wait of the new thread would return at once.
    b->ClearStop();
    // Must be set before the thread exists, or its loop could end before the first pass.
    s.UsbPlugRunning = 1;
    Log(kMsgUsbStarted, kUsbLogImageInfo);
    if (!UsbPlugEnv.NoThread) {
      try {
        s.UsbPlugThreadHandle = std::thread(UsbPlug_Thread);
      } catch (const std::system_error&) {
        ok = false;
      }
    }
  }
  if (!ok) {
    Log(kMsgUsbStartFailed, kUsbLogImageError);
    // Undoes a partial start as well, such as loaded libraries with no thread.
    StopLocked();
  }
  return 0;
}

int UsbPlug_Stop() {
  if (t_module_thread) {
    // The thread cannot join itself: it closes its handles and logs the stop
    // on its way out; the next start or the shut-down joins and unloads.
    S().UsbPlugStoppedItself = true;
    S().UsbPlugRunning = 0;
    return 0;
  }
  std::lock_guard<std::mutex> g(g_control);
  StopLocked();
  return 0;
}

// Does nothing when the module is already in the wanted state. Only the value 1 counts as on.
int UsbPlug_ApplySetting() {
  const bool on = ReadSettings().On == 1;
  if (Running() == on) return 0;
  return on ? UsbPlug_Start() : UsbPlug_Stop();
}

void UsbPlug_Shutdown() {
  std::lock_guard<std::mutex> g(g_control);
  if (Running()) {
    StopLocked();
    return;
  }
  // The module may have stopped itself earlier, with its thread not joined and its libraries still
  // loaded.
  JoinAndUnload();
}

void UsbPlug_Thread() {
  t_module_thread = true;
  // Starting at 5 makes the first pass offer a screen.
  int pass = 5;
  while (Running()) {
    const bool waited = UsbPlug_RunPass(pass);
    // Skipped if reading the buttons has already used up the time of this pass. The wait ends
    // early on a stop.
    if (!waited && Running() && UsbPlugEnv.Backend) UsbPlugEnv.Backend->WaitStop(kUsbPassMs);
  }
  // Only after the thread stopped itself; otherwise StopLocked closes the handles and logs the
  // stop.
  if (S().UsbPlugStoppedItself.load()) {
    CloseHandles();
    ResetFields();
    Log(kMsgUsbStopped, kUsbLogImageInfo);
  }
  t_module_thread = false;
}

// Polls first, so a device just found can be read and written in the same pass. After a screen the
// counter runs from 0 to 5 again, which makes it every sixth pass. The result tells whether the
// button read took up the waiting time.
bool UsbPlug_RunPass(int& pass) {
  UsbPlug_PollDevice();
  const bool waited = UsbPlug_ReadButtons();
  if (pass == 5) {
    UsbPlug_SendScreen();
    pass = 0;
  } else {
    ++pass;
  }
  return waited;
}

int UsbPlug_PollDevice() {
  UsbPlugStateRec& s = S();
  const UsbPlugSettingsRec set = ReadSettings();
  if (!Running() || set.On != 1) return 0;
  // Each skipped call counts as 200: with a delay of 1000 five calls pass and the sixth searches.
  // A delay of 0 searches on every call.
  if (static_cast<uint32_t>(s.UsbPlugPollCounter) * 200 < set.FindDeviceDelay) {
    ++s.UsbPlugPollCounter;
    return 0;
  }
  s.UsbPlugPollCounter = 0;
  const uint8_t present = UsbPlug_IsDevicePresent(set.PID, set.VID, set.VersionNumber, set.Index);
  // Only a change goes further, so attaching and detaching are each handled once.
  if (present == s.UsbPlugDevicePresent) return 0;
  if (present) {
    s.UsbPlugDevicePresent = 1;
    CloseHandles();
    s.UsbPlugReadHandle = UsbPlug_OpenDevice(set.PID, set.VID, set.VersionNumber, set.Index);
    s.UsbPlugWriteHandle = UsbPlug_OpenDevice(set.PID, set.VID, set.VersionNumber, set.Index);
    if (HidHandle w = s.UsbPlugWriteHandle.load()) {
      s.UsbPlugProductName = UsbPlug_GetProductName(w);
      Log(kMsgUsbAttached + s.UsbPlugProductName + "'.", kUsbLogImageInfo);
    }
    // The first screen after attaching shows the row number too.
    s.UsbPlugFlags.fetch_or(1);
  } else {
    s.UsbPlugDevicePresent = 0;
    CloseHandles();
    Log(kMsgUsbDetached + s.UsbPlugProductName + "'.", kUsbLogImageInfo);
    s.UsbPlugProductName.clear();
  }
  return 0;
}

// Present means that a matching device can be opened; the trial handle is closed again at once.
uint8_t UsbPlug_IsDevicePresent(uint16_t pid, uint16_t vid, uint16_t version, uint16_t index) {
  HidHandle h = UsbPlug_OpenDevice(pid, vid, version, index);
  if (!h) return 0;
  UsbPlugEnv.Backend->Close(h);
  return 1;
}

// Returns the matching device number index, counted from 0, and the caller must close it. With
// index 1 and two matches, the first is closed and the second returned. The result is 0 if the
// module is not running.
HidHandle UsbPlug_OpenDevice(uint16_t pid, uint16_t vid, uint16_t version, uint16_t index) {
  UsbHidBackend* b = UsbPlugEnv.Backend;
  if (!b) return 0;
  HidHandle result = 0;
  uint32_t matches = 0;
  b->EnumerateDevices([&](const std::string& path) {
    if (!Running()) return false;
    const HidHandle h = b->Open(path);
    // A device that cannot be opened is passed over and does not count as a match.
    if (!h) return true;
    HidAttributesRec a;
    const bool match = b->GetAttributes(h, a) && a.ProductId == pid && a.VendorId == vid &&
                       (a.VersionNumber == version || version == kUsbAnyVersion);
    if (match && matches++ == index) {
      result = h;
      return false;
    }
    b->Close(h);
    return true;
  });
  return result;
}

std::string UsbPlug_GetProductName(HidHandle h) {
  if (!h || !UsbPlugEnv.Backend) return {};
  // 126 characters and a terminator that the call can never overwrite.
  char16_t buf[kUsbProductChars + 1] = {};
  if (!UsbPlugEnv.Backend->GetProductString(h, buf, kUsbProductChars * sizeof(char16_t))) return {};
  buf[kUsbProductChars] = 0;
  return Text_Utf16ToUtf8(std::u16string_view(buf));
}

// Above 7 the module gives up. A fully written report sets the count back to 0. On the module
// thread the stop only marks the end, and the loop finishes afterwards.
int UsbPlug_CountError() {
  UsbPlugStateRec& s = S();
  ++s.UsbPlugErrorCount;
  if (s.UsbPlugErrorCount > 7) {
    Log(kMsgUsbExchangeFailed, kUsbLogImageError);
    UsbPlug_Stop();
  }
  return 0;
}

// --- screen and buttons ------------------------------------------------------------------

int UsbPlug_SetTorrentList(const std::vector<UsbPlugRowRec>& rows) {
  if (!Running()) return 0;
  // Only tried, so the row refresh is not held up by a screen being built.
  std::unique_lock<std::mutex> lock(S().UsbPlugMutex, std::try_to_lock);
  if (!lock.owns_lock()) return 0;  // the next refresh brings the rows again
  S().UsbPlugRows = rows;
  // Kept apart from the rows so that UsbPlug_ReadButtons can read it without the mutex.
  S().UsbPlugRowCount = static_cast<int32_t>(rows.size());
  return 0;
}

// The name goes into positions 0 to 15, progress, rates and state into 16 to 31. number is cleared
// only when the row number was really written, so a request outlives the empty, begin and end
// screens.
std::array<uint8_t, kUsbScreenSize> UsbPlug_BuildScreen(const std::vector<UsbPlugRowRec>& rows, int32_t shown,
                                                        bool& number,
                                                        const std::function<std::string(std::string_view)>& to_ansi) {
  ScreenBuffer sb;
  if (rows.empty()) {
    sb.Put(0, kScreenEmpty, sizeof kScreenEmpty);
  } else if (shown < 0) {
    sb.Put(0, kScreenBegin, sizeof kScreenBegin);
  } else if (static_cast<size_t>(shown) >= rows.size()) {
    sb.Put(0, kScreenEnd, sizeof kScreenEnd);
  } else {
    const UsbPlugRowRec& r = rows[static_cast<size_t>(shown)];
    int pos = 0;
    if (number) {
      number = false;
      // Row 4 gives "5 " and leaves 14 positions for the name.
      pos = sb.PutText(pos, std::to_string(static_cast<int64_t>(shown) + 1) + " ", 16);
    }
    sb.PutText(pos, to_ansi(r.Name), 16);

    const std::string down = UsbPlug_FormatSize(r.DownRate, 0), up = UsbPlug_FormatSize(r.UpRate, 0);
    const int pm = r.ProgressPerMille < 0 ? 0 : r.ProgressPerMille;
    std::string progress = std::to_string(pm / 10);
    // Tenths appear only beside short rates: 873 with "12KB" and "3KB" has 7 characters of rates
    // and gives "87.3% 12KB 3KB".
    if (down.size() + up.size() <= 9) progress += "." + std::to_string(pm % 10);
    pos = sb.PutText(16, to_ansi(progress + "% " + down + " " + up));
    // The state letter needs a blank before it. That example has 14 characters and ends at 29, so
    // the letter fits at 31; with 15 characters it is left out.
    if (pos - 1 <= 29 && r.State < 6) sb.Put(31, &kStateLetters[r.State], 1);
  }
  return sb.Screen();
}

int UsbPlug_SendScreen() {
  UsbPlugStateRec& s = S();
  UsbHidBackend* b = UsbPlugEnv.Backend;
  if (!Running() || !s.UsbPlugWriteHandle.load() || !b) return 0;
  // Counts calls, not time: with SendDelay 3, three calls are skipped and the fourth sends.
  if (s.UsbPlugSendCounter < ReadSettings().SendDelay) {
    ++s.UsbPlugSendCounter;
    return 0;
  }
  std::array<uint8_t, kUsbScreenSize> screen;
  {
    // The mutex covers only the building of the screen. The writes below can block and run without
    // it.
    std::unique_lock<std::mutex> lock(s.UsbPlugMutex, std::try_to_lock);
    if (!lock.owns_lock()) return 0;  // the counter stays: the next call tries again
    s.UsbPlugSendCounter = 0;
    bool number = (s.UsbPlugFlags.load() & 1) != 0;
    const bool had = number;
    screen = UsbPlug_BuildScreen(s.UsbPlugRows, s.UsbPlug_NumTorrent.load(), number, ToAnsi);
    // Clears bit 0 alone, and only if the number was shown.
    if (had && !number) s.UsbPlugFlags.fetch_and(static_cast<uint8_t>(~1u));
  }
  for (size_t part = 0; part < 4; ++part) {
    // Byte 0 stays 0 and eight codes follow in bytes 1 to 8; part 2 carries positions 16 to 23.
    uint8_t report[kUsbOutputReportSize] = {0};
    for (size_t i = 0; i < 8; ++i) report[1 + i] = screen[part * 8 + i];
    const HidHandle h = s.UsbPlugWriteHandle.load();
    if (!h) return 0;
    uint32_t error = 0;
    if (b->WriteReport(h, report, kUsbOutputReportSize, error) == kUsbOutputReportSize) {
      s.UsbPlugErrorCount = 0;
      continue;
    }
    // A write broken off by a stop is not counted as an error. In both cases the remaining parts
    // are not sent.
    if (Running()) HandleExchangeError(error);
    return 0;
  }
  return 0;
}

// True means that the read used the waiting time of the pass or the module is stopping; false lets
// the thread pause before the next pass.
bool UsbPlug_ReadButtons() {
  UsbPlugStateRec& s = S();
  UsbHidBackend* b = UsbPlugEnv.Backend;
  const HidHandle h = s.UsbPlugReadHandle.load();
  if (!Running() || !h || !b) return false;
  uint8_t report[kUsbInputReportSize] = {0, 0};
  uint32_t got = 0, error = 0;
  const HidReadStatus st = b->ReadReport(h, report, kUsbInputReportSize, kUsbPassMs, got, error);
  if (st != HidReadStatus::Done) return true;
  if (!Running()) return true;
  if (got != kUsbInputReportSize) {
    HandleExchangeError(error);
    return false;
  }
  const uint8_t buttons = report[1];
  // Acts on a change only, so a held button does not repeat. Its release stores 0, and the same
  // button then works again.
  if (buttons != 0 && buttons != s.UsbPlugLastButtons) {
    const int32_t count = s.UsbPlugRowCount.load();
    int32_t row = s.UsbPlug_NumTorrent.load();
    if (buttons & 1) {
      // Moves up past hidden rows. From 3, with 2 and 1 hidden and 0 shown, it stops at 0; the
      // next press gives -1, the begin screen, and further presses stay there.
      do --row;
      while (row >= 0 && !UsbPlug_IsTorrentShown(row));
      if (row < -1) row = -1;
    } else if (buttons & 2) {
      // The same downwards, ending at count, which is the end screen.
      do ++row;
      while (row < count && !UsbPlug_IsTorrentShown(row));
      if (row > count) row = count;
    }
    s.UsbPlug_NumTorrent = row;
    s.UsbPlugFlags.fetch_or(1);
    // Setting the counter to the delay lets the call below send at once.
    s.UsbPlugSendCounter = ReadSettings().SendDelay;
    s.UsbPlugLastButtons = buttons;
    UsbPlug_SendScreen();
    return false;
  }
  s.UsbPlugLastButtons = buttons;
  return false;
}

bool UsbPlug_IsTorrentShown(int64_t row) {
  if (row < 0) return false;
  std::unique_lock<std::mutex> lock(S().UsbPlugMutex, std::defer_lock);
  // Up to 30 tries with pauses of 2 ms, about 60 ms in all, and fewer when the module stops.
  for (int i = 0; i < 30 && Running(); ++i) {
    if (lock.try_lock()) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  // Without the lock the row counts as hidden, so a button search moves on past it.
  if (!lock.owns_lock()) return false;
  const std::vector<UsbPlugRowRec>& rows = S().UsbPlugRows;
  if (static_cast<uint64_t>(row) >= rows.size()) return false;
  const uint8_t state = rows[static_cast<size_t>(row)].State;
  if (state > 5) return false;
  // States 1 to 5 use bits 0 to 4 and state 0 uses bit 5: state 3 tests 0x04, state 0 tests 0x20.
  const uint8_t bit = state == 0 ? 0x20 : static_cast<uint8_t>(1u << (state - 1));
  return (ReadSettings().MaskView & bit) != 0;
}

// Takes one byte of ANSI text. Codes 32 to 122 pass unchanged, 192 and above go through the table,
// and those between become blanks except for the five named below.
uint8_t UsbPlug_ToLcdChar(uint8_t c) {
  if (c < 32) return 32;
  if (c <= 122) return c;
  if (c >= 192) return kLcdLetters[c - 192];
  switch (c) {
    case 185: return 0xCC;  // №
    case 171: return 0xC8;  // «
    case 187: return 0xC9;  // »
    case 168: return 0xA2;  // Ё
    case 184: return 0xB5;  // ё
    default: return 32;
  }
}

std::string UsbPlug_FormatSize(int64_t bytes, int decimals) {
  static const char* const kUnits[] = {"KB", "MB", "GB", "TB"};
  // Keeps decimals within 0 to 3; a 4 would become 0.
  decimals &= 3;
  if (bytes < 0) return "∞";
  if (bytes < 1000) return std::to_string(bytes) + "B";
  int64_t value = bytes;
  int step = 0;
  // Moves to the next unit once the number would reach 1000, up to TB. 5000000 gives 4882 after
  // one step and prints as "5MB", or "4.77MB" with two decimals.
  while (step < 3 && value / 1024 >= 1000) {
    value /= 1024;
    ++step;
  }
  char buf[48];
  std::snprintf(buf, sizeof buf, "%.*f", decimals, static_cast<double>(value) / 1024.0);
  std::string text = buf;
  if (decimals > 0) text = Format_TrimZeros(text);
  return text + kUnits[step];
}

}  // namespace vk
