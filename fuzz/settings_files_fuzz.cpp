// The settings-file readers, fed a file's text from outside (a hand edit, a
// damaged disk): each input is written as every settings file of a data
// folder in a temporary HOME and loaded by its owner the way the program
// does, then what was loaded is written back as its JSON. Loading never
// fails (bad text gives the defaults); nothing may crash, throw or leak.
#include <stdlib.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "auto.h"
#include "displays.h"
#include "fuzz_target.h"
#include "json.h"
#include "keys.h"
#include "prefs.h"
#include "profiles.h"
#include "remember.h"
#include "store.h"
#include "warm.h"

namespace {

namespace fs = std::filesystem;

// A temporary HOME (and TMPDIR, for the simulated Mac) for the whole run.
const fs::path& data_folder() {
  static const fs::path folder = [] {
    // An empty TMPDIR means none, as it does to the program.
    const char* given = std::getenv("TMPDIR");
    const fs::path base = given != nullptr && *given != '\0' ? fs::path(given) : fs::path("/tmp");
    std::string tmpl = (base / "tessaron-fuzz-XXXXXX").string();
    if (!::mkdtemp(tmpl.data())) std::abort();
    ::setenv("HOME", tmpl.c_str(), 1);
    ::setenv("TMPDIR", tmpl.c_str(), 1);
    static std::string made = tmpl;
    std::atexit([] {
      std::error_code ec;
      fs::remove_all(made, ec);
    });
    fs::path p = *store::path(store::PREFS);
    fs::create_directories(p.parent_path());
    return p.parent_path();
  }();
  return folder;
}

void put(const store::File& file, std::string_view text) {
  std::ofstream(data_folder() / file.name, std::ios::binary | std::ios::trunc).write(text.data(), text.size());
}

void load_and_write_back() {
  (void)json::dump(prefs::to_json(store::load<prefs::Prefs>(store::PREFS, prefs::read_prefs, prefs::Prefs{})));
  (void)json::dump(auto_::to_json(store::load<auto_::Config>(store::AUTO, auto_::read_config, auto_::Config{})));
  (void)json::dump(keys::to_json(store::load<keys::Settings>(store::KEYS, keys::read_settings, keys::Settings{})));
  (void)json::dump(displays::serialize_off_list(
      store::load<std::vector<displays::Off>>(store::OFF, displays::read_off_list, {})));
  json::Json names = json::Json::object();
  for (const auto& [key, name] : displays::load_names()) names[key] = name;
  (void)json::dump(names);
  json::Json modes = json::Json::object();
  for (const auto& [key, saved] : remember::load_modes()) modes[key] = remember::serialize_saved(saved);
  (void)json::dump(modes);
  json::Json warmth = json::Json::object();
  for (const auto& [key, value] : warm::load_warmth()) warmth[key] = json::f32(value);
  (void)json::dump(warmth);
  (void)profiles::to_text(profiles::load_profiles());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  for (const store::File& file : store::ALL) put(file, text);
  load_and_write_back();
  return 0;
}
