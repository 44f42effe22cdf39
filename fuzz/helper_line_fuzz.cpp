// The fan helper's socket protocol from both ends, fed bytes from outside:
// the daemon's reading of a request line (UTF-8 check, tokens, modes and
// curves) and the application's reading of a status reply. A mode that
// parses is written back as its text, which must parse to the same mode.
#include <cstdlib>
#include <string_view>

#include "fuzz_target.h"
#include "helper.h"
#include "json.h"
#include "utf8.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);

  // The daemon: lines that are not UTF-8 get no reply.
  if (utf8::valid(bytes)) {
    if (auto request = helper::parse_request(bytes); request && request->kind == helper::Request::Kind::SetMode) {
      const std::string text = helper::mode_text(request->mode);
      auto again = helper::parse_request("mode " + text);
      if (!again || !(again->mode == request->mode)) std::abort();
    }
  }

  // The application reading a status reply (and showing it as JSON).
  if (auto state = helper::read_state(bytes)) (void)json::dump(helper::state_json(*state));
  return 0;
}
