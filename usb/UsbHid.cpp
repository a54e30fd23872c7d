/*
 * Reaches HID devices through overlapped Win32 handles and connects the display module to the rest
 * of the program. Load resolves the library functions at run time, and the calls that need them
 * fail while the pointers are null. Each opened device owns its events and read buffer, and a read
 * may outlast the call that began it. One stop event is shared by all devices: once signalled it
 * ends waits in reads, writes and WaitStop until ClearStop resets it. Usb_WireModule creates the
 * single back end and fills the hooks.
 */
#include "usb/UsbHid.h"

#include <windows.h>
#include <hidsdi.h>
#include <setupapi.h>

#include <cstring>
#include <list>
#include <vector>

#include "core/Core.h"
#include "core/Main.h"
#include "gui/Commands.h"
#include "gui/OutGui.h"
#include "platform/win32/wide.h"

namespace vk {

namespace {

using GetHidGuidFn = void(WINAPI*)(LPGUID);
using GetAttributesFn = BOOLEAN(WINAPI*)(HANDLE, PHIDD_ATTRIBUTES);
using GetProductStringFn = BOOLEAN(WINAPI*)(HANDLE, PVOID, ULONG);
using EnumInterfacesFn = BOOL(WINAPI*)(HDEVINFO, PSP_DEVINFO_DATA, const GUID*, DWORD, PSP_DEVICE_INTERFACE_DATA);
using InterfaceDetailFn = BOOL(WINAPI*)(HDEVINFO, PSP_DEVICE_INTERFACE_DATA, PSP_DEVICE_INTERFACE_DETAIL_DATA_W, DWORD,
                                        PDWORD, PSP_DEVINFO_DATA);

// One opened device: a read may stay under way from one pass to the next,
// so its buffer and OVERLAPPED live with the handle.
struct Device {
  HANDLE File = INVALID_HANDLE_VALUE;
  OVERLAPPED ReadOv{};
  OVERLAPPED WriteOv{};
  // True from the moment the system accepts a read until its result is collected. Meanwhile
  // ReadBuf and ReadOv belong to the system and must stay where they are.
  bool ReadPending = false;
  uint8_t ReadBuf[64] = {};
  uint32_t ReadSize = 0;
};

// A HidHandle is the address of a Device as a number; 0 stands for no device.
Device* DeviceOf(HidHandle h) { return reinterpret_cast<Device*>(h); }

// Finishes an operation under way: cancelled and waited for, so that the
// system never writes into a freed record.
void CancelAndWait(HANDLE file, OVERLAPPED& ov) {
  // The cancel is only a request; the wait with TRUE is what ensures that the system is done with
  // the memory. If the operation had already finished, the wait returns at once.
  CancelIoEx(file, &ov);
  DWORD n = 0;
  GetOverlappedResult(file, &ov, &n, TRUE);
}

class Win32HidBackend final : public UsbHidBackend {
 public:
  // Manual reset, so one signal stays visible to every later wait. Load reports failure if the
  // event could not be made.
  Win32HidBackend() { stop_ = CreateEventW(nullptr, TRUE, FALSE, nullptr); }
  ~Win32HidBackend() override {
    Unload();
    if (stop_) CloseHandle(stop_);
  }

  bool Load() override {
    // Makes a repeated Load release the earlier module references first.
    Unload();
    // Only the system's own copies: a "hid.dll" beside a portable program
    // must not be loaded in its place.
    hid_ = LoadLibraryExW(L"hid.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
    setup_ = LoadLibraryExW(L"setupapi.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
    if (!hid_ || !setup_ || !stop_) return false;
    auto proc = [](HMODULE m, const char* name) { return reinterpret_cast<void*>(GetProcAddress(m, name)); };
    get_guid_ = reinterpret_cast<GetHidGuidFn>(proc(hid_, "HidD_GetHidGuid"));
    get_attributes_ = reinterpret_cast<GetAttributesFn>(proc(hid_, "HidD_GetAttributes"));
    get_product_ = reinterpret_cast<GetProductStringFn>(proc(hid_, "HidD_GetProductString"));
    enum_interfaces_ = reinterpret_cast<EnumInterfacesFn>(proc(setup_, "SetupDiEnumDeviceInterfaces"));
    interface_detail_ = reinterpret_cast<InterfaceDetailFn>(proc(setup_, "SetupDiGetDeviceInterfaceDetailW"));
    // Required as the module always has, though nothing calls them.
    const bool others = GetProcAddress(hid_, "HidD_GetPreparsedData") && GetProcAddress(hid_, "HidD_GetFeature") &&
                        GetProcAddress(hid_, "HidD_SetFeature");
    return get_guid_ && get_attributes_ && get_product_ && enum_interfaces_ && interface_detail_ && others;
  }

  // The pointers are nulled along with the modules, so a later call fails its check instead of
  // jumping into unloaded code. No other thread may be inside such a call at this moment.
  void Unload() override {
    if (hid_) FreeLibrary(hid_);
    if (setup_) FreeLibrary(setup_);
    hid_ = setup_ = nullptr;
    get_guid_ = nullptr;
    get_attributes_ = nullptr;
    get_product_ = nullptr;
    enum_interfaces_ = nullptr;
    interface_detail_ = nullptr;
  }

  // True means the walk took place, even if no device was found or the visitor ended it early.
  bool EnumerateDevices(const std::function<bool(const std::string&)>& visit) override {
    if (!get_guid_ || !enum_interfaces_ || !interface_detail_) return false;
    GUID guid{};
    get_guid_(&guid);
    HDEVINFO set = SetupDiGetClassDevsW(&guid, nullptr, nullptr, DIGCF_DEVICEINTERFACE | DIGCF_PRESENT);
    if (set == INVALID_HANDLE_VALUE) return false;
    for (DWORD i = 0; i < 256; ++i) {
      SP_DEVICE_INTERFACE_DATA ifd{};
      ifd.cbSize = sizeof ifd;
      if (!enum_interfaces_(set, nullptr, &guid, i, &ifd)) break;
      DWORD size = 0;
      // This call passes no buffer and serves only to learn the size in bytes.
      interface_detail_(set, &ifd, nullptr, 0, &size, nullptr);
      if (size < sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_W)) continue;
      // Eight-byte words give the structure its alignment. The count is rounded up with one word
      // to spare: 100 bytes become 14 words, or 112 bytes.
      std::vector<uint64_t> block((size + sizeof(uint64_t) - 1) / sizeof(uint64_t) + 1);
      auto* detail = reinterpret_cast<PSP_DEVICE_INTERFACE_DETAIL_DATA_W>(block.data());
      // The API expects the fixed structure size here, not the size of the block.
      detail->cbSize = sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_W);
      if (!interface_detail_(set, &ifd, detail, size, nullptr, nullptr)) continue;
      if (!visit(plat::Narrow(detail->DevicePath))) break;
    }
    SetupDiDestroyDeviceInfoList(set);
    return true;
  }

  HidHandle Open(const std::string& path) override {
    // No security attributes: the handle is not inherited by programs we start.
    HANDLE f = CreateFileW(plat::Wide(path).c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                           nullptr, OPEN_EXISTING, FILE_FLAG_OVERLAPPED, nullptr);
    if (f == INVALID_HANDLE_VALUE) return 0;
    auto* d = new Device;
    d->File = f;
    d->ReadOv.hEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    d->WriteOv.hEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    if (!d->ReadOv.hEvent || !d->WriteOv.hEvent) {
      // Close copes with a half-built record: it skips missing events and no read is pending yet.
      Close(reinterpret_cast<HidHandle>(d));
      return 0;
    }
    return reinterpret_cast<HidHandle>(d);
  }

  void Close(HidHandle h) override {
    Device* d = DeviceOf(h);
    if (!d) return;
    // Must come before the handle is closed and the record freed. No write can be left over, since
    // WriteReport finishes or cancels its own.
    if (d->ReadPending) CancelAndWait(d->File, d->ReadOv);
    CloseHandle(d->File);
    if (d->ReadOv.hEvent) CloseHandle(d->ReadOv.hEvent);
    if (d->WriteOv.hEvent) CloseHandle(d->WriteOv.hEvent);
    delete d;
  }

  bool GetAttributes(HidHandle h, HidAttributesRec& attrs) override {
    HIDD_ATTRIBUTES a{};
    a.Size = sizeof a;
    if (!get_attributes_ || !get_attributes_(DeviceOf(h)->File, &a)) return false;
    attrs.VendorId = a.VendorID;
    attrs.ProductId = a.ProductID;
    attrs.VersionNumber = a.VersionNumber;
    return true;
  }

  bool GetProductString(HidHandle h, char16_t* buffer, uint32_t bytes) override {
    return get_product_ && get_product_(DeviceOf(h)->File, buffer, bytes);
  }

  // Blocks until the report is written or the stop event is set. Returns the bytes written, or 0
  // with the reason in error.
  uint32_t WriteReport(HidHandle h, const uint8_t* data, uint32_t n, uint32_t& error) override {
    Device* d = DeviceOf(h);
    error = 0;
    ResetEvent(d->WriteOv.hEvent);
    DWORD done = 0;
    if (!WriteFile(d->File, data, n, nullptr, &d->WriteOv)) {
      if (GetLastError() != ERROR_IO_PENDING) {
        error = GetLastError();
        return 0;
      }
      HANDLE waits[2] = {d->WriteOv.hEvent, stop_};
      // If both events are set the lower index wins, so a finished write is still reported as
      // done.
      if (WaitForMultipleObjects(2, waits, FALSE, INFINITE) != WAIT_OBJECT_0) {
        // The system may still be reading the caller's buffer, so the call cannot return before
        // the write has ended.
        CancelAndWait(d->File, d->WriteOv);
        error = ERROR_OPERATION_ABORTED;
        return 0;
      }
    }
    if (!GetOverlappedResult(d->File, &d->WriteOv, &done, FALSE)) {
      error = GetLastError();
      return 0;
    }
    return done;
  }

  // Starts a read or picks up the one left by an earlier call, then waits up to wait_ms. While a
  // read is pending, the n of a new call is ignored, so data must hold as many bytes as the call
  // that started it asked for.
  HidReadStatus ReadReport(HidHandle h, uint8_t* data, uint32_t n, uint32_t wait_ms, uint32_t& got,
                           uint32_t& error) override {
    Device* d = DeviceOf(h);
    got = error = 0;
    if (n > sizeof d->ReadBuf) n = sizeof d->ReadBuf;
    if (!d->ReadPending) {
      ResetEvent(d->ReadOv.hEvent);
      d->ReadSize = n;
      std::memcpy(d->ReadBuf, data, n);
      if (!ReadFile(d->File, d->ReadBuf, n, nullptr, &d->ReadOv) && GetLastError() != ERROR_IO_PENDING) {
        error = GetLastError();
        return HidReadStatus::Done;
      }
      d->ReadPending = true;
    }
    HANDLE waits[2] = {d->ReadOv.hEvent, stop_};
    const DWORD w = WaitForMultipleObjects(2, waits, FALSE, wait_ms);
    // Neither a stop nor a timeout cancels the read: ReadPending stays true, and the next call or
    // Close deals with it.
    if (w == WAIT_OBJECT_0 + 1) return HidReadStatus::Stopped;
    if (w != WAIT_OBJECT_0) return HidReadStatus::Pending;
    d->ReadPending = false;
    DWORD done = 0;
    if (!GetOverlappedResult(d->File, &d->ReadOv, &done, FALSE)) {
      error = GetLastError();
      return HidReadStatus::Done;
    }
    got = done < d->ReadSize ? done : d->ReadSize;
    std::memcpy(data, d->ReadBuf, got);
    return HidReadStatus::Done;
  }

  void SignalStop() override { SetEvent(stop_); }
  void ClearStop() override { ResetEvent(stop_); }
  bool WaitStop(uint32_t ms) override { return WaitForSingleObject(stop_, ms) == WAIT_OBJECT_0; }

 private:
  HANDLE stop_ = nullptr;
  HMODULE hid_ = nullptr;
  HMODULE setup_ = nullptr;
  GetHidGuidFn get_guid_ = nullptr;
  GetAttributesFn get_attributes_ = nullptr;
  GetProductStringFn get_product_ = nullptr;
  EnumInterfacesFn enum_interfaces_ = nullptr;
  InterfaceDetailFn interface_detail_ = nullptr;
};

}  // namespace

std::unique_ptr<UsbHidBackend> UsbHid_CreateBackend() { return std::make_unique<Win32HidBackend>(); }

void Usb_WireModule() {
  // One back end for the whole run, never destroyed: it outlives every
  // module thread, whatever way the process ends.
  static UsbHidBackend* const backend = UsbHid_CreateBackend().release();
  UsbPlugEnv.Backend = backend;
  CoreHooks.UsbPlug_Start = [] { UsbPlug_Start(); };
  MainEnv.UsbPlug_Stop = UsbPlug_Shutdown;
  CommandsEnv.UsbPlug_Attached = UsbPlug_IsAttached;
  CommandsEnv.UsbPlug_ShowTorrent = UsbPlug_ShowTorrent;
  ViewsEnv.UsbPlug_SetTorrentList = [](const std::list<TorrentRowRec>& rows) {
    // Checked before the copy, so a stopped module costs the row refresh almost nothing.
    if (!UsbPlug_IsRunning()) return;
    std::vector<UsbPlugRowRec> list;
    list.reserve(rows.size());
    for (const TorrentRowRec& r : rows)
      list.push_back({r.Name, r.DownRate, r.UpRate, static_cast<int16_t>(r.ProgressPerMille), r.State});
    UsbPlug_SetTorrentList(list);
  };
}

}  // namespace vk
