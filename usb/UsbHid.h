// The USB display's device side on Win32: "hid.dll" and "setupapi.dll",
// overlapped device handles that are never inherited, and the stop event.
#pragma once
#include <memory>

#include "usb/model/UsbPlug.h"

namespace vk {

std::unique_ptr<UsbHidBackend> UsbHid_CreateBackend();

// Points the module at the system's HID functions, the log list and the
// settings, and wires it into the start-up, the shut-down, the main
// window's commands and the row refresh.
void Usb_WireModule();

}  // namespace vk
