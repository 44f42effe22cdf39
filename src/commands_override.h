// The command operations for HiDPI override files ("override_preview",
// "override_suggest", "override_install", "override_remove").
//
// An override file for a monitor goes to
//   /Library/Displays/Contents/Resources/Overrides/DisplayVendorID-<v>/DisplayProductID-<p>
// (v, p in lower-case hex), written with administrator rights through a
// shell script. Installing over an existing file first keeps a copy of it
// as "<file>.bak", once: the first backup is never overwritten. Removing
// puts the backup back, or deletes the file when there is none. Every path
// that goes into a script passes safe_path() first.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "error.h"
#include "json.h"

namespace commands {

struct OverridePlan {
  std::string xml;         // the file text
  std::string path;        // where it goes
  bool installed = false;  // something exists at `path`
  bool backup = false;     // something exists at `path` + ".bak"
};
json::Json to_json(const OverridePlan& plan);

using Sizes = std::vector<std::pair<uint32_t, uint32_t>>;

// The file for `display` with the sizes between 320 x 240 and 16384 x 16384
// (in the order given); "no valid resolutions" when none is left.
Result<OverridePlan> plan(uint32_t display, const Sizes& sizes);
// Sizes to offer, from the largest non-HiDPI mode (else the largest mode
// by pixels); "no modes" when the display has none.
Result<Sizes> override_suggest(uint32_t display);
// The text itself, when it is non-empty and only ASCII letters, digits,
// "/", ".", "_" and "-"; else "unsafe path".
Result<std::string> safe_path(std::string_view path);
// Runs `script` as root; failures in osascript's words.
Result<void> run_admin(std::string_view script);
std::string install_script(std::string_view vendor_folder, std::string_view file, std::string_view temp_file);
std::string remove_script(std::string_view file);

// The bodies of "override_install" (replies the file's path) and
// "override_remove". Blocking: they wait for the administrator prompt.
Result<std::string> override_install(uint32_t display, const Sizes& sizes);
Result<void> override_remove(uint32_t display);

}  // namespace commands
