// Installing and removing HiDPI override files.
#include "commands_override.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include "displays.h"
#include "helper.h"
#include "helper_client.h"
#include "hidpi_override.h"
#include "platform/mac/system_paths.h"
#include "store.h"
#include "sys.h"
#include "utf8.h"

namespace commands {
namespace {

constexpr std::string_view kOverrideFolder = "/Library/Displays/Contents/Resources/Overrides";

// Lower-case hex with no padding or prefix, e.g. 1552 gives "610"; sixteen bytes hold any 32-bit
// value's eight digits and the terminator.
std::string hex(uint32_t v) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%x", v);
  return buf;
}

// The two destination strings go into the root scripts; temp_file is written by this process and
// then copied into place by the script.
struct Paths {
  std::string vendor_folder;
  std::string file;
  std::filesystem::path temp_file;
};

// TMPDIR when it is set and non-empty; else the per-user folder from confstr when its returned
// length fits the buffer (a larger one means the text was cut); else /tmp.
std::filesystem::path temp_folder() {
  const char* tmpdir = std::getenv("TMPDIR");
  if (tmpdir && *tmpdir) return tmpdir;
#ifdef _CS_DARWIN_USER_TEMP_DIR
  char buf[1024];
  const size_t n = ::confstr(_CS_DARWIN_USER_TEMP_DIR, buf, sizeof buf);
  if (n > 0 && n <= sizeof buf) return buf;
#endif
  return "/tmp";
}

Paths paths_for(uint32_t display) {
  const sys::Ident ident = sys::ident(display);
  const std::string v = hex(ident.vendor), p = hex(ident.product);
  Paths out;
  out.vendor_folder = platform::system_paths::resolve(std::string(kOverrideFolder) + "/DisplayVendorID-" + v).string();
  out.file = out.vendor_folder + "/DisplayProductID-" + p;
  out.temp_file = temp_folder() / ("quillhaven-" + v + "-" + p + ".plist");
  return out;
}

bool exists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

// The size of a mode by `area`; the later mode wins a tie.
template <typename Area>
const displays::Mode* largest(const std::vector<displays::Mode>& modes, Area area, bool only_low_resolution) {
  // Null only when the list is empty or every mode was skipped; with >= an equal later mode
  // replaces the earlier one.
  const displays::Mode* best = nullptr;
  for (const displays::Mode& m : modes) {
    if (only_low_resolution && m.hidpi) continue;
    if (!best || area(m) >= area(*best)) best = &m;
  }
  return best;
}

}  // namespace

json::Json to_json(const OverridePlan& plan) {
  json::Json j;
  j["xml"] = plan.xml;
  j["path"] = plan.path;
  j["installed"] = plan.installed;
  j["backup"] = plan.backup;
  return j;
}

// Bounds are inclusive: 320 x 240 is kept and 300 x 200 is dropped. installed and backup reflect
// the disk when the plan is made.
Result<OverridePlan> plan(uint32_t display, const Sizes& sizes) {
  const sys::Ident ident = sys::ident(display);
  const std::string name = sys::display_info(display).name.value_or("Display " + std::to_string(display));
  Sizes kept;
  std::copy_if(sizes.begin(), sizes.end(), std::back_inserter(kept), [](const auto& s) {
    return s.first >= 320 && s.first <= 16384 && s.second >= 240 && s.second <= 16384;
  });
  if (kept.empty()) return Err("no valid resolutions");
  OverridePlan out;
  out.xml = hidpi_override::plist_xml({name, kept, ident.vendor, ident.product});
  out.path = paths_for(display).file;
  out.installed = exists(out.path);
  out.backup = exists(out.path + ".bak");
  return out;
}

Result<Sizes> override_suggest(uint32_t display) {
  const std::vector<displays::Mode> modes = TRY(displays::modes(display));
  if (modes.empty()) return Err("no modes");
  // by_pixels is non-null because modes is non-empty; by_points is null when every mode of the
  // second read is HiDPI, and then the pixel-largest mode is the base.
  const displays::Mode* by_pixels = largest(
      modes, [](const displays::Mode& m) { return uint64_t{m.pixel_width} * m.pixel_height; }, false);
  // Read again: the list may have changed meanwhile, as the system's can.
  const std::vector<displays::Mode> again = TRY(displays::modes(display));
  const displays::Mode* by_points =
      largest(again, [](const displays::Mode& m) { return uint64_t{m.width} * m.height; }, true);
  const displays::Mode& base = by_points ? *by_points : *by_pixels;
  return hidpi_override::suggest(base.width, base.height);
}

Result<std::string> safe_path(std::string_view path) {
  // No quote, space or other shell-special character is allowed, so each path stays one word
  // inside the scripts' single quotes; a temp folder with a space in its path fails here.
  const bool safe = !path.empty() && std::all_of(path.begin(), path.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '/' || c == '.' ||
           c == '_' || c == '-';
  });
  if (!safe) return Err("unsafe path");
  return std::string(path);
}

Result<void> run_admin(std::string_view script) { return helper::run_as_admin_verbatim(script); }

std::string install_script(std::string_view vendor_folder, std::string_view file, std::string_view temp_file) {
  const std::string d(vendor_folder), f(file), t(temp_file);
  // The steps are joined by &&, so one failure stops the rest. The braced group skips the copy
  // when there is no file or a .bak already exists, which keeps the first backup.
  return "mkdir -p '" + d + "' && { [ ! -f '" + f + "' ] || [ -e '" + f + ".bak' ] || cp '" + f + "' '" + f +
         ".bak'; } && cp '" + t + "' '" + f + "' && chmod 644 '" + f + "'";
}

std::string remove_script(std::string_view file) {
  const std::string f(file);
  // With a .bak the file is replaced by it, else the file is deleted; rm -f makes a missing file
  // no error.
  return "if [ -f '" + f + ".bak' ]; then mv '" + f + ".bak' '" + f + "'; else rm -f '" + f + "'; fi";
}

Result<std::string> override_install(uint32_t display, const Sizes& sizes) {
  // Order: plan checks the sizes, the text goes to the temp file, the three paths are checked, and
  // the script runs. The temp file is removed only after the script succeeds, and a failed removal
  // is ignored.
  const OverridePlan p = TRY(plan(display, sizes));
  const Paths paths = paths_for(display);
  TRY(store::replace_file(paths.temp_file, p.xml));
  TRY(safe_path(paths.vendor_folder));
  TRY(safe_path(paths.file));
  const std::string temp = TRY(safe_path(utf8::lossy(paths.temp_file.string())));
  TRY(run_admin(install_script(paths.vendor_folder, paths.file, temp)));
  std::error_code ignored;
  std::filesystem::remove(paths.temp_file, ignored);
  return paths.file;
}

Result<void> override_remove(uint32_t display) {
  const std::string file = TRY(safe_path(paths_for(display).file));
  return run_admin(remove_script(file));
}

}  // namespace commands
