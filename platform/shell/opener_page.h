// Opening the user's browser on the program's screen without showing the
// key to anyone else.
//
// The launch link carries the key, and a process's arguments are readable
// by every user of the machine (`ps`), for as long as the opener and then
// the browser run. So the browser is given the path of a page instead: a
// file only this user can read, which sends the browser on to the link.
//
//   auto page = OpenerPage::write(app.launch_url(), temp_root());
//   start `xdg-open page->path()`;   // the link shows in no process's arguments
//   ...                              // the browser reads the page and comes in
//   page.reset();                    // the file and its folder go
//
// The page lives only until the browser has read it: its owner removes it
// once the screen has come in with the key, or when the program ends. A
// program killed before then (SIGKILL, an exit that skips clean-up) leaves
// it behind: a link whose key died with the program, in a folder only its
// user can enter.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <utility>

namespace platform::shell {

// A page that sends the browser on to a launch link: "open.html" in a folder
// of its own, made fresh under a temporary folder ("tessaron-open-XXXXXX",
// mode 0700; the file 0600), so nothing another user made or can write is
// used. The folder is held open from the moment it is made: the page is
// written and removed in that very folder, whatever its path names by
// then, and the folder is removed only while its path still names it. So
// a folder renamed away and a link or another folder put in its place
// (where the temporary folder lets others do that) never has the page
// written into it nor anything of it removed.
class OpenerPage {
 public:
  // Writes the page for `launch_url` in a new folder under `temp_root`;
  // the error's text when it cannot (also when what the new folder's path
  // opens is not this user's 0700 folder: it was replaced at once).
  static std::expected<OpenerPage, std::string> write(const std::string& launch_url, const std::string& temp_root);

  OpenerPage(OpenerPage&& other) noexcept;
  OpenerPage& operator=(OpenerPage&& other) noexcept;
  OpenerPage(const OpenerPage&) = delete;
  OpenerPage& operator=(const OpenerPage&) = delete;
  // Removes the page and its folder.
  ~OpenerPage();

  // The page's absolute path: what the browser is given.
  const std::string& path() const { return path_; }

 private:
  OpenerPage(int folder_fd, std::string folder, std::string path)
      : folder_fd_(folder_fd), folder_(std::move(folder)), path_(std::move(path)) {}
  void remove();

  int folder_fd_ = -1;  // the folder that was made, held open
  std::string folder_;
  std::string path_;
};

// The folder a page is written under: $XDG_RUNTIME_DIR (the links on the
// way followed) when it names a real folder (not a link) of this user's
// with mode 0700 and every
// folder and link on the way there is one no other user can change
// (platform/base/folder_walk.h): the user's own runtime folder, which no
// one else enters and which goes at logout; else $TMPDIR; else /tmp.
std::string temp_root();

// With a desktop session (DISPLAY or WAYLAND_DISPLAY set) and `browser`
// executable: writes the page for `launch_url` under temp_root() and starts
// `browser PATH` on its own (platform/base/subprocess.h). The page, to be
// kept until the browser has come in with the key (it may read the page
// late); none when no browser was started (no session, no such program, or
// the page could not be written: the link is never handed over instead).
std::optional<OpenerPage> open_browser(const std::string& browser, const std::string& launch_url);

}  // namespace platform::shell
