/*
 * Holds the fixed content of the main window as constant tables (menus, shortcuts, toolbar, list
 * columns, tab pages, info page controls) and hands them out as spans. The tables live as long as
 * the program, so a span may be kept. Command numbers tie them together: a menu item, a shortcut
 * and a toolbar button with the same number mean the same command. The rest are small pure helpers
 * that check or compute window geometry, button states and column orders, and functions that put
 * together the texts of the about, history and donation windows.
 */
#include "gui/model/WindowTables.h"

#include <algorithm>
#include <vector>

#include "core/Constant.h"

namespace vk {

namespace {

using K = MenuKind;

// The order of the entries is the structure of the menu, so an item belongs to the title above it.
// Titles and bars carry 0 because they give no command. The text after the tab is only shown; the
// key itself is bound in kShortcuts under the same number, as with "Ctrl+A" and command 2.
constexpr MenuItemDef kMainMenu[] = {
    {K::Title, 0, "Файл"},
    {K::Item, 2, "Добавить торрент\tCtrl+A"},
    {K::Item, 3, "Создать торрент\tCtrl+N"},
    {K::Bar, 0, ""},
    {K::Item, 4, "Выход"},
    {K::Title, 0, "Настройка"},
    {K::Item, 5, "Настройки\tCtrl+P"},
    {K::Bar, 0, ""},
    {K::Item, 6, "IP-фильтр"},
    {K::Item, 7, "Перезагрузить IP-фильтр"},
    {K::Title, 0, "Инструменты"},
    {K::Item, 8, "Hash View"},
    {K::Title, 0, "Справка"},
    {K::Item, 9, "О программе\tF1"},
    {K::Item, 10, "История версий"},
    {K::Bar, 0, ""},
    {K::Item, 11, "Помощь проекту"},
    {K::Item, 12, "Сайт программы"},
    {K::Bar, 0, ""},
    {K::Item, 13, "Проверить обновления"},
};

constexpr MenuItemDef kMenuSearch[] = {
    {K::Radio, 79, ""},
    {K::Radio, 80, ""},
};

// Command 4 is also the exit item of the main menu, so both entries reach one handler number.
constexpr MenuItemDef kMenuTrayItems[] = {
    {K::Item, 81, "Показать/скрыть окно"}, {K::Bar, 0, ""},   {K::Item, 83, "Ограничение скорости"},
    {K::Bar, 0, ""},                        {K::Check, 82, "Пауза для всех торрентов"},
    {K::Bar, 0, ""},                        {K::Item, 4, "Выход"},
};

// 84, 85 and 86 are the values of kCmdUpdateTracker, kCmdAddTracker and kCmdDeleteTracker, which
// Torrent_RunTrackerCommand tests; change them together.
constexpr MenuItemDef kMenuTrackerItems[] = {
    {K::Item, 84, "Обновить трекер"},
    {K::Bar, 0, ""},
    {K::Item, 85, "Добавить трекер"},
    {K::Item, 86, "Удалить трекер"},
};

// SubMenu and EndSubMenu have to stay paired: commands 88 to 95 lie between them, and 96 is back
// on the outer level.
constexpr MenuItemDef kMenuPeerItems[] = {
    {K::Item, 87, "Добавить пира"},
    {K::Bar, 0, ""},
    {K::SubMenu, 0, "Блокировать пира"},
    {K::Item, 88, "10 минут"},
    {K::Item, 89, "30 минут"},
    {K::Item, 90, "Час"},
    {K::Item, 91, "6 часов"},
    {K::Item, 92, "12 часов"},
    {K::Item, 93, "Сутки"},
    {K::Item, 94, "До перезагрузки"},
    {K::Bar, 0, ""},
    {K::Item, 95, "Список пиров"},
    {K::EndSubMenu, 0, ""},
    {K::Bar, 0, ""},
    {K::Check, 96, "Доменное имя"},
};

// Torrent_FilePriorityItem computes the marked item as 99 + priority, so these numbers must stay
// consecutive: 0 marks the low item 99, 1 the normal item 100, 2 the high item 101, and 3 item
// 102, which stands outside the submenu.
constexpr MenuItemDef kMenuFileItems[] = {
    {K::Item, 97, "Открыть"},
    {K::Item, 98, "Открыть папку"},
    {K::Bar, 0, ""},
    {K::SubMenu, 0, "Приоритет"},
    {K::Item, 101, "Высокий"},
    {K::Item, 100, "Нормальный"},
    {K::Item, 99, "Низкий"},
    {K::EndSubMenu, 0, ""},
    {K::Bar, 0, ""},
    {K::Item, 102, "Не загружать"},
};

constexpr MenuItemDef kMenuLogItems[] = {
    {K::Item, 104, "Копировать"},
    {K::Item, 105, "Сохранить"},
    {K::Bar, 0, ""},
    {K::Item, 106, "Очистить"},
};

constexpr MenuItemDef kMenuOnOffItems[] = {
    {K::Item, 107, "Вкл"},
    {K::Item, 108, "Выкл"},
};

// The flag tells whether Ctrl is part of the shortcut. Each command must match the kMainMenu item
// whose text names the key: 2, 3, 5 and 9.
constexpr ShortcutDef kShortcuts[] = {
    {'A', true, 2},
    {'N', true, 3},
    {'P', true, 5},
    {kKeyF1, false, 9},
};

// Entries of zeros with no text divide the groups. Commands 2, 3 and 5 are shared with the main
// menu, while 15 to 18 appear in none of the menus here.
constexpr ToolButtonDef kCommandButtons[] = {
    {2, 10, "Добавить торрент"},
    {3, 11, "Создать торрент"},
    {0, 0, ""},
    {5, 12, "Настройки программы"},
    {0, 0, ""},
    {15, 13, "Запустить"},
    {16, 14, "Пауза"},
    {17, 15, "Остановить"},
    {0, 0, ""},
    {18, 16, "Удалить торрент из списка"},
};

// A column's position here is its number elsewhere: "Прогресс" has to stay at 3 and "Метка" at 10
// to agree with kTorrentColumnProgress and kTorrentColumnLabel, and the 14 entries agree with
// kTorrentColumnCount.
constexpr ColumnDef kTorrentColumns[] = {
    {"Торрент", 200, 'L'}, {"Состояние", 80, 'L'}, {"Объём", 70, 'R'},    {"Прогресс", 70, 'C'},
    {"Сиды", 50, 'R'},     {"Пиры", 50, 'R'},      {"Прием", 70, 'R'},    {"Отдача", 70, 'R'},
    {"Время", 70, 'R'},    {"Отдано", 58, 'R'},    {"Метка", 70, 'L'},    {"Доступно", 70, 'R'},
    {"Коэфф.", 58, 'R'},   {"Дата добавления", 110, 'C'},
};

// The order follows the cells that TrackersTab_Update writes: URL, status, time to the next
// announce, seeds, peers.
constexpr ColumnDef kTrackerColumns[] = {
    {"Объект", 200, 'L'}, {"Статус", 120, 'L'}, {"До обновления", 120, 'L'}, {"Сиды", 70, 'R'}, {"Пиры", 70, 'R'},
};

constexpr ColumnDef kPeerColumns[] = {
    {"IP — адрес", 120, 'L'}, {"Локализация", 90, 'L'}, {"Клиент", 90, 'L'},         {"Флаги", 58, 'R'},
    {"Запросы", 70, 'R'},     {"%", 40, 'R'},           {"Приём", 70, 'R'},          {"Отдача", 70, 'R'},
    {"Отдано", 70, 'R'},      {"Получено", 70, 'R'},    {"Скорость пира", 100, 'R'}, {"Порт", 50, 'L'},
};

constexpr ColumnDef kFileColumns[] = {
    {"Имя файла", 180, 'L'}, {"№", 40, 'R'},           {"Объем", 58, 'R'},        {"Загружено", 80, 'R'},
    {"%", 70, 'R'},          {"Число частей", 100, 'R'}, {"Части файла", 100, 'C'}, {"Приоритет", 80, 'L'},
};

constexpr ColumnDef kPieceColumns[] = {
    {"Номер части", 90, 'L'},
    {"Размер", 58, 'R'},
    {"Блоков", 80, 'R'},
    {"Состояние загрузки блоков", 180, 'C'},
    {"Завершено", 80, 'R'},
    {"Доступно", 80, 'R'},
};

// Seven pages, positions 0 to 6. MainWin_ClampTabPos has that upper bound written in, so a new
// page means changing it there too.
constexpr TabPageDef kTabPages[] = {
    {"Общая информация", 29}, {"Трекеры", 30}, {"Пиры", 31}, {"Файлы", 32},
    {"Части", 33},            {"Скорость", 34}, {"Лог", 35},
};

using S = StaticKind;

// Control numbers run from 13 to 19 here and from 20 to 63 in kInfoPanel; the two tables share
// none, and a new control needs a free one.
constexpr StaticDef kInfoFixed[] = {
    {13, S::Text, "Доступно:", 2, 8, 80, 20, 0},   {14, S::Text, "Загружено:", 2, 34, 80, 20, 0},
    {15, S::Image, "", 84, 4, 300, 24, 0},         {16, S::Image, "", 84, 30, 300, 24, 0},
    {17, S::Text, "", 200, 12, 44, 20, 0},         {18, S::Text, "", 200, 38, 44, 20, 0},
    {19, S::Panel, "", 0, 0, 302, 404, 0},
};

// Captions and their values are separate entries paired by position: the same y, with the value to
// the right. Caption 21 at (8, 30) belongs to value 43 at (98, 30), and caption 27 at (8, 170) to
// link 56 at (120, 170). Lines are 20 apart, so moving a caption means moving its value as well.
constexpr StaticDef kInfoPanel[] = {
    {20, S::CentredHeader, "Состояние торрента.", 2, 2, 284, 18, 2},
    {21, S::Text, "Прошло:", 8, 30, 88, 18, 3},
    {22, S::Text, "Загружено:", 8, 50, 88, 18, 3},
    {23, S::Text, "Вх. скорость:", 8, 70, 88, 18, 3},
    {24, S::Text, "Лимит приёма:", 8, 90, 88, 18, 3},
    {25, S::Text, "Состояние:", 8, 110, 88, 18, 3},
    {43, S::Text, "", 98, 30, 120, 18, 3},
    {44, S::Text, "", 98, 50, 120, 18, 3},
    {45, S::Text, "", 98, 70, 120, 18, 3},
    {46, S::Text, "", 98, 90, 120, 18, 3},
    {47, S::Text, "", 98, 110, 120, 18, 3},
    {35, S::Text, "Осталось:", 220, 30, 88, 18, 3},
    {36, S::Text, "Передано:", 220, 50, 88, 18, 3},
    {37, S::Text, "Скор. отдачи:", 220, 70, 88, 18, 3},
    {38, S::Text, "Лимит отдачи:", 220, 90, 88, 18, 3},
    {39, S::Text, "Лишнее:", 220, 110, 88, 18, 3},
    {48, S::Text, "", 310, 30, 120, 18, 3},
    {49, S::Text, "", 310, 50, 120, 18, 3},
    {50, S::Text, "", 310, 70, 120, 18, 3},
    {51, S::Text, "", 310, 90, 120, 18, 3},
    {52, S::Text, "", 310, 110, 120, 18, 3},
    {40, S::Text, "Активные сиды:", 432, 30, 100, 18, 3},
    {41, S::Text, "Активные пиры:", 432, 50, 100, 18, 3},
    {42, S::Text, "Коэфф. раздачи:", 432, 70, 100, 18, 3},
    {53, S::Text, "", 534, 30, 200, 18, 3},
    {54, S::Text, "", 534, 50, 200, 18, 3},
    {55, S::Text, "", 534, 70, 200, 18, 3},
    {26, S::CentredHeader, "Torrent-файл.", 2, 140, 284, 18, 2},
    {27, S::Text, "Путь к файлам:", 8, 170, 110, 18, 3},
    {28, S::Text, "Общий объём:", 8, 190, 110, 18, 3},
    {29, S::Text, "Части:", 8, 210, 110, 18, 3},
    {30, S::Text, "Создано:", 8, 230, 110, 18, 3},
    {31, S::Text, "Хеш-сумма:", 8, 250, 110, 18, 3},
    {32, S::Text, "Описание:", 8, 270, 110, 18, 3},
    {33, S::Text, "Издатель:", 8, 290, 110, 18, 3},
    {34, S::Text, "Адрес издателя:", 8, 310, 110, 18, 3},
    {56, S::Link, "", 120, 170, 4, 18, 3},
    {57, S::TextNoPrefix, "", 120, 190, 420, 18, 3},
    {58, S::TextNoPrefix, "", 120, 210, 420, 18, 3},
    {59, S::TextNoPrefix, "", 120, 230, 420, 18, 3},
    {60, S::Link, "", 120, 250, 4, 18, 3},
    {61, S::Link, "", 120, 270, 4, 18, 3},
    {62, S::Link, "", 120, 290, 4, 18, 3},
    {63, S::Link, "", 120, 310, 4, 18, 3},
};

constexpr const char* kSpeedItems[] = {"1 секунда", "5 секунд", "30 секунд", "5 минут"};

}  // namespace

std::span<const MenuItemDef> MainMenuItems() { return kMainMenu; }

std::span<const MenuItemDef> PopupMenuItems(int menu) {
  switch (menu) {
    case kMenuSearchEngine: return kMenuSearch;
    case kMenuTray: return kMenuTrayItems;
    case kMenuTrackers: return kMenuTrackerItems;
    case kMenuPeers: return kMenuPeerItems;
    case kMenuFiles: return kMenuFileItems;
    case kMenuLog: return kMenuLogItems;
    case kMenuOnOff: return kMenuOnOffItems;
    // An unknown menu number gives an empty span, which a caller can loop over without a special
    // case.
    default: return {};
  }
}

std::span<const ShortcutDef> MainShortcuts() { return kShortcuts; }
std::span<const ToolButtonDef> CommandToolbarButtons() { return kCommandButtons; }

std::array<int8_t, 4> Window_ToolbarButtonStates(int64_t row, uint8_t state) {
  // No row selected: all four values are 0, whatever state holds.
  if (row < 0) return {0, 0, 0, 0};
  switch (state) {
    case 0: return {0, 0, 0, 1};
    case 1:
    case 2: return {0, 1, 1, 1};
    case 3: return {1, 0, 1, 1};
    case 4:
    case 5: return {1, 0, 0, 1};
    // An unknown state gives -1 in the first three places, so callers must expect a value that is
    // neither 0 nor 1. The last value is 1 for every valid row.
    default: return {-1, -1, -1, 1};
  }
}

std::array<int, 4> StatusBar_FieldEdges(int width) {
  // Progress 50, port icon 25; the two speed fields share the rest.
  int rest = width - 75;
  // Keeps the edges from running backwards in a narrow window: width 60 gives {50, 75, 75, -1}.
  // Width 475 leaves 400 to share and gives {50, 75, 275, -1}.
  if (rest < 0) rest = 0;
  return {50, 75, 75 + rest / 2, -1};
}

std::span<const ColumnDef> TorrentListColumns() { return kTorrentColumns; }
std::span<const ColumnDef> TrackerListColumns() { return kTrackerColumns; }
std::span<const ColumnDef> PeerListColumns() { return kPeerColumns; }
std::span<const ColumnDef> FileListColumns() { return kFileColumns; }
std::span<const ColumnDef> PieceListColumns() { return kPieceColumns; }

// Accepts exactly the permutations of 0 to n - 1: with n entries, all in range and none repeated,
// each column occurs once. {2, 0, 1} passes, {0, 0, 1} fails on the repeat and {0, 1, 3} on the
// range. An empty order passes, and the length is not compared with any table, so that is left to
// the caller.
bool Columns_IsValidOrder(std::span<const int32_t> order) {
  std::vector<bool> seen(order.size(), false);
  for (int32_t v : order) {
    // The sign is tested before the cast, since a negative value would turn into a huge index.
    if (v < 0 || static_cast<size_t>(v) >= order.size() || seen[static_cast<size_t>(v)]) return false;
    seen[static_cast<size_t>(v)] = true;
  }
  return true;
}

std::span<const TabPageDef> TabPages() { return kTabPages; }
std::span<const StaticDef> InfoPageFixedControls() { return kInfoFixed; }
std::span<const StaticDef> InfoPanelControls() { return kInfoPanel; }
std::span<const char* const> SpeedPeriodItems() { return kSpeedItems; }

void MainWin_ClampGeometry(MainWinState& mw, int desktop_w, int desktop_h) {
  // Values out of range are replaced by a default, not moved to the nearest limit: x = -200 stays,
  // x = -201 becomes 100.
  if (mw.WinX < -200) mw.WinX = 100;
  if (mw.WinY < -20) mw.WinY = 100;
  // A width over the desktop's falls back to the minimum, not to the desktop width. On a desktop
  // narrower than kMainMinW the result is therefore always kMainMinW.
  if (mw.WinW < kMainMinW || mw.WinW > desktop_w) mw.WinW = kMainMinW;
  if (mw.WinH < kMainMinH || mw.WinH > desktop_h) mw.WinH = kMainMinH;
}

// 99 becomes 150 while 100 stays 100; there is no upper limit here.
int16_t MainWin_ClampSplitter(int16_t pos) { return pos < 100 ? int16_t{150} : pos; }
int8_t MainWin_ClampTabPos(int8_t pos) { return (pos < 0 || pos > 6) ? int8_t{0} : pos; }

// m holds margins, not a rectangle: Left serves both sides, Right is not read, and Bottom is
// added, so a negative value shrinks the panel. With m.Left 4, m.Top 24, m.Bottom -4 and c {0, 0,
// 400, 300}, left is 2, right 394, top 24 and bottom 296, which gives 394 by 272.
void MainWin_PanelSize(const RectI& m, const RectI& c, int16_t& width, int16_t& height) {
  int h = m.Left / 2;
  int left = c.Left + h;
  int top = c.Top + m.Top;
  int right = c.Right - m.Left - h;
  int bottom = c.Bottom + m.Bottom;
  width = static_cast<int16_t>(right - left + 2);
  height = static_cast<int16_t>(bottom - top);
}

// Takes the same margins as MainWin_PanelSize; its example numbers give {2, 24, 396, 296}, again
// 394 by 272. The width and height come from c.Right and c.Bottom without taking off c.Left and
// c.Top, so they count on c starting at 0, 0.
RectI Tab_PageRect(const RectI& m, const RectI& c) {
  int x = c.Left + m.Left / 2;
  int y = c.Top + m.Top;
  int w = c.Right - m.Left - m.Left / 2;
  int h = c.Bottom + m.Bottom - m.Top;
  return {x, y, x + w, y + h};
}

std::string About_Title() {
  return std::string("О программе ") + kProgramName + " " + kVersionText + "." + std::to_string(kBuildNumber) +
         " x64" + " ";
}

std::string About_DeveloperText() { return std::string("Разработчик - ") + kDeveloperName; }

std::string VersionHistory_Text() {
  struct Block {
    const char* Heading;
    std::vector<const char*> Items;
  };
  // Shown in this order, newest first. An empty item gives a line holding only a tab, which looks
  // like a blank line between groups.
  const Block blocks[] = {
      {"Версия 1.4.4\t(8.12.2012).", {"Добавлено:", "Обмен пирами.", "Поиск торрентов."}},
      {"Версия 1.4.3\t(20.10.2012).",
       {"Добавлено:", "Очерёдность скачивания / раздачи торрентов.", "IP фильтр и бан пиров.",
        "Инструмент \"Hash View\".", "Сохранение не докачанных частей и пиров при остановке торрента.",
        "Колонка \"Порт\" в таблице пиров.", "", "Допустимый размер частей увеличен до 128 МБ.", "",
        "Исправлена критическая ошибка, приводящая к отбраковыванию части из-за несовпадения SHA1."}},
      {"Версия 1.4.2\t(10.09.2012).", {"Добавлена возможность ограничивать скорость скачивания и раздачи."}},
      {"Версия 1.4.1\t(1.09.2012).", {"Добавлена проверка обновлений программы.", "Оптимизирована работа с трекерами."}},
      {"Версия 1.4\t(14.08.2012).",
       {"Добавлено:", "Окно \"История версий\".", "Выбор скачиваемых файлов и их приоритеты.",
        "Перетаскивание торрентов в таблице.", "Оптимизация работы сети.", "Поддержка локальных пиров."}},
      {"Версия 1.2\t(02.02.2012).", {"Самая первая общедоступная версия."}},
  };
  std::string text;
  for (const Block& b : blocks) {
    // Three line ends leave two blank lines between versions; the test keeps them from appearing
    // above the first heading.
    if (!text.empty()) text += "\r\n\r\n\r\n";
    text += b.Heading;
    // The line end comes before each item, so the text finishes without one.
    for (const char* item : b.Items) text += std::string("\r\n\t") + item;
  }
  return text;
}

std::string Donation_Text() {
  return "На данный момент, проект поддерживается и развивается на чистом энтузиазме. Поэтому его развитие "
         "происходит не так быстро как хотелось бы. Если вы хотите помочь проекту, тем самым возможно ускорив его "
         "развитие или просто хотите отблагодарить автора за его труд, можете перечислить некоторую сумму денег на "
         "один из нижеуказанных электронных кошельков.\r\n\r\nСпасибо всем за помощь!";
}

std::string Donation_SystemText() { return std::string("Система ") + kPaymentSystem + ":"; }

}  // namespace vk
