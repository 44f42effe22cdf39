// One copy of the program per data folder.
//
// Two copies writing the same settings files would undo each other's
// changes, so a start first claims the data folder (auto_::data_file):
//
//   running.lock    held (flock, exclusive) by the running copy for its whole
//                   life; it holds that copy's launch link on one line
//                   ("http://127.0.0.1:PORT/?key=SECRET"), so the file is
//                   the user's alone (0600): the link carries the key. Once
//                   the copy is asked to quit, the line is "quitting"
//                   instead (mark_quitting), before the copy stops taking
//                   reopens.
//   starting.lock   held by a start from before it tries running.lock until
//                   the running copy has written its link, so a start that
//                   finds the folder taken always finds the link too. A
//                   start waits for it at most 10 s (checking every 20 ms):
//                   a copy stopped in the middle of its own start does not
//                   hold up the next for ever.
//
// The kernel drops both locks when their process ends, however it ends: a
// crashed copy never blocks the next start, and a stale link of a dead copy
// is never read (the file's lock is free then, and the new copy rewrites
// it). Both files stay in the folder; they are never removed, since removing
// one while another start holds its open file would let a third start lock a
// fresh file beside it.
//
// A copy that is quitting no longer counts as running: a start that finds
// "quitting" in running.lock keeps starting.lock and waits for that copy's
// process to end (checking every 20 ms), then runs itself. The quitting copy
// puts the machine back first (displays, keep-awake, colours; well under a
// second) and ends at most 3 s after that even when requests in flight hold
// it (lib.cpp's exit watchdog), so a start waits at most 10 s, as for
// starting: a copy still there by then is stuck, and the start ends with
// exit status 1 and "it has been quitting for over 10 s".
//
// A copy is quitting from the moment it is asked to quit ("quit_app", the
// menu, or a signal: from the moment kill() returns, see signals.h), and a
// start never takes the link alone for a copy that runs: it asks the copy
// (reopen, or whether it runs, for a start in the background), which
// refuses once it is quitting (platform::shell::kQuittingText). Its
// running.lock says "quitting" before the quit is answered or queued; told
// by a signal, a moment after kill() returns, when the copy acts on it: the
// start looks again every 20 ms until then.
//
// A lock file's lock is tried before its shape is judged: the file a live
// copy holds is that copy's, whatever names it has (a backup tool may have
// given it a second one), and is never set aside. A file nobody holds is
// used only when it is a plain file with one name, checked on the opened
// file (it is opened without following a symbolic link and without waiting
// on a pipe): a second name of it, a symbolic link, a pipe, a socket, a
// device or a folder in its place is set aside and a fresh file made, so
// nothing is ever written through a lock file's name to a file elsewhere
// and the guard stays on. Set aside means renamed to "<name>.damaged"
// (running.lock.damaged), replacing an older plain file there; when
// anything else stands there, to the first free name of "<name>.damaged.1"
// to "<name>.damaged.99", replacing nothing. Each is told on stderr:
//   /h/.../running.lock was not a plain file of its own: set aside as
//   /h/.../running.lock.damaged.1
// and when it cannot be done, the start goes on unguarded and says why,
// naming the file it is about:
//   /h/.../running.lock could not be set aside as
//   /h/.../running.lock.damaged.1: Permission denied (os error 13)
// Setting aside holds a lock on the data folder itself, and looks again
// under it, so two starts never set aside each other's fresh file. A plain
// lock file of this user's that this user may not open (its permission
// bits taken away, perhaps while a live copy holds it) is made the user's
// alone again (0600) under the same lock and opened again: its lock decides,
// not its mode. Only when that fails does the start go on unguarded.
//
// A start that finds the folder taken does not start: lib::run hands over
// to the running copy (hand_over) and ends. Without a data folder (no HOME)
// there is nothing to guard; when the folder or the files cannot be made,
// set aside or locked the start goes on unguarded and says why on stderr.
#pragma once

#include <optional>
#include <string>

namespace instance {

struct Claim {
  enum class Kind {
    Ours,       // this process holds the folder; publish() its link next
    Taken,      // another copy runs: `link` is its launch link (`why` when
                // it cannot be had: it has been starting or quitting too long)
    Unguarded,  // no data folder, or it cannot be locked (`why`, "" for none)
  };
  Kind kind;
  std::string link;
  std::string why;
};

// Claims the data folder; may wait while another copy is starting or
// quitting.
Claim claim();
// After Ours: writes this copy's launch link and lets waiting starts go on.
void publish(const std::string& link);
// After Ours, when the start fails before publishing: lets the folder go.
void abandon();
// After Ours, once the copy is asked to quit: says so in running.lock, so
// that a start from now on waits for this process to end instead of handing
// over to it. Before the copy refuses reopens: a start that is refused finds
// "quitting" there.
void mark_quitting();

// What a start that found the folder taken does: asks the running copy to
// show its main window (as reopening it does) and says so on stdout; with
// `background`, asks it only whether it runs on, and says that a copy runs.
// The process's exit status: 0, or 1 when the running copy could not be
// reached or had been starting or quitting too long (the reason on stderr,
// with or without `background`). None when the copy turned out to be
// quitting (it said so, or no longer answered and running.lock now says
// "quitting" or is free): the start claims again.
std::optional<int> hand_over(const Claim& taken, bool background);

// A start: claims the data folder and, while another copy holds it, hands
// over to that copy. `exit_status` when the process is to end with it (a
// copy runs, or the reason it could not be reached is on stderr);
// otherwise `claim` is Ours or Unguarded and the program starts. A copy
// found quitting is waited for, at most 10 s from the first look (claim()
// waits once running.lock says "quitting"; a copy told by a signal says so
// a moment after it refuses), and the folder claimed again.
struct Start {
  Claim claim;
  std::optional<int> exit_status;
};
Start start(bool background);

}  // namespace instance
