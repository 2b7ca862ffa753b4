// Errors are values: a sentence for the user, optionally wrapping the error that caused it.
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>

namespace mq {

class Error {
 public:
  Error() = default;
  explicit Error(std::string text) : text_(std::move(text)) {}
  // text already holds the cause's sentence (as "%w" writes it); the cause stays inspectable.
  Error(std::string text, Error cause)
      : text_(std::move(text)), cause_(std::make_shared<const Error>(std::move(cause))) {}

  const std::string& text() const { return text_; }
  const Error* cause() const { return cause_.get(); }
  bool empty() const { return text_.empty(); }
  // True when this error or any error it wraps has the same sentence as target.
  bool is(const Error& target) const;

  friend bool operator==(const Error& a, const Error& b) { return a.text_ == b.text_; }

 private:
  std::string text_;
  std::shared_ptr<const Error> cause_;
};

template <class T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

inline std::unexpected<Error> fail(std::string text) { return std::unexpected(Error(std::move(text))); }
inline std::unexpected<Error> fail(Error e) { return std::unexpected(std::move(e)); }

// "what: reason" from an errno value, e.g. "open /x/y: No such file or directory".
Error sysError(std::string_view what, int err);
// The system's sentence for an errno value, independent of the locale.
std::string errnoText(int err);

}  // namespace mq
