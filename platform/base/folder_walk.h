// Walking to a folder that no other user can change on the way.
//
// A folder used by its path is only as safe as every folder on the way
// to it: whoever may rename or replace one of them can put another folder
// in its place after any check. walk_folders() walks a path from / one
// name at a time, each link followed to where it points, and stops at the
// first folder or link that a user other than `user` (or root) could
// change:
//
//   auto walk = platform::walk_folders("/run/user/1000", ::geteuid());
//   if (!walk.why.empty()) refuse(walk.stopped_at, walk.why);
//   use(walk.path);   // the same folder, without a link on the way
//
// Every folder on the way must be `user`'s or root's, and one that others
// may write in must be sticky (others then cannot rename or remove what
// is not theirs); a link met must be `user`'s or root's (whoever owns a
// link chose where it leads). The folder reached is looked at as a folder
// on the way too; whether it may be used otherwise is the caller's to say.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <filesystem>
#include <string>

namespace platform {

struct FolderWalk {
  // Where the walk got to, with every link followed: the whole path when
  // nothing stopped it.
  std::filesystem::path path;
  // The folder or link that stopped the walk, and why, as a phrase after
  // its name: "can be written by other users and is not sticky (mode
  // 777)", "belongs to user 65534, not to you (user 0) or to root", "is a
  // symbolic link that belongs to ...", "is not a folder", "cannot be
  // looked at (Too many levels of symbolic links)". Both empty when
  // nothing stopped it.
  std::filesystem::path stopped_at;
  std::string why;
  // The error that stopped it when a name could not be looked at
  // (ENOENT: it is missing), else 0.
  int error = 0;
};

// Walks `given` (made absolute) for `user` as said above.
FolderWalk walk_folders(const std::filesystem::path& given, uid_t user);

// The phrases the walk's reasons are made of, for the folders a caller
// checks itself.
// "belongs to user 65534, not to you (user 0)" (`or_root`: "... or to root").
std::string owner_text(const struct stat& st, uid_t user, bool or_root);
// The permission bits in octal: "777", "1777".
std::string mode_text(const struct stat& st);
// The system's text for an error number: "No such file or directory".
std::string system_text(int err);

}  // namespace platform
