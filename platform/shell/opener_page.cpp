#include "platform/shell/opener_page.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/base/fd.h"
#include "platform/base/folder_walk.h"
#include "platform/base/subprocess.h"

namespace platform::shell {
namespace {

constexpr const char* kPageName = "open.html";

// A meta refresh, which a browser follows from a file too, and the link
// itself for one that does not.
std::string page_text(const std::string& launch_url) {
  return "<!doctype html>\n<html><head><meta charset=\"utf-8\">\n"
         "<meta http-equiv=\"refresh\" content=\"0;url=" +
         launch_url +
         "\">\n<title>Tessaron</title></head>\n"
         "<body><p><a href=\"" +
         launch_url + "\">Open Tessaron</a></p></body></html>\n";
}

bool write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

bool has_session() {
  const char* display = std::getenv("DISPLAY");
  const char* wayland = std::getenv("WAYLAND_DISPLAY");
  return (display && *display) || (wayland && *wayland);
}

}  // namespace

std::expected<OpenerPage, std::string> OpenerPage::write(const std::string& launch_url,
                                                         const std::string& temp_root) {
  // mkdtemp makes the folder itself, 0700: one that stood there before is
  // never taken.
  std::string pattern = temp_root + "/tessaron-open-XXXXXX";
  std::vector<char> name(pattern.begin(), pattern.end());
  name.push_back('\0');
  if (!::mkdtemp(name.data())) return std::unexpected(pattern + ": " + std::strerror(errno));
  const std::string folder(name.data());
  // From here on the folder is reached through this descriptor alone. What
  // the path opens must be the folder just made: this user's, 0700 (a link
  // is not followed; another user's folder or one others may enter is not
  // it). Anything else stays as it is.
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return std::unexpected(folder + ": " + std::strerror(errno));
  struct stat st{};
  if (::fstat(fd, &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid() || (st.st_mode & 07777) != 0700) {
    ::close(fd);
    return std::unexpected(folder + ": not the folder made for the page (replaced)");
  }
  OpenerPage page(fd, folder, folder + "/" + kPageName);
  const Fd file(::openat(fd, kPageName, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (file.get() < 0) return std::unexpected(page.path_ + ": " + std::strerror(errno));
  if (!write_all(file.get(), page_text(launch_url))) return std::unexpected(page.path_ + ": " + std::strerror(errno));
  return page;
}

OpenerPage::OpenerPage(OpenerPage&& other) noexcept
    : folder_fd_(std::exchange(other.folder_fd_, -1)),
      folder_(std::exchange(other.folder_, {})),
      path_(std::exchange(other.path_, {})) {}

OpenerPage& OpenerPage::operator=(OpenerPage&& other) noexcept {
  if (this != &other) {
    remove();
    folder_fd_ = std::exchange(other.folder_fd_, -1);
    folder_ = std::exchange(other.folder_, {});
    path_ = std::exchange(other.path_, {});
  }
  return *this;
}

OpenerPage::~OpenerPage() { remove(); }

void OpenerPage::remove() {
  if (folder_fd_ < 0) return;
  ::unlinkat(folder_fd_, kPageName, 0);
  // The folder's path may name something else by now: only the folder
  // made is removed (rmdir takes an empty folder alone and follows no link).
  struct stat held{};
  struct stat named{};
  if (::fstat(folder_fd_, &held) == 0 && ::lstat(folder_.c_str(), &named) == 0 && S_ISDIR(named.st_mode) &&
      named.st_dev == held.st_dev && named.st_ino == held.st_ino) {
    ::rmdir(folder_.c_str());
  }
  ::close(std::exchange(folder_fd_, -1));
  path_.clear();
  folder_.clear();
}

std::string temp_root() {
  // The user's runtime folder, when it is one: a real folder (not a link)
  // of this user's alone, 0700, reached through folders and links no other
  // user can change (one who could might put another folder in its place
  // once the page's path shows in the opener's arguments). Taken by its
  // path with the links on the way followed.
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  struct stat st{};
  const uid_t user = ::geteuid();
  if (runtime && runtime[0] == '/' && ::lstat(runtime, &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == user &&
      (st.st_mode & 07777) == 0700) {
    const FolderWalk walk = walk_folders(runtime, user);
    if (walk.why.empty()) return walk.path.string();
  }
  // TMPDIR, whose way the simulated Mac's folder already had checked.
  const char* tmp = std::getenv("TMPDIR");
  return tmp && *tmp ? tmp : "/tmp";
}

std::optional<OpenerPage> open_browser(const std::string& browser, const std::string& launch_url) {
  if (!has_session() || ::access(browser.c_str(), X_OK) != 0) return std::nullopt;
  auto page = OpenerPage::write(launch_url, temp_root());
  if (!page) return std::nullopt;
  // The browser outlives the program and holds none of its descriptors.
  if (!platform::subprocess::start_detached({browser, page->path()})) return std::nullopt;
  return std::move(*page);
}

}  // namespace platform::shell
