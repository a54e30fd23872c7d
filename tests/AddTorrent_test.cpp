// Adding a .torrent file without the window: the file tree and its three
// checks, the names, the save path, the checks of OK, the road up to the
// dialog with its duplicate checks, and the hand-over to Torrent_Add.
#include "gui/model/AddTorrent.h"
#include "gui/model/TorrentMenu.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "core/Constant.h"
#include "core/Torrent.h"
#include "core/TorrentFiles.h"
#include "platform/file.h"
#include "platform/msgbox.h"
#include "tests/TorrentFixture.h"

namespace {
using namespace vk;

// One file for MetaOf, whose path "A/1/x" becomes the components A, 1 and x.
struct PathLen {
  std::string path;  // "/" between components; "" a file with no path
  int64_t length = 1;
};

// Builds metadata in memory, without pieces or a hash. A single-file torrent keeps an empty Name,
// so the code under test has to take the name from the file's path.
TorrentMetaRec MetaOf(const std::vector<PathLen>& files, bool multi = true) {
  TorrentMetaRec m;
  m.MultiFile = multi ? 1 : 0;
  m.Name = multi ? "Набор" : "";
  for (const PathLen& f : files) {
    MetaFileRec& mf = m.Files.emplace_back();
    mf.Length = f.length;
    size_t start = 0;
    // Each pass cuts off one component, and the last one has no "/" after it and ends the loop. An
    // empty path never enters the loop and leaves the file without components.
    while (!f.path.empty()) {
      size_t cut = f.path.find('/', start);
      mf.Path.push_back(f.path.substr(start, cut == std::string::npos ? std::string::npos : cut - start));
      if (cut == std::string::npos) break;
      start = cut + 1;
    }
    m.TotalLength += f.length;
  }
  return m;
}

// The tree as indented names, "/" after a folder.
std::vector<std::string> Layout(const FileTreeRec& t) {
  // Each level indents by two spaces, so a file x two folders deep prints as four spaces and x.
  std::vector<std::string> out;
  for (const auto& n : t.Nodes) out.push_back(std::string(static_cast<size_t>(n.Level) * 2, ' ') + n.Name +
                                              (n.IsFile ? "" : "/"));
  return out;
}

// The checks in node order: "v" checked, "-" unchecked, "~" in-between.
std::string Checks(const FileTreeRec& t) {
  std::string s;
  for (const auto& n : t.Nodes) s += n.Check == kTreeChecked ? 'v' : n.Check == kTreePartial ? '~' : '-';
  return s;
}

// The first node on a "/" path.
int32_t NodeAt(const FileTreeRec& t, const std::string& path) {
  // Goes down one component per pass, starting at the roots, whose Parent is -1. Among equal
  // siblings the first one wins, and a path that is not in the tree gives -1.
  int32_t parent = -1, found = -1;
  size_t start = 0;
  for (;;) {
    size_t cut = path.find('/', start);
    std::string comp = path.substr(start, cut == std::string::npos ? std::string::npos : cut - start);
    found = -1;
    for (size_t i = 0; i < t.Nodes.size(); ++i)
      if (t.Nodes[i].Parent == parent && t.Nodes[i].Name == comp) {
        found = static_cast<int32_t>(i);
        break;
      }
    if (found < 0 || cut == std::string::npos) return found;
    parent = found;
    start = cut + 1;
  }
}

// --- the tree -------------------------------------------------------------------

TEST(AddTorrentTree, BuildsFoldersInFirstOrderAndMapsEveryFile) {
  // The nodes stand in pre-order while FileNode follows the order of the files. In the first case
  // B/1/x is the second file but node 7, as the whole subtree of A, nodes 0 to 4, and the folders
  // B and 1 come before it.
  const struct {
    const char* what;
    std::vector<PathLen> files;
    std::vector<std::string> layout;
    // The index into Nodes for each file in torrent order, or -1 for a file that has no node.
    std::vector<int32_t> file_node;
  } cases[] = {
      {"folders merged by name, order of first occurrence",
       {{"A/1/x"}, {"B/1/x"}, {"A/2/x"}},
       {"A/", "  1/", "    x", "  2/", "    x", "B/", "  1/", "    x"},
       {2, 7, 4}},
      {"flat files", {{"b"}, {"a"}, {"c"}}, {"b", "a", "c"}, {0, 1, 2}},
      {"a repeat right after its copy gets a leaf of its own",
       {{"a/x"}, {"a/x"}},
       {"a/", "  x", "  x"},
       {1, 2}},
      {"a repeat after other files shares the leaf", {{"a/x"}, {"b/y"}, {"a/x"}}, {"a/", "  x", "b/", "  y"}, {1, 3, 1}},
      {"top-level repeat right after its copy", {{"x"}, {"x"}}, {"x", "x"}, {0, 1}},
      {"top-level repeat later", {{"x"}, {"y"}, {"x"}}, {"x", "y"}, {0, 1, 0}},
      {"names compared with case", {{"d/E"}, {"D/e"}, {"d/e"}}, {"d/", "  E", "  e", "D/", "  e"}, {1, 4, 2}},
      {"a file with no path is left out", {{""}, {"a/b"}}, {"a/", "  b"}, {-1, 1}},
      {"a file ending on a folder's name takes that folder", {{"a/b/c"}, {"z"}, {"a/b"}}, {"a/", "  b/", "    c", "z"},
       {2, 3, 1}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    FileTreeRec t;
    ASSERT_EQ(AddTorrent_BuildFileTree(MetaOf(c.files), t), 1);
    EXPECT_EQ(Layout(t), c.layout);
    EXPECT_EQ(t.FileNode, c.file_node);
    // A new tree starts with every node checked.
    EXPECT_EQ(Checks(t), std::string(c.layout.size(), 'v'));
    // Pre-order: parents come first, and every node follows its parent's subtree start.
    for (size_t i = 0; i < t.Nodes.size(); ++i) {
      const int32_t p = t.Nodes[i].Parent;
      if (p < 0) {
        EXPECT_EQ(t.Nodes[i].Level, 0);
      } else {
        EXPECT_LT(p, static_cast<int32_t>(i));
        EXPECT_EQ(t.Nodes[i].Level, t.Nodes[static_cast<size_t>(p)].Level + 1);
      }
    }
  }
}

// Unchecking the only file takes its 700 bytes off the total and leaves 0. Apply then writes Want
// 3, the mark of an unchecked file, where a checked one gets 1.
TEST(AddTorrentTree, SingleFileTorrentHasOneNode) {
  TorrentMetaRec m = MetaOf({{"фильм.avi", 700}}, false);
  FileTreeRec t;
  ASSERT_EQ(AddTorrent_BuildFileTree(m, t), 1);
  EXPECT_EQ(Layout(t), std::vector<std::string>{"фильм.avi"});
  EXPECT_EQ(t.FileNode, std::vector<int32_t>{0});
  int64_t size = AddTorrent_ToggleTreeCheck(t, 0, m.TotalLength);
  EXPECT_EQ(size, 0);
  EXPECT_EQ(AddTorrent_ApplyFileTreeChecks(t, m), 0);
  EXPECT_EQ(m.Files.front().Want, 3);
}

// The toggles of a case run one after another on one tree, and each gets the size the last one
// returned. For A/1/x and then A/1 the size goes 31, 30, 28: the second toggle takes off only the
// 2 bytes of y, as x is already out.
TEST(AddTorrentTree, TogglesSpreadDownAndUp) {
  // Pre-order A/ 1/ x y 2/ z B/ w C; sizes 1 2 4 8 16, 31 in all.
  const std::vector<PathLen> files = {{"A/1/x", 1}, {"A/1/y", 2}, {"A/2/z", 4}, {"B/w", 8}, {"C", 16}};
  const struct {
    const char* what;
    std::vector<std::string> toggles;
    // One character per node in the order A, 1, x, y, 2, z, B, w, C.
    std::string checks;
    int64_t size;
  } cases[] = {
      {"one file of several: its folders in-between", {"A/1/x"}, "~~-vvvvvv", 30},
      {"every child of a folder: the folder unchecked", {"A/1/x", "A/1/y"}, "~---vvvvv", 28},
      {"every file below a folder", {"A/1/x", "A/1/y", "A/2/z"}, "------vvv", 24},
      {"an in-between folder beside an unchecked one", {"A/2/z", "A/1/x"}, "~~-v--vvv", 26},
      {"an in-between folder becomes unchecked with its subtree", {"A/1/x", "A"}, "------vvv", 24},
      {"an unchecked folder becomes checked with its subtree", {"A/1/x", "A", "A"}, "vvvvvvvvv", 31},
      {"a checked folder", {"B"}, "vvvvvv--v", 23},
      {"the only child of a folder", {"B/w"}, "vvvvvv--v", 23},
      {"the only child again", {"B/w", "B/w"}, "vvvvvvvvv", 31},
      {"a top-level file by its own length", {"C"}, "vvvvvvvv-", 15},
      {"a file checked again restores its folders", {"A/1/x", "A/1/x"}, "vvvvvvvvv", 31},
      {"an in-between folder toggled: unchecked, never in-between", {"A/1/x", "A/1"}, "~---vvvvv", 28},
      {"a folder checked again below an in-between parent", {"A/2/z", "A/1", "A/1"}, "~vvv--vvv", 27},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TorrentMetaRec m = MetaOf(files);
    FileTreeRec t;
    ASSERT_EQ(AddTorrent_BuildFileTree(m, t), 1);
    int64_t size = m.TotalLength;
    for (const std::string& p : c.toggles) {
      const int32_t n = NodeAt(t, p);
      ASSERT_GE(n, 0) << p;
      size = AddTorrent_ToggleTreeCheck(t, n, size);
    }
    EXPECT_EQ(Checks(t), c.checks);
    EXPECT_EQ(size, c.size);
    // Apply adds up the checked files anew, so this catches a running size that has drifted away
    // from the checks.
    EXPECT_EQ(AddTorrent_ApplyFileTreeChecks(t, m), c.size);
  }
}

// The changed list holds the toggled node first and then, going up, only those ancestors whose
// check became different. It is cleared by hand between the calls so that each list stands alone.
TEST(AddTorrentTree, ToggleReportsTheChangedNodesAndIgnoresStrangers) {
  TorrentMetaRec m = MetaOf({{"A/1/x", 1}, {"A/1/y", 2}, {"A/2/z", 8}, {"B", 4}});
  FileTreeRec t;
  ASSERT_EQ(AddTorrent_BuildFileTree(m, t), 1);
  std::vector<int32_t> changed;
  // The files hold 15 bytes in all, and y takes 2 of them away.
  EXPECT_EQ(AddTorrent_ToggleTreeCheck(t, NodeAt(t, "A/1/y"), 15, &changed), 13);
  EXPECT_EQ(changed, (std::vector<int32_t>{NodeAt(t, "A/1/y"), NodeAt(t, "A/1"), NodeAt(t, "A")}));
  changed.clear();
  EXPECT_EQ(AddTorrent_ToggleTreeCheck(t, NodeAt(t, "A/1/x"), 13, &changed), 12);
  // A stays in-between: only x and 1 change.
  EXPECT_EQ(changed, (std::vector<int32_t>{NodeAt(t, "A/1/x"), NodeAt(t, "A/1")}));
  EXPECT_EQ(Checks(t), "~---vvv");
  // The tree has seven nodes, so 7 is the first index past the end. A bad index returns the given
  // size and changes no check.
  for (int32_t bad : {-1, 7, 1000}) EXPECT_EQ(AddTorrent_ToggleTreeCheck(t, bad, 12), 12);
  EXPECT_EQ(Checks(t), "~---vvv");
}

// Setting all checks works from the total length and not from the running size, so the result is 7
// or 0 whatever was checked before. The toggle first makes A in-between, to show that this state
// goes away.
TEST(AddTorrentTree, SelectAllAndClearLeaveNothingInBetween) {
  TorrentMetaRec m = MetaOf({{"A/1/x", 1}, {"A/2/y", 2}, {"B", 4}});
  FileTreeRec t;
  ASSERT_EQ(AddTorrent_BuildFileTree(m, t), 1);
  int64_t size = AddTorrent_ToggleTreeCheck(t, NodeAt(t, "A/1/x"), m.TotalLength);
  ASSERT_EQ(Checks(t), "~--vvv");
  size = AddTorrent_SetAllTreeChecks(t, 1, m.TotalLength);
  EXPECT_EQ(Checks(t), "vvvvvv");
  EXPECT_EQ(size, 7);
  size = AddTorrent_SetAllTreeChecks(t, 0, m.TotalLength);
  EXPECT_EQ(Checks(t), "------");
  EXPECT_EQ(size, 0);
  EXPECT_EQ(AddTorrent_ApplyFileTreeChecks(t, m), 0);
  for (const auto& f : m.Files) EXPECT_EQ(f.Want, 3);
}

// Apply must look up each file by its own leaf. In the case of the repeated path, files 0 and 2
// share the leaf a/x, so one toggle takes 10 + 30 off 100 and leaves 60.
TEST(AddTorrentTree, EveryFileTakesTheCheckOfItsOwnLeaf) {
  const struct {
    const char* what;
    std::vector<PathLen> files;
    std::string uncheck;
    std::vector<uint8_t> wants;
    int64_t wanted;
    // The running size from the toggle, while wanted is the sum that Apply counts; the two have to
    // agree.
    int64_t size_after_toggle;
  } cases[] = {
      {"the paths A/1/x, B/1/x, A/2/x", {{"A/1/x", 1}, {"B/1/x", 2}, {"A/2/x", 4}}, "A/2/x", {1, 1, 3}, 3, 3},
      {"equal names in two folders", {{"a/f", 1}, {"b/f", 2}}, "b/f", {1, 3}, 1, 1},
      // The copy sharing a leaf follows it, and so do the files after it.
      {"a repeated path sharing its leaf", {{"a/x", 10}, {"b/y", 20}, {"a/x", 30}, {"c", 40}}, "a/x", {3, 1, 3, 1}, 60,
       60},
      {"files after a shared leaf keep their own check", {{"a/x", 10}, {"b/y", 20}, {"a/x", 30}, {"c", 40}}, "c",
       {1, 1, 1, 3}, 60, 60},
      {"a repeat with a leaf of its own", {{"a/x", 10}, {"a/x", 20}}, "", {1, 3}, 10, 10},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TorrentMetaRec m = MetaOf(c.files);
    FileTreeRec t;
    ASSERT_EQ(AddTorrent_BuildFileTree(m, t), 1);
    // "" names the second leaf x of folder a.
    const int32_t n = c.uncheck.empty() ? NodeAt(t, "a/x") + 1 : NodeAt(t, c.uncheck);
    ASSERT_GE(n, 0);
    EXPECT_EQ(AddTorrent_ToggleTreeCheck(t, n, m.TotalLength), c.size_after_toggle);
    EXPECT_EQ(AddTorrent_ApplyFileTreeChecks(t, m), c.wanted);
    std::vector<uint8_t> wants;
    for (const auto& f : m.Files) wants.push_back(f.Want);
    EXPECT_EQ(wants, c.wants);
  }
}

// A path of 101 components puts its file at level 100, which Apply still handles: 5 + 7 gives 12.
// With 102 components it returns -1. Building the tree succeeds at both depths, so the limit
// belongs to Apply alone.
TEST(AddTorrentTree, TreeDeeperThanAHundredLevelsIsRefused) {
  for (int depth : {101, 102}) {
    SCOPED_TRACE(depth);
    std::string path;
    for (int i = 0; i < depth; ++i) path += (i ? "/d" : "d") + std::to_string(i);
    TorrentMetaRec m = MetaOf({{"top", 5}, {path, 7}});
    FileTreeRec t;
    ASSERT_EQ(AddTorrent_BuildFileTree(m, t), 1);
    ASSERT_EQ(t.Nodes.back().Level, depth - 1);
    const int64_t wanted = AddTorrent_ApplyFileTreeChecks(t, m);
    if (depth == 101) {
      EXPECT_EQ(wanted, 12);
      EXPECT_EQ(m.Files.back().Want, 1);
    } else {
      EXPECT_EQ(wanted, -1);
      // The refusal comes before any Want is written, so no file is left half marked.
      for (const auto& f : m.Files) EXPECT_EQ(f.Want, 0);  // untouched
    }
  }
}

// The extension is the text after the last dot of the last path component, with its case kept.
// Both slashes separate components, so the dot in "dir.x/file" belongs to the folder and the
// result is empty.
TEST(AddTorrentTree, FileExtensions) {
  const std::pair<const char*, const char*> cases[] = {
      {"a.txt", "txt"}, {"a", ""}, {"a.b.C", "C"}, {"dir.x\\file", ""}, {"dir.x/file", ""},
      {".hidden", "hidden"}, {"x.", ""}, {"папка\\файл.мкв", "мкв"},
  };
  for (const auto& [name, ext] : cases) EXPECT_EQ(AddTorrent_FileExtension(name), ext) << name;
}

// --- names, titles, dates ----------------------------------------------------------

TEST(AddTorrentNames, NameAndTitlesOfMultiAndSingleFileTorrents) {
  const struct {
    TorrentMetaRec meta;
    std::string name, short_title;
  } cases[] = {
      {MetaOf({{"a/b"}}), "Набор", "Набор - добавление торрента."},
      {MetaOf({{"фильм.avi"}}, false), "фильм.avi", "фильм.avi - добавление торрента."},
      {[] {
         // A multi-file torrent without a name. The titles then lose the dash along with the name.
         TorrentMetaRec m = MetaOf({{"a"}});
         m.Name.clear();
         return m;
       }(),
       "", "добавление торрента."},
  };
  for (const auto& c : cases) {
    AddTorrentJobRec job;
    job.Meta = c.meta;
    AddTorrent_SetNames(job);
    EXPECT_EQ(job.Name, c.name);
    EXPECT_EQ(job.ShortTitle, c.short_title);
    // The full title is the short one with the program's name and two spaces before it.
    EXPECT_EQ(job.FullTitle, "Vorlik 1.4.4 x64  " + c.short_title);
  }
}

// 1700000000 is 22:13 UTC on 14 November 2023. A bias of -180 adds three hours and passes
// midnight, -330 adds five and drops the half hour, and 60 with daylight time cancels out. A zero
// or negative date gives empty text.
TEST(AddTorrentNames, CreationDateInLocalWholeHours) {
  const struct {
    int32_t date, bias;
    bool daylight;
    const char* text;
  } cases[] = {
      {1700000000, -180, false, "15.11.2023  01:13"},  // UTC+3
      {1700000000, 60, true, "14.11.2023  22:13"},     // UTC-1 in summer time
      {1700000000, -330, false, "15.11.2023  03:13"},  // +5:30: whole hours only
      {1700000000, 0, false, "14.11.2023  22:13"},
      {0, -180, false, ""},
      {-5, 0, false, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(AddTorrent_CreationDateText(c.date, c.bias, c.daylight), c.text) << c.bias;
}

// The texts are compared whole, spaces and line breaks included. Sizes go in as bytes and are
// shown scaled, 2048 as 2 КБ.
TEST(AddTorrentNames, QuestionTexts) {
  EXPECT_EQ(AddTorrent_ManyFilesQuestion(401),
            "В торренте много файлов (401) и их обработка может занять продолжительное время.\nПродолжить?");
  EXPECT_EQ(AddTorrent_ProgressText("Набор"), "Обработка торрента - \"Набор\"");
  EXPECT_EQ(AddTorrent_CancelQuestion("Набор"), "Прервать обработку торрента\n\"Набор\"?");
  EXPECT_EQ(AddTorrent_NoSpaceText(2048, 1024),
            "На выбранном диске недостаточно свободного места для всех файлов!\nТребуется - 2 КБ\nДоступно  - 1 КБ");
}

// --- the save path ----------------------------------------------------------------

struct SaveFolders {
  // program ends in a backslash and saved does not, so the cases also show that a closing
  // backslash is added before a folder is stored.
  std::string root, program, saved, defaults;
  explicit SaveFolders(const std::string& name) {
    root = vktest::ScratchDir(name);
    program = root + "\\prog\\";
    saved = root + "\\saved";
    defaults = program + kDefaultDownloadFolder;
    plat::Dir_Create(root + "\\prog");
    plat::Dir_Create(saved);
  }
  // The outer folder has to exist before the inner one can be made.
  void MakeDefaults() {
    plat::Dir_Create(program + "Vorlik");
    plat::Dir_Create(defaults);
  }
};

// The names are derived from job.Meta, so the metadata must be in place first.
void FillJob(AddTorrentJobRec& job, const TorrentMetaRec& meta) {
  job.Meta = meta;
  AddTorrent_SetNames(job);
}

// The call returns the text for the path field and also rewrites mw.TorrentSavePath with the
// folder alone. It tries the remembered folder, then the default download folder, then the program
// folder.
TEST(AddTorrentSavePath, InitialPathOfMultiAndSingleFileTorrents) {
  SaveFolders f("addt_initial");
  AddTorrentJobRec multi, single, unnamed, hostile;
  FillJob(multi, MetaOf({{"a/b"}}));
  FillJob(single, MetaOf({{"фильм.avi"}}, false));
  FillJob(unnamed, MetaOf({{"a"}}));
  // Cleared only now, because FillJob has just set the name from the metadata.
  unnamed.Name.clear();
  FillJob(hostile, MetaOf({{"a"}}));
  // Set after FillJob, so this name reaches the path code without having gone through
  // AddTorrent_SetNames.
  hostile.Name = "..\\..\\Windows";

  struct Case {
    const char* what;
    std::string remembered;
    bool defaults;
    AddTorrentJobRec* job;
    // field is the returned text, and stored is what TorrentSavePath holds after the call.
    std::string field, stored;
  };
  const Case cases[] = {
      {"a remembered folder without its backslash", f.saved, false, &multi, f.saved + "\\Набор\\", f.saved + "\\"},
      {"a folder already ending in the name", f.saved + "\\Набор\\", false, &multi, f.saved + "\\Набор\\",
       f.saved + "\\Набор\\"},
      {"a missing folder: the default download folder", f.root + "\\gone", true, &multi, f.defaults + "Набор\\",
       f.defaults},
      {"nothing remembered: the default download folder", "", true, &multi, f.defaults + "Набор\\", f.defaults},
      {"no default folder either: the program folder", f.root + "\\gone", false, &multi, f.program + "Набор\\",
       f.program},
      {"single-file: the data file's path", f.saved, false, &single, f.saved + "\\фильм.avi", f.saved + "\\"},
      {"no name: the folder alone", f.saved, false, &unnamed, f.saved + "\\", f.saved + "\\"},
      {"a name cannot climb out of the folder", f.saved, false, &hostile,
       f.saved + "\\" + TorrentFiles_SafeName("..\\..\\Windows") + "\\", f.saved + "\\"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.defaults) f.MakeDefaults();
    // The second case remembers this folder, and a remembered folder counts only if it exists.
    plat::Dir_Create(f.saved + "\\Набор");
    MainWinState mw;
    mw.TorrentSavePath = c.remembered;
    EXPECT_EQ(AddTorrent_InitialSavePath(mw, f.program, *c.job), c.field);
    EXPECT_EQ(mw.TorrentSavePath, c.stored);
    // Removed after each case, so that the case without a default folder does not find one left by
    // the case before. The inner folder goes first, as only an empty folder can be removed.
    plat::Dir_Remove(f.defaults);
    plat::Dir_Remove(f.program + "Vorlik");
  }
  MainWinState mw;
  mw.TorrentSavePath = f.saved;
  const std::string field = AddTorrent_InitialSavePath(mw, f.program, hostile);
  // Checks the rule itself besides the exact text: no step upwards in the path, and a result that
  // still lies below the saved folder.
  EXPECT_EQ(field.find("\\..\\"), std::string::npos) << field;
  EXPECT_EQ(field.rfind(f.saved + "\\", 0), 0u);
}

// A chosen folder always reaches the field, but only one that exists is remembered; for a missing
// one TorrentSavePath keeps "before".
TEST(AddTorrentSavePath, RequesterAnswers) {
  SaveFolders f("addt_requesters");
  AddTorrentJobRec multi;
  FillJob(multi, MetaOf({{"a/b"}}));
  const struct {
    std::string chosen, field, stored;
  } folders[] = {
      {f.saved, f.saved + "\\Набор\\", f.saved + "\\"},
      {f.saved + "\\", f.saved + "\\Набор\\", f.saved + "\\"},
      {f.root + "\\missing", f.root + "\\missing\\Набор\\", "before"},
  };
  for (const auto& c : folders) {
    SCOPED_TRACE(c.chosen);
    MainWinState mw;
    mw.TorrentSavePath = "before";
    EXPECT_EQ(AddTorrent_FolderChosen(mw, c.chosen, multi), c.field);
    EXPECT_EQ(mw.TorrentSavePath, c.stored);
  }
  plat::Dir_Create(f.saved + "\\Набор");
  MainWinState mw;
  // The folder already ends in the torrent's name, so the name is not added a second time.
  EXPECT_EQ(AddTorrent_FolderChosen(mw, f.saved + "\\Набор", multi), f.saved + "\\Набор\\");
  EXPECT_EQ(mw.TorrentSavePath, f.saved + "\\Набор\\");

  mw.TorrentSavePath = "before";
  // Choosing a file remembers its folder under the same rule: a missing folder changes nothing, an
  // existing one is stored with its backslash.
  AddTorrent_FileChosen(mw, f.root + "\\missing\\x.bin");
  EXPECT_EQ(mw.TorrentSavePath, "before");
  AddTorrent_FileChosen(mw, f.saved + "\\другое имя.avi");
  EXPECT_EQ(mw.TorrentSavePath, f.saved + "\\");

  // With true the requester starts in the default folder and keeps only the file name; with false
  // the path stays as it is.
  EXPECT_EQ(AddTorrent_SaveRequesterStart(true, f.saved + "\\фильм.avi", f.program), f.defaults + "фильм.avi");
  EXPECT_EQ(AddTorrent_SaveRequesterStart(false, f.saved + "\\фильм.avi", f.program), f.saved + "\\фильм.avi");
}

// --- OK ----------------------------------------------------------------------------

TEST(AddTorrentOk, SavePathChecks) {
  const std::string ok;  // no message
  const struct {
    bool multi;
    // after is the path as the check leaves it. A folder that is not empty gets its closing
    // backslash even when it is refused, so "C:" becomes "C:\", while a single-file path is never
    // changed.
    std::string path, after, message;
  } cases[] = {
      {true, "", "", kMsgAddNoFolder},
      {false, "", "", kMsgAddNoFolder},
      {true, "C:\\Загрузки", "C:\\Загрузки\\", ok},
      {true, "C:\\a\\b\\", "C:\\a\\b\\", ok},
      {true, "C:\\", "C:\\", kMsgAddBadFolder},
      {true, "C:", "C:\\", kMsgAddBadFolder},
      {true, "C:\\\\a\\", "C:\\\\a\\", kMsgAddBadFolder},
      {true, "\\\\server\\share\\", "\\\\server\\share\\", kMsgAddBadFolder},
      {true, "C:\\a|b\\", "C:\\a|b\\", kMsgAddBadName},
      {true, "C:\\a\\\\b\\", "C:\\a\\\\b\\", kMsgAddBadName},
      {true, "C:\\a\\b:c", "C:\\a\\b:c\\", kMsgAddBadName},
      {true, "C:\\a\\\"b\"\\", "C:\\a\\\"b\"\\", kMsgAddBadName},
      {true, std::string("C:\\a\x01\\"), std::string("C:\\a\x01\\"), kMsgAddBadName},
      {false, "C:\\a\\фильм.avi", "C:\\a\\фильм.avi", ok},
      {false, "C:\\фильм.avi", "C:\\фильм.avi", ok},
      {false, "C:\\a\\fi?le", "C:\\a\\fi?le", kMsgAddBadName},
      {false, "C:\\a\\", "C:\\a\\", kMsgAddBadName},
      {false, "\\\\server\\share\\f.bin", "\\\\server\\share\\f.bin", kMsgAddBadName},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    std::string path = c.path;
    AddRefusalRec refusal;
    EXPECT_EQ(AddTorrent_CheckSavePath(path, c.multi, refusal), c.message.empty());
    EXPECT_EQ(path, c.after);
    EXPECT_EQ(refusal.Text, c.message);
    if (!c.message.empty()) {
      EXPECT_EQ(refusal.Icon, static_cast<unsigned>(plat::MB_IconWarning));
      // Only the refusal for an empty path asks for the short title.
      EXPECT_EQ(refusal.FullTitle, c.message == kMsgAddNoFolder ? 0 : 1);
    }
  }
}

// The free space must be greater than the wanted size: 2048 free bytes for 2048 wanted are
// refused, and 2049 are enough. An unchecked file does not count, so 1025 bytes are enough for the
// remaining 1024.
TEST(AddTorrentOk, DriveFreeSpaceAndWantedSize) {
  // Two files of 1 KiB each.
  const std::vector<PathLen> files = {{"a", 1024}, {"b/c", 1024}};
  struct Case {
    const char* what;
    uint8_t drive;
    int free_ok;
    int64_t free_bytes;
    std::string error_text;
    std::vector<std::string> uncheck;
    int64_t total_delta;  // added to the torrent's total length
    std::string message;
    unsigned icon;
    int64_t wanted;
  };
  const Case cases[] = {
      {"all well", kDriveUsable, 1, 1 << 20, "", {}, 0, "", 0, 2048},
      {"a CD or DVD drive", kDriveCdRom, 1, 1 << 20, "", {}, 0, kMsgAddCdDrive, plat::MB_IconWarning, 0},
      {"no such drive", kDriveMissing, 1, 1 << 20, "", {}, 0, kMsgAddNoDrive, plat::MB_IconWarning, 0},
      {"free space unreadable, with the system's text", kDriveUsable, 0, 0, "Устройство не готово.", {}, 0,
       std::string(kMsgAddFreeSpaceError) + "\n\nУстройство не готово.", plat::MB_IconError, 0},
      {"free space unreadable, no text", kDriveUsable, 0, 0, "", {}, 0, kMsgAddFreeSpaceError, plat::MB_IconError,
       0},
      {"nothing checked", kDriveUsable, 1, 1 << 20, "", {"a", "b"}, 0, kMsgAddNothingWanted, plat::MB_IconWarning, 0},
      {"more wanted than the torrent holds", kDriveUsable, 1, 1 << 20, "", {}, -1, kMsgAddTreeError,
       plat::MB_IconWarning, 2048},
      {"free bytes equal to the wanted size", kDriveUsable, 1, 2048, "", {}, 0, AddTorrent_NoSpaceText(2048, 2048),
       plat::MB_IconWarning, 2048},
      {"one byte more is enough", kDriveUsable, 1, 2049, "", {}, 0, "", 0, 2048},
      {"the unchecked file does not count", kDriveUsable, 1, 1025, "", {"b/c"}, 0, "", 0, 1024},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    AddTorrentJobRec job;
    FillJob(job, MetaOf(files));
    // With -1 the torrent claims 2047 bytes while the tree still counts 2048, and that difference
    // brings up the tree error.
    job.Meta.TotalLength += c.total_delta;
    FileTreeRec tree;
    ASSERT_EQ(AddTorrent_BuildFileTree(job.Meta, tree), 1);
    // The returned size is dropped, so the 0 passed in has no effect on the result.
    for (const std::string& p : c.uncheck) AddTorrent_ToggleTreeCheck(tree, NodeAt(tree, p), 0);
    std::vector<std::string> roots;
    AddDiskRec disk;
    // These two functions stand in for the disk, so the drive's kind and free space come from the
    // case. Both note the root they were asked about, which has to be "D:\" each time.
    disk.DriveKind = [&](const std::string& root) {
      roots.push_back(root);
      return c.drive;
    };
    disk.FreeBytes = [&](const std::string& root, int64_t& free_bytes, std::string& error_text) {
      roots.push_back(root);
      free_bytes = c.free_bytes;
      error_text = c.error_text;
      return c.free_ok;
    };
    std::string path = "D:\\Загрузки\\Набор";
    // A value no check would produce, so the 0 expected after an early refusal shows that
    // AddTorrent_CheckOk sets it itself.
    int64_t wanted = -7;
    AddRefusalRec refusal;
    EXPECT_EQ(AddTorrent_CheckOk(job, tree, disk, path, wanted, refusal), c.message.empty());
    EXPECT_EQ(refusal.Text, c.message);
    if (!c.message.empty()) {
      EXPECT_EQ(refusal.Icon, c.icon);
      EXPECT_EQ(refusal.FullTitle, 1);
    }
    EXPECT_EQ(path, "D:\\Загрузки\\Набор\\");
    EXPECT_EQ(wanted, c.wanted);
    for (const std::string& r : roots) EXPECT_EQ(r, "D:\\");
    if (c.message.empty()) {
      std::vector<uint8_t> wants;
      for (const auto& f : job.Meta.Files) wants.push_back(f.Want);
      // An accepted OK has also written the checks into the files: 1 for wanted and 3 for the
      // unchecked b/c.
      EXPECT_EQ(wants, c.uncheck.empty() ? std::vector<uint8_t>({1, 1}) : std::vector<uint8_t>({1, 3}));
    }
  }
}

// --- the road up to the dialog ---------------------------------------------------

// A .torrent file of n files of 100 bytes below "Набор", one tier.
std::string TorrentBytes(size_t n, const std::string& tracker, const std::string& name = "Набор") {
  std::vector<vktest::FixtureFile> files;
  // The files are dealt out over dir0, dir1 and dir2 in turn, so with n = 4 the last one, f3,
  // joins f0 in dir0.
  for (size_t k = 0; k < n; ++k) files.push_back({{"dir" + std::to_string(k % 3), "f" + std::to_string(k)}, 100});
  return vktest::TorrentFileBytes(name, files, 16384, tracker);
}

using Boxes = vktest::MessageBoxes;

// A scratch folder and clean global lists for one test. Torrents, ProgressList and AddingHashes
// outlive a test, so the destructor empties them and nothing reaches the next one.
struct RoadEnv {
  vktest::FakeNeighbours fake;
  std::string root, sys;
  explicit RoadEnv(const std::string& name) {
    root = vktest::ScratchDir(name);
    sys = root + "\\SysFiles\\";
    plat::Dir_Create(root + "\\SysFiles");
    vktest::ResetTorrentList(fake, sys);
    AddingHashes.clear();
  }
  ~RoadEnv() {
    Torrents.Clear();
    ProgressList.clear();
    AddingHashes.clear();
  }
  std::string Write(const std::string& file, const std::string& bytes) {
    const std::string path = vktest::Join(root, file);
    // An ASSERT cannot be used in a function that returns a value, so a failed write is only
    // recorded and the test goes on.
    EXPECT_TRUE(vktest::WriteFile(path, bytes));
    return path;
  }
};

// An empty path, a missing file, a folder and a file of zero bytes all end the road without a
// message and without claiming a hash.
TEST(AddTorrentRoad, FilesThatAreNotThereEndSilently) {
  RoadEnv env("addt_road_silent");
  Boxes boxes;
  const std::string empty = env.Write("empty.torrent", "");
  for (const std::string& path : {std::string(), vktest::Join(env.root, "none.torrent"), env.root, empty}) {
    SCOPED_TRACE(path);
    AddTorrentJobRec job;
    EXPECT_EQ(AddTorrent_Prepare(path, job), kAddEnd);
  }
  EXPECT_TRUE(boxes.shown.empty());
  EXPECT_TRUE(AddingHashes.empty());
}

// "d4:spam" opens a bencoded dictionary and stops after its first key. The user sees one box with
// the load error and the path, and the job keeps neither the raw bytes nor a claim.
TEST(AddTorrentRoad, BrokenFileShowsTheLoadError) {
  RoadEnv env("addt_road_broken");
  Boxes boxes;
  const std::string path = env.Write("bad.torrent", "d4:spam");
  AddTorrentJobRec job;
  EXPECT_EQ(AddTorrent_Prepare(path, job), kAddEnd);
  ASSERT_EQ(boxes.shown.size(), 1u);
  EXPECT_EQ(boxes.shown[0].title, "Vorlik 1.4.4 x64 —  декодирование torrent-файла.");
  EXPECT_EQ(boxes.shown[0].text, TorrentFiles_LoadErrorText(6) + "\n" + path);
  EXPECT_TRUE(job.Raw.empty());
  EXPECT_TRUE(AddingHashes.empty());
}

// The claim on a torrent is its hash in AddingHashes and lasts as long as the job record. The
// inner block ends both jobs, after which the same file can be prepared again.
TEST(AddTorrentRoad, SecondThreadForTheSameTorrentIsRefused) {
  RoadEnv env("addt_road_busy");
  Boxes boxes;
  const std::string path = env.Write("a.torrent", TorrentBytes(3, "http://127.0.0.1:1/announce"));
  {
    AddTorrentJobRec first;
    ASSERT_EQ(AddTorrent_Prepare(path, first), kAddGo);
    EXPECT_TRUE(boxes.shown.empty());
    EXPECT_EQ(first.Name, "Набор");
    // The job keeps the whole file, so its raw size equals the size on disk.
    EXPECT_EQ(first.Raw.size(), static_cast<size_t>(plat::File_GetSize(path)));
    ASSERT_EQ(AddingHashes.size(), 1u);
    EXPECT_EQ(AddingHashes.front(), first.Meta.InfoHashHex);

    // The same torrent in a copy of the file: refused, the first untouched.
    const std::string copy = env.Write("copy.torrent", TorrentBytes(3, "http://127.0.0.1:1/announce"));
    AddTorrentJobRec second;
    EXPECT_EQ(AddTorrent_Prepare(copy, second), kAddEnd);
    ASSERT_EQ(boxes.shown.size(), 1u);
    EXPECT_EQ(boxes.shown[0].title, "Набор - добавление торрента.");
    EXPECT_EQ(boxes.shown[0].text, kMsgAddBusy);
    EXPECT_EQ(boxes.shown[0].flags, static_cast<unsigned>(plat::MB_IconWarning));
    // The refused job has added no entry of its own.
    EXPECT_EQ(AddingHashes.size(), 1u);
  }
  EXPECT_TRUE(AddingHashes.empty());  // given back when the job ended
  AddTorrentJobRec again;
  EXPECT_EQ(AddTorrent_Prepare(path, again), kAddGo);
}

// ABCDEF and abcdef count as the same hash, so the second claim fails. Releasing one hash leaves
// the other claim in the list.
TEST(AddTorrentRoad, HashesCompareWithoutCase) {
  AddingHashes.clear();
  EXPECT_TRUE(AddTorrent_ClaimHash("ABCDEF"));
  EXPECT_FALSE(AddTorrent_ClaimHash("abcdef"));
  EXPECT_TRUE(AddTorrent_ClaimHash("123456"));
  AddTorrent_ReleaseHash("ABCDEF");
  EXPECT_EQ(AddingHashes, std::list<std::string>{"123456"});
  AddingHashes.clear();
}

// A torrent already in the list ends the road whichever answer is given. Yes puts the new tracker
// tier after the old one, and No leaves the list of tiers alone.
TEST(AddTorrentRoad, ListedTorrentOffersToMergeItsTrackers) {
  for (int answer : {plat::MBR_No, plat::MBR_Yes}) {
    SCOPED_TRACE(answer);
    RoadEnv env("addt_road_listed");
    const std::string path = env.Write("a.torrent", TorrentBytes(2, "http://127.0.0.1:2/new"));
    TorrentMetaRec meta;
    // The hash comes from loading the same file, so the entry made below matches the one Prepare
    // will find.
    ASSERT_EQ(TorrentFiles_LoadTorrentFile(path, meta), 1);
    {
      std::lock_guard<Mutex> lock(TorrentListMutex);
      TorrentRec& t = Torrents.Items.emplace_back();
      t.Meta.InfoHashHex = meta.InfoHashHex;
      t.Meta.AnnounceList.push_back(TierUrlsRec{{"http://127.0.0.1:1/old"}});
    }
    Boxes boxes;
    boxes.answer = answer;
    AddTorrentJobRec job;
    EXPECT_EQ(AddTorrent_Prepare(path, job), kAddEnd);
    ASSERT_EQ(boxes.shown.size(), 1u);
    EXPECT_EQ(boxes.shown[0].title, "Набор - добавление торрента.");
    EXPECT_EQ(boxes.shown[0].text, kMsgAddListed);
    EXPECT_EQ(boxes.shown[0].flags, static_cast<unsigned>(plat::MB_IconQuestion | plat::MB_YesNo));
    std::vector<std::string> tiers;
    for (const auto& tier : Torrents.Items.front().Meta.AnnounceList) tiers.push_back(tier.Urls.front());
    EXPECT_EQ(tiers, answer == plat::MBR_Yes
                         ? std::vector<std::string>({"http://127.0.0.1:1/old", "http://127.0.0.1:2/new"})
                         : std::vector<std::string>({"http://127.0.0.1:1/old"}));
    EXPECT_EQ(Torrents.Items.size(), 1u);
  }
}

// The limit lies between 400 and 401 files: 400 go through without a question even though the
// answer is set to No. Only a Yes lets 401 files go on.
TEST(AddTorrentRoad, ManyFilesAskFirst) {
  const struct {
    size_t files;
    int answer;
    bool asked;
    uint8_t result;
  } cases[] = {
      {400, plat::MBR_No, false, kAddGo},
      {401, plat::MBR_No, true, kAddEnd},
      {401, plat::MBR_Yes, true, kAddGo},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.files);
    RoadEnv env("addt_road_many");
    const std::string path = env.Write("many.torrent", TorrentBytes(c.files, "http://127.0.0.1:1/a"));
    Boxes boxes;
    boxes.answer = c.answer;
    {
      // The job lives only in this block, so the check after it also shows that an accepted job
      // gives its hash back.
      AddTorrentJobRec job;
      EXPECT_EQ(AddTorrent_Prepare(path, job), c.result);
      ASSERT_EQ(boxes.shown.size(), c.asked ? 1u : 0u);
      if (c.asked) {
        EXPECT_EQ(boxes.shown[0].title, "Набор - добавление торрента.");
        EXPECT_EQ(boxes.shown[0].text, AddTorrent_ManyFilesQuestion(c.files));
        EXPECT_EQ(boxes.shown[0].flags, static_cast<unsigned>(plat::MB_IconQuestion | plat::MB_YesNo | 0x100));
      }
    }
    EXPECT_TRUE(AddingHashes.empty());
  }
}

// The labels come out in the order they first appear, without the empty ones. Case matters, so
// "Фильмы" and "фильмы" both stay, and what the list held before is dropped.
TEST(AddTorrentRoad, LabelsOfAllTorrentsOnceEach) {
  RoadEnv env("addt_labels");
  for (const char* label : {"", "Фильмы", "музыка", "Фильмы", "", "книги", "фильмы"}) {
    TorrentRec& t = Torrents.Items.emplace_back();
    t.Label = label;
  }
  std::list<std::string> labels{"stale"};
  Controls_CollectTorrentLabels(labels);
  EXPECT_EQ(labels, (std::list<std::string>{"Фильмы", "музыка", "книги", "фильмы"}));
}

// --- the hand-over -------------------------------------------------------------------

struct HandOverEnv : RoadEnv {
  // The constructor takes the whole road up to the dialog. Afterwards job holds a loaded and
  // claimed torrent of four files of 100 bytes each, and tree holds its checks.
  std::string path, save;
  AddTorrentJobRec job;
  FileTreeRec tree;
  AddDiskRec disk;
  explicit HandOverEnv(const std::string& name) : RoadEnv(name) {
    path = Write("a.torrent", TorrentBytes(4, "http://127.0.0.1:1/announce"));
    save = vktest::Join(root, "Загрузки");
    plat::Dir_Create(save);
    EXPECT_EQ(AddTorrent_Prepare(path, job), kAddGo);
    EXPECT_EQ(AddTorrent_BuildFileTree(job.Meta, tree), 1);
    // A fixed 1 TiB keeps the free space of the real disk out of the tests.
    disk.FreeBytes = [](const std::string&, int64_t& free_bytes, std::string&) {
      free_bytes = int64_t(1) << 40;
      return 1;
    };
  }
};

// Follows one unchecked file from the tree to the list. AddTorrent_CheckOk has to run before the
// hand-over, as it closes the path with a backslash, counts the wanted bytes and writes the checks
// into the job.
TEST(AddTorrentHandOver, CheckedFilesReachTheTorrentList) {
  HandOverEnv env("addt_handover");
  Boxes boxes;
  // Files f0..f3 in dir0, dir1, dir2, dir0: unchecking dir0/f3 leaves dir0 in-between.
  int64_t selected = AddTorrent_ToggleTreeCheck(env.tree, NodeAt(env.tree, "dir0/f3"), env.job.Meta.TotalLength);
  // Four files of 100 bytes less the one that was unchecked.
  EXPECT_EQ(selected, 300);
  EXPECT_EQ(env.tree.Nodes[static_cast<size_t>(NodeAt(env.tree, "dir0"))].Check, kTreePartial);
  std::string save_path = env.save + "\\Набор";
  int64_t wanted = 0;
  AddRefusalRec refusal;
  ASSERT_TRUE(AddTorrent_CheckOk(env.job, env.tree, env.disk, save_path, wanted, refusal)) << refusal.Text;
  EXPECT_EQ(wanted, 300);
  AddChoiceRec choice{"Фильмы", 1, 0};
  EXPECT_EQ(AddTorrent_HandOver(env.job, save_path, choice, wanted), 1);
  EXPECT_TRUE(boxes.shown.empty());

  ASSERT_EQ(Torrents.Items.size(), 1u);
  const TorrentRec& t = Torrents.Items.front();
  EXPECT_EQ(t.Meta.InfoHashHex, env.job.Meta.InfoHashHex);
  EXPECT_EQ(t.FilesInfo.SavePath, env.save + "\\Набор\\");
  EXPECT_EQ(t.FilesInfo.WantedBytes, 300);
  EXPECT_EQ(t.Label, "Фильмы");
  EXPECT_EQ(t.State, kStateStopped);
  std::vector<uint8_t> priorities;
  // The map has one entry more than the torrent has files, so the loop stops before the last one.
  for (size_t i = 0; i + 1 < t.FilesInfo.Map.Files.size(); ++i) priorities.push_back(t.FilesInfo.Map.Files[i].Priority);
  EXPECT_EQ(priorities, (std::vector<uint8_t>{1, 1, 1, 3}));
  EXPECT_FALSE(t.FilesInfo.TorrentFileName.empty());
  std::string stored;
  // The torrent file is kept under SysFiles, and the list entry holds its name without the folder.
  ASSERT_TRUE(vktest::ReadFile(env.sys + t.FilesInfo.TorrentFileName, stored));
  EXPECT_EQ(stored.size(), env.job.Raw.size());
  EXPECT_EQ(env.fake.rows.size(), 1u);
}

// The torrent gets into the list between Prepare and the hand-over. Torrent_Add then refuses the
// duplicate, one box with the full title reports it, and the list still has a single entry.
TEST(AddTorrentHandOver, FailedAddIsReported) {
  HandOverEnv env("addt_handover_failed");
  {
    std::lock_guard<Mutex> lock(TorrentListMutex);
    Torrents.Items.emplace_back().Meta.InfoHashHex = env.job.Meta.InfoHashHex;  // listed meanwhile
  }
  Boxes boxes;
  std::string save_path = env.save + "\\Набор\\";
  EXPECT_EQ(AddTorrent_HandOver(env.job, save_path, AddChoiceRec{}, env.job.Meta.TotalLength), 0);
  ASSERT_EQ(boxes.shown.size(), 1u);
  EXPECT_EQ(boxes.shown[0].title, "Vorlik 1.4.4 x64  Набор - добавление торрента.");
  EXPECT_EQ(boxes.shown[0].text, kMsgAddFailed);
  EXPECT_EQ(boxes.shown[0].flags, static_cast<unsigned>(plat::MB_IconWarning));
  EXPECT_TRUE(env.fake.balloons.empty());
  EXPECT_EQ(Torrents.Items.size(), 1u);
}

// Another thread keeps the progress list locked, so the add gives up and sets LockFailed. The
// message box appears either way, and the balloon comes on top of it only when the setting is on.
TEST(AddTorrentHandOver, BusyProgressListGivesTheBalloonWhenBalloonsAreOn) {
  for (uint8_t balloons : {uint8_t(1), uint8_t(0)}) {
    SCOPED_TRACE(int(balloons));
    HandOverEnv env("addt_handover_busy");
    env.fake.settings.BalloonTray = balloons;
    Boxes boxes;
    // Another thread holds the progress list for longer than Torrent_Add waits.
    std::atomic<bool> held{false}, done{false};
    std::thread holder([&] {
      std::lock_guard<Mutex> lock(ProgressListMutex);
      held = true;
      while (!done) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    });
    while (!held) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    std::string save_path = env.save + "\\Набор\\";
    EXPECT_EQ(AddTorrent_HandOver(env.job, save_path, AddChoiceRec{"", 1, 1}, env.job.Meta.TotalLength), 0);
    // Must come before join, because the holder stays in its loop until it sees the flag.
    done = true;
    holder.join();
    EXPECT_EQ(env.job.LockFailed, 1);
    ASSERT_EQ(boxes.shown.size(), 1u);
    EXPECT_EQ(boxes.shown[0].text, kMsgAddFailed);
    if (balloons) {
      ASSERT_EQ(env.fake.balloons.size(), 1u);
      EXPECT_EQ(env.fake.balloons[0], std::make_pair(std::string(kBalloonAddTitle), std::string(kBalloonAddLockFailed)));
    } else {
      EXPECT_TRUE(env.fake.balloons.empty());
    }
    // A failed lock leaves no half-added torrent in the list.
    EXPECT_TRUE(Torrents.Items.empty());
  }
}

}  // namespace
