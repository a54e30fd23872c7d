/*
 * Turns a peer id into a display name by testing the known id layouts one after another, from the
 * dash-framed ones down to a few single-client prefixes. A recognised layout yields a client code
 * and some version characters; codes are looked up in the two constant tables and versions are
 * spelled out with dots. Ids of eight or more characters that match nothing come back behind
 * question marks. The order of the tests matters, since one id can satisfy several of them. No
 * state is kept between calls.
 */
#include "peer/ClientName.h"

#include <array>
#include <utility>

#include "platform/text.h"

namespace vk {

namespace {

// Dash style with four version characters. Codes compare with exact case.
constexpr std::array<std::pair<std::string_view, std::string_view>, 76> kDashClients = {{
    {"vk", "Vorlik"},
    {"UM", "µTorrent"},
    {"UT", "µTorrent"},
    {"TR", "Transmission"},
    {"MG", "MediaGet"},
    {"AG", "Ares"},
    {"A~", "Ares"},
    {"AR", "Arctic Torrent"},
    {"AT", "Artemis"},
    {"AX", "BitPump"},
    {"AZ", "Azureus"},
    {"BB", "BitBuddy"},
    {"BC", "BitComet"},
    {"BF", "Bitflu"},
    {"BG", "BTG"},
    {"BL", "BitBlinder"},
    {"BP", "BitTorrent Pro"},
    {"BR", "BitRocket"},
    {"BS", "BTSlave"},
    {"BW", "BitWombat"},
    {"BX", "~Bittorrent X"},
    {"CD", "Enhanced CTorrent"},
    {"CT", "CTorrent"},
    {"DE", "DelugeTorrent"},
    {"DP", "Propagate Data Client"},
    {"EB", "EBit"},
    {"ES", "electric sheep"},
    {"FC", "FileCroc"},
    {"FT", "FoxTorrent"},
    {"GS", "GSTorrent"},
    {"HK", "Hekate"},
    {"HL", "Halite"},
    {"HM", "hMule"},
    {"HN", "Hydranode"},
    {"KG", "KGet"},
    {"KT", "KTorrent"},
    {"LC", "LeechCraft"},
    {"LH", "LH-ABC"},
    {"LP", "Lphant"},
    {"LT", "libtorrent"},
    {"lt", "libTorrent"},
    {"LW", "LimeWire"},
    {"MK", "Meerkat"},
    {"MO", "MonoTorrent"},
    {"MP", "MooPolice"},
    {"MR", "Miro"},
    {"MT", "MoonlightTorrent"},
    {"NX", "Net Transport"},
    {"OS", "OmegaTorrent"},
    {"PD", "Pando"},
    {"PT", "PHPTracker"},
    {"qB", "qBittorrent"},
    {"QD", "QQDownload"},
    {"QT", "Qt 4 Torrent example"},
    {"RT", "Retriever"},
    {"RZ", "RezTorrent"},
    {"S~", "Shareaza"},
    {"SB", "~Swiftbit"},
    {"SD", "Thunder"},
    {"SM", "SoMud"},
    {"SS", "SwarmScope"},
    {"ST", "SymTorrent"},
    {"st", "sharktorrent"},
    {"SZ", "Shareaza"},
    {"TN", "TorrentDotNET"},
    {"TS", "Torrentstorm"},
    {"TT", "TuoTu"},
    {"UL", "uLeecher"},
    {"VG", "Vagaa"},
    {"WT", "BitLet"},
    {"WY", "FireTorrent"},
    {"XL", "Xunlei"},
    {"XS", "XSwifter"},
    {"XT", "XanTorrent"},
    {"XX", "Xtorrent"},
    {"ZT", "ZipTorrent"},
}};

// Single-letter style, "----" after the version.
constexpr std::array<std::pair<char, std::string_view>, 6> kLetterClients = {{
    {'A', "ABC"},
    {'O', "Osprey Permaseed"},
    {'R', "Tribler"},
    {'S', "Shadown"},
    {'T', "BitTornado"},
    {'U', "UPnP NAT"},
}};

// An empty result means the code is unknown, which works because no table entry has an empty name.
// "LT" and "lt" are different clients here.
std::string_view FindDashClient(std::string_view code) {
  for (const auto& [c, name] : kDashClients)
    if (c == code) return name;
  return {};
}

std::string_view FindLetterClient(char letter) {
  for (const auto& [c, name] : kLetterClients)
    if (c == letter) return name;
  return {};
}

// Bytes of the id shown as they are: the id is single-byte text in the ANSI
// code page, the display wants UTF-8.
std::string Shown(std::string_view raw) { return plat::Text_AnsiToUtf8(raw); }

std::string Unknown(std::string_view raw) { return "???? (" + Shown(raw) + ")"; }

// Takes the version as raw id characters: "Transmission" with "2940" gives "Transmission 2.9.4".
// Only the version is converted, since it may hold raw bytes of the id.
std::string Named(std::string_view name, std::string_view version_chars) {
  std::string out(name);
  out += ' ';
  out += Shown(ClientName_FormatVersion(version_chars));
  return out;
}

}  // namespace

std::string ClientName_FormatVersion(std::string_view chars) {
  std::string_view v = chars;
  // Zeros are cut only when the fourth character is '0', and at most two of them: "1200" becomes
  // "12" and gives "1.2", while "1204" keeps all four.
  if (v.size() >= 4 && v[3] == '0') v = v.substr(0, v[2] == '0' ? 2 : 3);
  std::string out;
  for (size_t i = 0; i < v.size(); ++i) {
    if (i) out += '.';
    const char c = v[i];
    // Digits and letters form one scale: 'A' is 10, 'Z' 35, 'a' 36, 'z' 61. A byte outside the
    // scale is copied as it is.
    if (c >= '0' && c <= '9') out += std::to_string(c - '0');
    else if (c >= 'A' && c <= 'Z') out += std::to_string(c - 'A' + 10);
    else if (c >= 'a' && c <= 'z') out += std::to_string(c - 'a' + 36);
    else if (c == '.') out += "62";
    else if (c == '-') out += "63";
    else out += c;
  }
  return out;
}

std::string ClientName_DecodePeerId(std::string_view peer_id) {
  // The id is read as text, so it ends at its first zero byte.
  std::string_view s = peer_id.substr(0, peer_id.find('\0'));
  // The tests below index up to s[7], so they rely on this length. A shorter id is shown without
  // question marks.
  if (s.size() < 8) return Shown(s);

  if (s[0] == '-' && s[6] == '-') {
    if (s.substr(1, 2) == "MG") return Named("MediaGet", s.substr(3, 3));
    return Unknown(s.substr(1, 5));
  }
  if (s[0] == '-' && s[7] == '-') {
    std::string_view name = FindDashClient(s.substr(1, 2));
    if (!name.empty()) return Named(name, s.substr(3, 4));
    return Unknown(s.substr(1, 6));
  }

  // "T03I----" has its dashes at 4, so the version is "03I" and the result "BitTornado 0.3.18".
  const size_t dashes = s.find("----");
  if (dashes == 4 || dashes == 5) {
    std::string_view name = FindLetterClient(s[0]);
    if (!name.empty()) return Named(name, s.substr(1, dashes - 1));
    return Unknown(s.substr(1, 6));
  }
  if (s.substr(0, 2) == "OP") return Named("Opera", s.substr(2, 4));
  if (s[0] == 'M') {
    // "M7-9-2--" has its double dash at 6; the text between, without dashes, is "792" and gives
    // "Mainline 7.9.2".
    const size_t p = s.find("--", 1);
    if (p != std::string_view::npos) {
      std::string digits;
      for (char c : s.substr(1, p - 1))
        if (c != '-') digits += c;
      return Named("Mainline", digits);
    }
  }
  // This version already has its dots, and ClientName_FormatVersion would turn each '.' into 62.
  // "-ML2.7.2-" gives "MLDonkey 2.7.2".
  if (s.substr(0, 3) == "-ML" && s.size() >= 9 && s[8] == '-') return "MLDonkey " + Shown(s.substr(3, 5));
  if (s.size() >= 12 && s.substr(5, 7) == "Azureus") return "Azureus 2.0.3.2";
  return Unknown(s);
}

}  // namespace vk
