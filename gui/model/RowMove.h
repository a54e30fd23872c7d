// Moving a torrent to another row of the torrent list. The row order of
// control 3, of Torrents and of ProgressList is the queue order, so a move
// can start torrents or hold them back.
#pragma once
#include <cstdint>
#include <functional>
#include <iterator>
#include <list>
#include <string>

#include "core/Structures.h"

namespace vk {

// Moves element from of the list to place to: before element to when it
// lies above (to < from), after it otherwise, so that the moved element
// ends at index to. Returns the moved element, or end() when a row is
// outside the list or both are equal (nothing moves).
template <class T>
typename std::list<T>::iterator RowMove_Reorder(std::list<T>& list, int64_t from, int64_t to) {
  const int64_t n = static_cast<int64_t>(list.size());
  if (from < 0 || to < 0 || from >= n || to >= n || from == to) return list.end();
  auto source = std::next(list.begin(), static_cast<std::ptrdiff_t>(from));
  auto target = std::next(list.begin(), static_cast<std::ptrdiff_t>(to));
  list.splice(to < from ? target : std::next(target), list, source);
  return source;
}

// The row icon of a moved torrent; -1 leaves the icon as the row refresh set
// it (a torrent still being added, or an unknown state).
int RowMove_IconFor(uint8_t state, uint8_t trackers_failed, uint8_t pause_all);

enum : int {
  kRowMoved = 0,
  kRowMoveBusy = 1,     // TorrentListMutex or ProgressListMutex was not had
  kRowMoveInvalid = 2,  // equal rows, or a row outside the list
};

// What the model part of a move hands to the window part.
struct RowMoveRec {
  std::string Key;  // info-hash text of the moved torrent
  int Icon = -1;    // RowMove_IconFor of the moved torrent
  std::list<QueueChangeRec> Changes;
};

// Under TorrentListMutex (1000 ms) and ProgressListMutex (800 ms): moves the
// torrent and its progress entry, leaves the Torrents cursor on it and runs
// the queue again, collecting the torrents whose queued flag changed.
int RowMove_MoveModel(int64_t from, int64_t to, RowMoveRec& out);

inline constexpr const char* kMsgRowMoveBusy =
    "При перемещении торрента произошла ошибка захвата мьютекса\nПовторите действие.";

// The whole move. move_list_row deletes row from of control 3, puts a row with
// the same cells at to and makes it the only selected and current row; it
// runs after the list locks are released, under TorrentGadgetMutex when that
// is had within 400 ms, and the row refresh follows. Then the announces of
// the queue changes go out, or the busy balloon is queued. Returns the
// kRowMove... result.
int Torrent_MoveRow(int64_t from, int64_t to, const std::function<void(int64_t from, int64_t to)>& move_list_row);

}  // namespace vk
