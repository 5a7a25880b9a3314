#pragma once
// Error values. Every fallible operation returns Result<T> (std::expected<T, Error>); no exception
// crosses a module boundary.
//
// An Error is its message text. Wrapping reads "context: cause". Outcomes a caller must tell apart
// (end of data, a closed queue, a missing key) are named errors made once with Error::Named and
// compared by identity with Is(), never by text; the identity survives wrapping.
//
// Thread safety: Error is a plain value; copies are independent.

#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

namespace common {

// A typed record an error may carry beside its text (the fields of a corruption report), read
// back by the module that made it with a dynamic_cast of Detail().
struct ErrorDetail {
  virtual ~ErrorDetail() = default;
};

class Error {
 public:
  explicit Error(std::string message) : message_(std::move(message)) {}

  // A distinct error identity with the given text, for a module-level constant.
  static Error Named(std::string message);

  const std::string& Message() const noexcept { return message_; }

  // True when this error is `kind` or wraps it.
  bool Is(const Error& kind) const noexcept { return kind.kind_ != 0 && kind.kind_ == kind_; }

  // "context: message", keeping this error's identity.
  Error Wrap(std::string_view context) const;

  // An error of this one's identity with another text, for error records whose text is built from
  // their fields (the refusal "Truncate size: -1" of the kind "invalid argument").
  Error WithMessage(std::string message) const;

  // This error carrying a record of its fields; the record survives Wrap and WithMessage.
  Error WithDetail(std::shared_ptr<const ErrorDetail> detail) const;
  const ErrorDetail* Detail() const noexcept { return detail_.get(); }

  friend bool operator==(const Error& a, const Error& b) noexcept {
    return a.kind_ == b.kind_ && a.message_ == b.message_;
  }

 private:
  std::string message_;
  uint64_t kind_ = 0;  // 0: an anonymous error
  std::shared_ptr<const ErrorDetail> detail_;
};

template <typename T>
using Result = std::expected<T, Error>;
using Status = Result<void>;

inline std::unexpected<Error> Fail(std::string message) {
  return std::unexpected<Error>(Error(std::move(message)));
}
inline std::unexpected<Error> Fail(const Error& err) {
  return std::unexpected<Error>(err);
}

// Returns `cause` wrapped as "context: cause".
inline std::unexpected<Error> Wrap(std::string_view context, const Error& cause) {
  return std::unexpected<Error>(cause.Wrap(context));
}

inline Status Ok() {
  return {};
}

}  // namespace common

// Evaluates a Result expression; on error returns it from the enclosing function, otherwise yields
// the value (nothing for Result<void>). GCC statement expression.
#define TRY(expr)                                                                            \
  ({                                                                                         \
    auto tryResult_ = (expr);                                                                \
    if (!tryResult_) return std::unexpected<::common::Error>(std::move(tryResult_).error()); \
    std::move(tryResult_).value();                                                           \
  })

// As TRY, wrapping the error as "context: cause".
#define TRY_WRAP(expr, context)                                            \
  ({                                                                       \
    auto tryResult_ = (expr);                                              \
    if (!tryResult_) return ::common::Wrap((context), tryResult_.error()); \
    std::move(tryResult_).value();                                         \
  })
