// The simulated Mac's home: $TMPDIR/tessaron-sim/ (TMPDIR unset or empty:
// /tmp). In a TMPDIR that other users may write in too, as /tmp, each user
// has one of their own there: tessaron-sim-UID/.
//
// machine.json there describes the hardware (a platform::StateFile,
// platform/sim/state_file.h: changed under its lock, written whole). Each stand-in owns one section
// of it ("displays", "ddc", "smc", "sensors", "audio", "os", ...) and gives
// machine_section() the default it wants; a missing section is written with
// that default, so a fresh folder is a whole default machine and a test can
// edit one section before the program reads it.
//
// System folders the program writes with administrator rights are mapped
// into the root: system_path("/Library/LaunchDaemons/x.plist") is
// "$TMPDIR/tessaron-sim/Library/LaunchDaemons/x.plist".
//
// The root is used by its path, so every folder on the way to it must be
// one that no other user can change (see claim_sim_root()); its path is
// TMPDIR with every link in it followed, found once, so a link on the way
// is not looked at again.
#pragma once

#include <nlohmann/json.hpp>

#include <sys/types.h>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace platform {

// The root folder, created on first use (see claim_sim_root() for how).
// Once made, a root that is removed is not made again: the machine was
// taken away, and what still runs on it fails instead of bringing it back.
std::filesystem::path sim_root();
// The root's path, without making sure it exists: for a look at a file in
// it that falls back to sim_root() when the file is not there.
std::filesystem::path sim_root_path();
// The root's path for a value of TMPDIR (null or empty: /tmp) and a user
// id, as the folders are now: TMPDIR with its links followed, and in it
// "tessaron-sim", or "tessaron-sim-UID" where others may write too. A
// TMPDIR that cannot be followed (missing) gives "$TMPDIR/tessaron-sim".
std::filesystem::path sim_root_path_for(const char* tmpdir, uid_t user);
// Makes the root (mode 0700) and the system folders the program writes in
// (Library, Library/LaunchDaemons, Library/PrivilegedHelperTools, var,
// var/run, var/log, var/db, var/db/launchd and the stand-in tools' .tools;
// mode 0755, whatever the umask) where
// they are missing, and checks each: a real folder (not a link), owned by
// this process's user and writable by no one else. Another user who made
// one of them, or may write in it, could replace what runs from there (the
// helper daemon and its launchd file among them). So could one who may
// change a folder on the way to the root: each, from / down to TMPDIR, must
// be a folder of the user or of root, and one that others may write in
// must be sticky (others then cannot rename or remove the root); a link met
// on the way must be the user's or root's. Nothing is made unless every
// folder already there passed. The error names the first folder that did
// not and says why, as a sentence with what to do about it:
//   "the simulated Mac's folder /tmp/tessaron-sim-0 belongs to user 65534,
//    not to you (user 0): remove it, or set TMPDIR to a folder of your own"
//   "the simulated Mac's folder lies in /tmp/shared, which can be written
//    by other users and is not sticky (mode 777): set TMPDIR to a folder
//    of your own"
// The program calls it before it writes anything on the simulated Mac.
std::expected<std::filesystem::path, std::string> claim_sim_root();
// The root, while it is still the folder this process claimed or made
// (claimed now when it has done neither yet): the same folder, held open
// since, so no folder made later has its number; this user's and writable
// by no one else. A root removed while the program runs could be made
// again under its name by another user, who would then choose what runs
// from it: whatever is run from the root (the administrator scripts'
// tools, launchd's programs) or written in it asks this first. It costs
// one lstat(). The error, when what stands there is refused as at the
// start, is the text claim_sim_root() gives; else
//   "the simulated Mac's folder /tmp/tessaron-sim-0 was removed since the
//    program started: start the program again"
// or "... was replaced since ..." for another folder of the user's.
std::expected<std::filesystem::path, std::string> sim_root_unchanged();
// A folder in the root that is still this process's ("relative", e.g.
// ".tools"): made when missing (mode 0755), and then, as every time, a
// real folder of this user that no one else can write; else the error
// claim_sim_root() would give for it, or sim_root_unchanged()'s.
std::expected<std::filesystem::path, std::string> sim_folder(std::string_view relative);
// A system path (absolute, "/..."), mapped into the root.
std::filesystem::path system_path(std::string_view absolute);

// A file's identity: a file replaced by a rename or written again has
// another (within the file system's time resolution).
struct FileId {
  dev_t dev = 0;
  ino_t ino = 0;
  off_t size = 0;
  int64_t mtime_ns = 0;
  int64_t ctime_ns = 0;
  bool operator==(const FileId&) const = default;
};
// None when the file cannot be looked at.
std::optional<FileId> file_id(const std::filesystem::path& p);

// The whole content of a file; none when it cannot be opened or read.
std::optional<std::string> read_file(const std::filesystem::path& p);
// Writes `text` as the whole content of a file with `mode` (whatever the
// umask): a new file beside it, of a name no one can foresee, renamed over
// it; nothing found at the file's name (a link) is followed. False when it
// cannot be written.
bool write_file(const std::filesystem::path& p, std::string_view text, mode_t mode = 0644);

// Reads section `name` of machine.json; when absent, stores `fallback` there
// first (under a file lock, so two processes agree) and returns it. A read
// waits for no lock: when another process holds it, `fallback` is answered
// and stored by a later read.
nlohmann::ordered_json machine_section(const std::string& name, const nlohmann::ordered_json& fallback);
// The same with a default that costs something to make: made only when the
// section is absent.
nlohmann::ordered_json machine_section_or_make(const std::string& name,
                                              const std::function<nlohmann::ordered_json()>& make_fallback);
// Replaces section `name` (tests and the simulation's own state changes),
// keeping the others as the file holds them now; false when the machine
// could not be written (it keeps what it had).
bool set_machine_section(const std::string& name, const nlohmann::ordered_json& value);
// Changes section `name` in place under machine.json's lock: `change` gets
// the section as the file holds it now (`fallback` when absent) and answers
// whether it changed it; the machine is written only then. Every
// read-modify-write of a section goes through here, so a change another
// process made between a read and a write is never lost. False when the
// machine could not be written (it keeps what it had).
bool edit_machine_section(const std::string& name, const nlohmann::ordered_json& fallback,
                          const std::function<bool(nlohmann::ordered_json&)>& change);

}  // namespace platform
