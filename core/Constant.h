// Version and fixed names of the program.
#pragma once
#include <cstdint>

namespace vk {

inline constexpr const char* kProgramName = "Vorlik";
// The version is spelled out separately in several constants below, as "1.4.4", as 1440 and with
// build 22. Nothing derives one from another, so change them together.
inline constexpr const char* kVersionText = "1.4.4";
inline constexpr const char* kVersionFull = "1.4.4.22";
inline constexpr int kBuildNumber = 22;
inline constexpr int kVersionCompact = 1440;
inline constexpr const char* kTitle = "Vorlik 1.4.4 x64";
inline constexpr const char* kInitTitle = "Vorlik 1.4.4 x64 - инициализация программы";
// Eight characters, which leaves twelve of a 20-byte BitTorrent peer id.
inline constexpr const char* kPeerIdPrefix = "-vk1440-";
inline constexpr const char* kCreatedBy = "Vorlik/1440";
inline constexpr const char* kTrackerUserAgent = "Vorlik 1.4.4";
inline constexpr const char* kUpdateUserAgent = "Vorlik/1.4.4";
inline constexpr const char* kExtensionClientName = "Vorlik 1.4.4 (x64)";

}  // namespace vk
