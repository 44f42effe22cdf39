/*
 * Turns operating-system error codes into message errors and renders each error kind as display
 * text through a visitor with one overload per kind.
 */
#include "error.h"

#include <cstring>
#include <cstdio>

namespace error {

Error Error::from(std::error_code ec) {
  // System and generic codes read "<C library text> (os error N)"; other categories keep their own
  // message.
  if (ec.category() == std::system_category() || ec.category() == std::generic_category()) {
    return Error::message(std::string(std::strerror(ec.value())) + " (os error " + std::to_string(ec.value()) + ")");
  }
  return Error::message(ec.message());
}

Error Error::from_errno(int err) { return from(std::error_code(err, std::system_category())); }

std::string Error::fmt() const {
  struct Visitor {
    std::string operator()(const Message& m) const { return m.text; }
    std::string operator()(const NotAvailable& n) const { return std::string("not available on this macOS: ") + n.name; }
    std::string operator()(const CoreGraphics& c) const {
      if (c.code == 1000) return kNotKept;  // kCGErrorFailure names no cause the user could act on
      return "CoreGraphics error " + std::to_string(c.code);
    }
    std::string operator()(const Io& i) const {
      char hex[16];
      // Casting through uint32_t prints a negative code as its 32 bits, e.g. -1 as "ffffffff".
      std::snprintf(hex, sizeof hex, "%x", static_cast<unsigned>(static_cast<uint32_t>(i.code)));
      return std::string("I/O error 0x") + hex;
    }
  };
  return std::visit(Visitor{}, kind_);
}

}  // namespace error
