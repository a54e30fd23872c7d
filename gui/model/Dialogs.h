// The portable half of the label (5), speed-limit (10) and add-peer (6)
// dialogs: their texts, checks and units, and what their buttons do to the
// torrents and the global limits.
#pragma once
#include <cstdint>
#include <list>
#include <string>

#include "gui/model/TorrentSelected.h"

namespace vk {

// --- label dialog ---------------------------------------------------------------
inline constexpr const char* kLabelTitle = "  Выбор метки торрента.";
inline constexpr const char* kLabelPrompt = "Выберите метку для торрента.";
inline constexpr const char* kLabelOk = "ОК";  // Cyrillic О and К
inline constexpr const char* kCancelButton = "Отмена";
// The text the label field opens with: the label of the last target that
// has one, "" when none has.
std::string LabelChoice_InitialText(const std::list<LabelTargetRec>& targets);

// --- speed-limit dialog -----------------------------------------------------------
inline constexpr const char* kSpeedLimitAllTitle = "  Огр. скорости всех торрентов";
inline constexpr const char* kSpeedLimitOneTitle = "  Огр. скорости торрента";
inline constexpr const char* kSpeedLimitNote = "Ограничение скорости торрентов. \n0 - отсутствие ограничения.";
inline constexpr const char* kSpeedLimitDown = "Входящая скорость:";
inline constexpr const char* kSpeedLimitUp = "Исходящая скорость:";
inline constexpr const char* kSpeedUnit = "КБ/с";
inline constexpr const char* kSpeedLimitApply = "Применить";
inline constexpr int64_t kSpeedLimitMaxKb = 30720;
inline constexpr int kSpeedLimitAll = 1;
inline constexpr int kSpeedLimitSelected = 2;
// "Применить": mode 1 sets the global limits (and asks the network thread to
// start them from an empty budget), mode 2 the limits of the targets, which
// are emptied then. Values are held to 0..30720 KB/s.
void SpeedLimit_Apply(int mode, int64_t down_kb, int64_t up_kb, std::list<std::string>& targets);
// Sets the limits of every torrent of the list (lock 400 ms); keys whose
// torrent is gone are skipped.
void OutGui_SetSpeedLimitsForTorrents(const std::list<std::string>& keys, const SpeedLimitsRec& limits);

// --- add-peer dialog ----------------------------------------------------------------
inline constexpr const char* kAddPeerTitle = "Добавление пира";
inline constexpr const char* kMsgAddPeerNoIp = "Укажите IP адрес пира.";
inline constexpr const char* kMsgAddPeerBadPort = "Укажите корректный номер порта пира.";
// "" when the address (first octet lowest, 0 = empty control) and the port
// text may be added, else the warning; port gets the port.
std::string AddPeer_Check(int32_t ip, const std::string& port_text, uint16_t& port);
// Adds the peer to the torrent of key (lock 800 ms): a candidate unless one
// with the same address and port is there, and a manual-peer entry in every
// case. false when the lock was not had or the torrent is gone.
bool AddPeer_AddToTorrent(const std::string& key, int32_t ip, uint16_t port);

}  // namespace vk
