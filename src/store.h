// Settings files: one way to read, write and guard every file of the data
// folder (auto_::data_file gives the paths).
//
// Reading. A file is read whole, but never more than kMaxFileSize (1 MiB):
// the largest file the program writes, profiles.json, takes at most about
// 6 KiB per monitor (twelve profiles with the longest names), under 200 KiB
// for thirty monitors, so a bigger file is nothing the program wrote, and
// reading it must not hold up the main thread (a 100 MB file of small
// numbers took seconds and gigabytes; one of 1 MiB parses in about 70 ms). No data folder, a missing file, a file that cannot be read
// (no permission, a loop of links, a pipe or a device in its place), one
// over the size bound (judged by its size before anything is read), text
// that is not one JSON value (white space around it is fine, anything else
// after it is not), a key repeated where the file's shape does not allow it,
// or a value the owner's reader refuses: all of these mean "the defaults"
// (or an empty set), never an error.
//
// A file that is there but gives nothing (unreadable, too large, damaged) is
// not lost: the next save first renames it to "<name>.damaged"
// (prefs.json.damaged), replacing an older one, so a hand edit with one typo
// can be mended; a rename needs no read access, so an unreadable file is
// kept too. When it cannot be set aside the save fails with the system's
// text and the file stays. A folder in the file's place is left alone: the
// defaults are in force and saves fail ("Is a directory (os error 21)")
// until it is moved. Each such finding is told once on stderr, until the
// next save, e.g.
//   /h/.../prefs.json cannot be read (Permission denied (os error 13)): the
//   defaults are in force; the next save keeps it as /h/.../prefs.json.damaged
//
//   auto saved = store::load<Map>(store::WARM, read_map, Map{});
//
// Writing. The whole value is written as two-space indented JSON, no line
// break after the last bracket. The data folder is created first with its
// parents. The text goes to a temporary file of its own beside the target,
// "<stem>.<pid>-<n>.tmp" (prefs.4242-7.tmp for prefs.json), created
// exclusively, so no two writers (threads or processes) ever share one; it
// is flushed to disk, renamed over the file, and the folder is flushed
// (platform/mac/disk.h) before the call returns: a failed or interrupted
// write never leaves a truncated file (the file holds either its old or its
// new text), and a saved file survives a power cut. A write that fails
// removes its temporary file and leaves the old file. Errors carry the
// system's text, "Not a directory (os error 20)".
//
// Without a data folder (no HOME) the files differ:
//   prefs.json, auto.json, keys.json   the write is skipped and succeeds;
//                                      the owner keeps its value in memory
//   the others                          the write fails with "no data folder"
//
// Guarding. lock(file) is a per-file lock (re-entrant, so save may be
// called with it held). Hold it across a load-modify-write so that two
// threads changing the same file never lose an update:
//
//   auto guard = store::lock(store::NAMES);
//   auto names = store::load<Names>(store::NAMES, read_names, {});
//   names[key] = name;
//   TRY(store::save(store::NAMES, to_json(names)));
//
// Between processes, only one copy of the program runs per data folder
// (instance.h).
#pragma once

#include <cstddef>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string_view>

#include "error.h"
#include "json.h"

namespace store {

// What to do when there is no data folder.
enum class NoFolder {
  KeepInMemory,  // skip the write, succeed
  Fail,          // fail with "no data folder"
};

// The shape of a file's top level, for keys given twice.
enum class Shape {
  Record,  // a record or a list of records: any repeated key is refused
  Map,     // a map keyed by display key: a repeated display key replaces the
           // earlier entry; a key repeated inside an entry (the one keyed ""
           // too) or inside a list is refused, also after such a replacement
};

struct File {
  std::string_view name;
  NoFolder no_folder;
  Shape shape;
};

inline constexpr File PREFS{"prefs.json", NoFolder::KeepInMemory, Shape::Record};
inline constexpr File AUTO{"auto.json", NoFolder::KeepInMemory, Shape::Record};
inline constexpr File KEYS{"keys.json", NoFolder::KeepInMemory, Shape::Record};
inline constexpr File WARM{"warm.json", NoFolder::Fail, Shape::Map};
inline constexpr File NAMES{"names.json", NoFolder::Fail, Shape::Map};
inline constexpr File OFF{"off.json", NoFolder::Fail, Shape::Record};
inline constexpr File MODES{"modes.json", NoFolder::Fail, Shape::Map};
inline constexpr File PROFILES{"profiles.json", NoFolder::Fail, Shape::Map};

inline constexpr File ALL[] = {PREFS, AUTO, KEYS, WARM, NAMES, OFF, MODES, PROFILES};

// The bound on a settings file's size (see Reading).
inline constexpr size_t kMaxFileSize = 1 << 20;

// The file's path; none without a data folder.
std::optional<std::filesystem::path> path(const File& file);
// Whether `name` is the name of one of `target`'s temporary files
// ("warm.4242-7.tmp" for "warm.json").
bool is_temp_name(const std::filesystem::path& target, std::string_view name);

// Where a damaged file's text is kept ("prefs.json.damaged").
std::filesystem::path damaged_path(const std::filesystem::path& target);

// The file's JSON value; none in every case listed above under Reading.
// A file that is there but gives nothing is marked to be set aside.
std::optional<json::Json> read(const File& file);
// Marks the file damaged: its owner's reader refused what read() gave.
void mark_damaged(const File& file);

// The file's value through `reader` (json::Json -> Result<T>); `fallback`
// when the file has none or the reader refuses it.
template <typename T, typename Reader>
T load(const File& file, Reader&& reader, T fallback) {
  auto value = read(file);
  if (!value) return fallback;
  Result<T> parsed = reader(*value);
  if (!parsed) {
    mark_damaged(file);
    return fallback;
  }
  return std::move(*parsed);
}

// Writes `value` (two-space indentation) as described above.
Result<void> save(const File& file, const json::Json& value);
// Writes text that the owner formatted itself, the same way.
Result<void> save_text(const File& file, std::string_view text);

// Writes `text` to `target` through a temporary file of its own, a rename
// and the flushes above. The target's folder must exist. Every file the
// program replaces is written here; writers of one target at once each
// land whole or fail, in any order.
Result<void> replace_file(const std::filesystem::path& target, std::string_view text);
// Removes the file `target` and flushes its folder before returning, so the
// removal survives a power cut like a replacement. A file that is not there
// counts as removed, and its folder is flushed all the same (an earlier
// removal whose flush failed becomes durable now); a folder that is not
// there either needs nothing. A folder in the file's place is an error
// ("Is a directory (os error 21)"). Every file the program removes goes
// through here.
Result<void> remove_file(const std::filesystem::path& target);

// Removes the temporary files that writes cut short by a crash left beside
// the settings files (and "<stem>.tmp", the one name all writes once shared). Only for the copy that holds the data folder
// (instance.h), before anything writes: no write of its own is under way
// then, and no other copy writes there.
void remove_leftover_temps();

// The per-file lock.
std::unique_lock<std::recursive_mutex> lock(const File& file);

}  // namespace store
