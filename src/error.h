// The program's one error type.
//
// Every fallible operation returns Result<T>: either its value or an
// error::Error. Errors travel up unchanged to the command layer, which sends
// the display text to the page. The four kinds differ only in how that text
// is made:
//
//   Message        the text itself
//   NotAvailable   "not available on this macOS: " + name
//   CoreGraphics   "CoreGraphics error " + signed decimal code; kCGErrorFailure
//                  (1000: the system did not make or keep the change) reads
//                  "the system could not keep the setting"
//   Io             "I/O error 0x" + the code's 32 bits in lower-case hex
//
// TRY(expr) unwraps a Result inside a function that itself returns a Result,
// returning the error early.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <system_error>
#include <utility>
#include <variant>

namespace error {

class Error {
 public:
  struct Message { std::string text; };
  struct NotAvailable { const char* name; };
  struct CoreGraphics { int32_t code; };
  struct Io { int32_t code; };

  Error(Message m) : kind_(std::move(m)) {}
  Error(NotAvailable n) : kind_(n) {}
  Error(CoreGraphics c) : kind_(c) {}
  Error(Io i) : kind_(i) {}

  static Error message(std::string text) { return Error(Message{std::move(text)}); }
  static Error not_available(const char* name) { return Error(NotAvailable{name}); }
  static Error core_graphics(int32_t code) { return Error(CoreGraphics{code}); }
  static Error io(int32_t code) { return Error(Io{code}); }

  // An operating-system error becomes a Message with the system's text,
  // "<description> (os error N)".
  static Error from(std::error_code ec);
  // The current errno, as from(std::error_code).
  static Error from_errno(int err);

  // The text the page sees.
  std::string fmt() const;
  // What the page sees when the system did not keep a change (also the
  // text of kCGErrorFailure).
  static constexpr const char* kNotKept = "the system could not keep the setting";

  bool is_message() const { return std::holds_alternative<Message>(kind_); }
  bool is_io() const { return std::holds_alternative<Io>(kind_); }
  const std::variant<Message, NotAvailable, CoreGraphics, Io>& kind() const { return kind_; }

  bool operator==(const Error& other) const { return fmt() == other.fmt() && kind_.index() == other.kind_.index(); }

 private:
  std::variant<Message, NotAvailable, CoreGraphics, Io> kind_;
};

}  // namespace error

template <typename T>
using Result = std::expected<T, error::Error>;

// Shorthand for the failing side of a Result.
inline std::unexpected<error::Error> Err(error::Error e) { return std::unexpected<error::Error>(std::move(e)); }
inline std::unexpected<error::Error> Err(std::string text) {
  return std::unexpected<error::Error>(error::Error::message(std::move(text)));
}
inline std::unexpected<error::Error> Err(const char* text) { return Err(std::string(text)); }

// Unwraps a Result; on failure returns its error from the enclosing function.
#define TRY(expr)                                                  \
  ({                                                               \
    auto&& try_result_ = (expr);                                   \
    if (!try_result_) return std::unexpected(std::move(try_result_).error()); \
    std::move(try_result_).value();                                \
  })
