// Errors as values. An Error is either empty (no error) or a shared,
// immutable node with a message, optional wrapped causes and an optional wire
// code. Copies share the node, so a sentinel is just an Error constant and
// Is() compares node identity through any depth of wrapping and joining.
#pragma once

#include <fmt/format.h>

#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace quillmere::base {

class Error {
 public:
  Error() = default;  // no error

  // A new error with this message and nothing wrapped.
  static Error New(std::string message);
  // An error whose message is `message` and which wraps `causes` (absent ones
  // are dropped): Is() sees through it to each cause.
  static Error Wrap(std::string message, std::vector<Error> causes);
  // An error that carries a wire code; its message is the code. `domain`
  // tells apart coded errors of different modules when they matter.
  static Error Coded(std::string code, std::string_view domain = {});

  // `if (err)` asks "did it fail?". Success is spelled `.ok()`, for an Error
  // as for a Result; neither has a `!`, which meant "succeeded" for an Error
  // and "failed" for a Result.
  explicit operator bool() const { return node_ != nullptr; }
  bool operator!() const = delete;
  bool ok() const { return node_ == nullptr; }

  // Message text; empty for no error.
  const std::string& Message() const;
  // The wire code when this very error carries one.
  const std::string& Code() const;
  std::string_view Domain() const;
  const std::vector<Error>& Causes() const;

  bool SameAs(const Error& other) const { return node_ == other.node_; }

 private:
  struct Node;
  std::shared_ptr<const Node> node_;
};

// True when `target` (non-empty) is `err` or anything `err` wraps or joins.
bool Is(const Error& err, const Error& target);

// The first error in `err`'s tree (depth first, outermost first) that carries
// a code, optionally only of `domain`. Empty when there is none.
Error FindCoded(const Error& err, std::string_view domain = {});

// Joins errors: absent members are dropped; no members left gives no error;
// the message is the members' messages, one per line.
Error Join(std::vector<Error> errs);

// The whole message of `err` on one line, for a log line: the members of a
// join, one per line in Message(), are separated by "; ".
std::string OneLine(const Error& err);

namespace detail {
inline void CollectCauses(std::vector<Error>&) {}
template <class T, class... Rest>
void CollectCauses(std::vector<Error>& out, const T& first, const Rest&... rest) {
  if constexpr (std::is_same_v<std::decay_t<T>, Error>) {
    if (first) out.push_back(first);
  }
  CollectCauses(out, rest...);
}
}  // namespace detail

// Formats like fmt::format (an Error argument prints its message) and wraps
// every non-empty Error argument, the way "%w" does. Pass err.Message()
// instead of err where the cause must not stay testable.
template <class... Args>
Error Errorf(fmt::format_string<Args...> format, Args&&... args) {
  std::vector<Error> causes;
  detail::CollectCauses(causes, args...);
  return Error::Wrap(fmt::format(format, std::forward<Args>(args)...), std::move(causes));
}

}  // namespace quillmere::base

template <>
struct fmt::formatter<quillmere::base::Error> : fmt::formatter<std::string_view> {
  auto format(const quillmere::base::Error& e, format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(e.Message(), ctx);
  }
};
