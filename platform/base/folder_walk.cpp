/*
 * Walks an absolute path from / one name at a time, checking each folder with lstat so that no
 * link is followed unseen. A queue holds the names still to visit, and a link's target names are
 * put at its front. The walk ends at the first folder or link that fails the ownership or mode
 * rules, or that cannot be looked at, and the phrase helpers below build the reason text.
 */
#include "platform/base/folder_walk.h"

#include <cerrno>
#include <cstdio>
#include <deque>
#include <system_error>

namespace platform {
namespace {

namespace fs = std::filesystem;

// Links followed on the way before it counts as a loop, as the system's
// own path look-up allows.
constexpr int kMaxLinks = 40;

// Only group and other write bits count here; whether the sticky bit excuses them is for the
// caller to decide.
bool others_may_write(const struct stat& st) { return (st.st_mode & (S_IWGRP | S_IWOTH)) != 0; }

bool owned_by_user_or_root(const struct stat& st, uid_t user) { return st.st_uid == user || st.st_uid == 0; }

// Why a folder on the way is not to be trusted; "" when it is. Root's
// folders are trusted as the user's own are.
std::string distrust_on_way(const struct stat& st, uid_t user) {
  if (!S_ISDIR(st.st_mode)) return "is not a folder";
  if (!owned_by_user_or_root(st, user)) return owner_text(st, user, true);
  // A sticky folder that others may write in passes, because others cannot rename or remove
  // entries that are not theirs.
  if (others_may_write(st) && (st.st_mode & S_ISVTX) == 0) {
    return "can be written by other users and is not sticky (mode " + mode_text(st) + ")";
  }
  return "";
}

}  // namespace

std::string system_text(int err) { return std::error_code(err, std::generic_category()).message(); }

std::string mode_text(const struct stat& st) {
  char mode[16];
  // Masking with 07777 keeps the setuid, setgid and sticky bits, and %03o pads to three digits:
  // 041777 gives "1777", 0755 gives "755", 05 gives "005".
  std::snprintf(mode, sizeof mode, "%03o", static_cast<unsigned>(st.st_mode & 07777));
  return mode;
}

std::string owner_text(const struct stat& st, uid_t user, bool or_root) {
  return "belongs to user " + std::to_string(st.st_uid) + ", not to you (user " + std::to_string(user) + ")" +
         (or_root ? " or to root" : "");
}

FolderWalk walk_folders(const fs::path& given_path, uid_t user) {
  std::error_code ec;
  const fs::path given = fs::absolute(given_path, ec);
  const auto stopped = [](const fs::path& at, const fs::path& dir, std::string why, int err = 0) {
    return FolderWalk{at, dir, std::move(why), err};
  };
  const auto unseen = [&](const fs::path& at, const fs::path& dir, int err) {
    return stopped(at, dir, "cannot be looked at (" + system_text(err) + ")", err);
  };
  if (ec) return unseen(given_path, given_path, ec.value());
  const fs::path inside_root = given.relative_path();
  // relative_path drops the leading "/", so the queue holds only the names below the root.
  std::deque<fs::path> ahead(inside_root.begin(), inside_root.end());
  fs::path at = "/";
  struct stat st{};
  // The root is checked here because the loop checks only the names after it.
  if (::lstat(at.c_str(), &st) != 0) return unseen(at, at, errno);
  if (std::string why = distrust_on_way(st, user); !why.empty()) return stopped(at, at, why);
  int links = 0;
  while (!ahead.empty()) {
    const fs::path name = ahead.front();
    ahead.pop_front();
    if (name.empty() || name == ".") continue;
    if (name == "..") {  // out of a folder of no link: its parent, looked at on the way in
      // Because at never contains a link, its parent is a folder already checked; the parent of
      // "/" is "/" itself.
      at = at.parent_path();
      continue;
    }
    const fs::path next = at / name;
    if (::lstat(next.c_str(), &st) != 0) return unseen(at, next, errno);
    if (!S_ISLNK(st.st_mode)) {
      if (std::string why = distrust_on_way(st, user); !why.empty()) return stopped(at, next, why);
      at = next;
      continue;
    }
    if (!owned_by_user_or_root(st, user)) {
      return stopped(at, next, "is a symbolic link that " + owner_text(st, user, true));
    }
    // The count covers the whole walk, not one chain, so the 41st link of any kind gives ELOOP.
    if (++links > kMaxLinks) return unseen(at, next, ELOOP);
    const fs::path target = fs::read_symlink(next, ec);
    if (ec) return unseen(at, next, ec.value());
    // A relative target resolves against at, the folder that holds the link.
    if (target.is_absolute()) at = "/";
    const fs::path below = target.relative_path();
    // The target's names go before the rest: at /a, with ahead [b, e] and b -> c/d, the queue
    // becomes [c, d, e].
    ahead.insert(ahead.begin(), below.begin(), below.end());
  }
  return {at, {}, "", 0};
}

}  // namespace platform
