// One copy of the program per data folder.
//
// Two copies writing the same settings files would undo each other's
// changes, so a start first claims the data folder (auto_::data_file):
//
//   running.lock    held (flock, exclusive) by the running copy for its whole
//                   life; it holds that copy's launch link on one line
//                   ("http://127.0.0.1:PORT/?key=SECRET"), so the file is
//                   the user's alone (0600): the link carries the key.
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
// A start that finds the folder taken does not start: lib::run hands over
// to the running copy (hand_over) and ends. Without a data folder (no HOME)
// there is nothing to guard; when the folder or the files cannot be made or
// locked the start goes on unguarded and says why on stderr.
#pragma once

#include <string>

namespace instance {

struct Claim {
  enum class Kind {
    Ours,       // this process holds the folder; publish() its link next
    Taken,      // another copy runs: `link` is its launch link (`why` when
                // it cannot be had)
    Unguarded,  // no data folder, or it cannot be locked (`why`, "" for none)
  };
  Kind kind;
  std::string link;
  std::string why;
};

// Claims the data folder; may wait while another copy is starting.
Claim claim();
// After Ours: writes this copy's launch link and lets waiting starts go on.
void publish(const std::string& link);
// After Ours, when the start fails before publishing: lets the folder go.
void abandon();

// What a start that found the folder taken does: without `background`, asks
// the running copy to show its main window (as reopening it does) and says
// so on stdout; with it, just says that a copy runs. The process's exit
// status: 0, or 1 when the running copy could not be reached (the reason on
// stderr).
int hand_over(const Claim& taken, bool background);

}  // namespace instance
