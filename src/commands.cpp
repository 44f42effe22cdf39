#include "commands.h"

#include "tray.h"

namespace commands {

Result<prefs::Prefs> prefs_set(platform::shell::App& app, const prefs::Prefs& p) {
  const prefs::Presence before = prefs::get().presence;
  TRY(prefs::set(p));
  prefs::Prefs saved = prefs::get();
  if (saved.presence != before) {
    tray::apply_presence(app, saved.presence);
    tray::show_main(app);
  }
  return saved;
}

}  // namespace commands
