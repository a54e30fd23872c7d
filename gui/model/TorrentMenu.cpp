/*
 * Reads labels and row state from the torrent list and builds the popup menu as a flat list, where
 * SubMenu and EndSubMenu entries mark the nesting. The two readers copy what they need under
 * TorrentListMutex with a time limit, so a busy list leaves their results empty instead of
 * blocking the caller. TorrentMenu_Items works on such copies and takes no lock.
 */
#include "gui/model/TorrentMenu.h"

#include <mutex>

#include "core/Torrent.h"
#include "core/misc.h"

namespace vk {

void Controls_CollectTorrentLabels(std::list<std::string>& labels) {
  labels.clear();
  if (!Sync_TryLockMutexTimeout(TorrentListMutex, 800)) return;
  // The timed try already holds the mutex; adopt_lock makes the guard only release it, as locking
  // again here would be a second lock by the same thread.
  std::lock_guard<Mutex> lock(TorrentListMutex, std::adopt_lock);
  for (const TorrentRec& t : Torrents.Items) {
    if (t.Label.empty()) continue;
    bool seen = false;
    for (const std::string& l : labels) seen = seen || l == t.Label;
    if (!seen) labels.push_back(t.Label);
  }
}

void TorrentMenu_ReadRow(int64_t row, std::string& label, uint8_t& state) {
  label.clear();
  state = 0;
  if (row < 0 || !Sync_TryLockMutexTimeout(TorrentListMutex, 400)) return;
  std::lock_guard<Mutex> lock(TorrentListMutex, std::adopt_lock);
  if (const TorrentRec* t = Torrents.SelectRow(row)) {
    // Copied while the lock is held, since the record belongs to the shared list.
    label = t->Label;
    state = t->State;
  }
}

std::array<bool, 4> TorrentMenu_StateItems(uint8_t state) {
  switch (state) {
    case kStateAdding: return {true, false, false, false};
    case kStateDownloading:
    case kStateSeeding: return {false, false, true, true};
    case kStatePaused: return {true, true, false, true};
    case kStateStopped:
    case kStateError: return {true, true, false, false};
    // An unlisted state leaves all four commands enabled.
    default: return {true, true, true, true};
  }
}

std::string TorrentMenu_EscapeText(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    // "R&D" becomes "R&&D".
    out.push_back(c);
    if (c == '&') out.push_back('&');
  }
  return out;
}

std::vector<TorrentMenuItem> TorrentMenu_Items(uint8_t flag, const std::string& own_label, uint8_t state,
                                               const std::list<std::string>& labels, bool usb) {
  using K = MenuKind;
  std::vector<TorrentMenuItem> m;
  auto item = [&m](int id, const char* text) { m.push_back({K::Item, id, text}); };
  auto bar = [&m] { m.push_back({K::Bar, 0, ""}); };
  auto sub = [&m](const char* text) { m.push_back({K::SubMenu, 0, text}); };
  auto end = [&m] { m.push_back({K::EndSubMenu, 0, ""}); };
  const bool full = flag == kFullRowMenu;

  // The label items are shared by both menus. Here they are wrapped in a submenu whose end is
  // added under the same condition further down; the two must stay paired.
  if (full) {
    item(21, "Открыть папку торрента");
    bar();
    const std::array<bool, 4> on = TorrentMenu_StateItems(state);
    const char* texts[] = {"Принудительно", "Запустить", "Пауза", "Стоп"};
    for (int i = 0; i < 4; ++i) {
      item(14 + i, texts[i]);
      // back() is the item just added, so attributes have to be set before the next push.
      m.back().Enabled = on[static_cast<size_t>(i)];
    }
    bar();
    sub("Метка");
  }
  item(25, "Новая метка");
  m.back().Default = true;
  item(26, "Удалить метку");
  if (!labels.empty()) {
    bar();
    bool checked = false;
    int i = 0;
    for (const std::string& l : labels) {
      // The ids end at 27 + 48 = 75, clear of the fixed id 103. An id less 27 is the label's
      // position in the list.
      if (i == kMaxLabelItems) break;
      m.push_back({K::Item, kCmdFirstLabel + i, TorrentMenu_EscapeText(l)});
      // Compares the label as stored, not the escaped text; a label containing "&" would not match
      // otherwise.
      if (!checked && !own_label.empty() && l == own_label) m.back().Checked = checked = true;
      ++i;
    }
  }
  if (full) {
    end();
    bar();
    item(24, "Ограничение скорости");
    sub("Удалить");
    item(18, "Торрент из списка");
    item(22, "Торрент и файлы");
    end();
    bar();
    if (usb) {
      sub("Дополнительно");
      item(103, "Активная строка в UsbDevice");
      end();
    }
    item(23, "Обновить трекер");
  }
  return m;
}

}  // namespace vk
