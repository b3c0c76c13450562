/*
 * Error is a shared, immutable Node; every accessor tolerates an empty Error. Is, FindCoded, Join
 * and OneLine walk or build trees of causes: Is matches by node identity, FindCoded returns the
 * first coded node, Join wraps its members under one combined message, and OneLine flattens that
 * message.
 */
#include "base/error.h"

namespace quillmere::base {

struct Error::Node {
  std::string message;
  std::vector<Error> causes;
  std::string code;
  std::string domain;
};

namespace {
// Accessors return references, so an empty Error needs these static empties to refer to.
const std::string kEmpty;
const std::vector<Error> kNoCauses;
}  // namespace

Error Error::New(std::string message) {
  Error e;
  e.node_ = std::make_shared<const Node>(Node{std::move(message), {}, {}, {}});
  return e;
}

Error Error::Wrap(std::string message, std::vector<Error> causes) {
  // Empty causes are dropped so every walk of Causes() meets only real errors.
  std::erase_if(causes, [](const Error& c) { return c.ok(); });
  Error e;
  e.node_ = std::make_shared<const Node>(Node{std::move(message), std::move(causes), {}, {}});
  return e;
}

Error Error::Coded(std::string code, std::string_view domain) {
  Error e;
  // The code is also the message, so it is copied rather than moved.
  e.node_ = std::make_shared<const Node>(Node{code, {}, code, std::string(domain)});
  return e;
}

const std::string& Error::Message() const { return node_ ? node_->message : kEmpty; }
const std::string& Error::Code() const { return node_ ? node_->code : kEmpty; }
std::string_view Error::Domain() const { return node_ ? std::string_view(node_->domain) : ""; }
const std::vector<Error>& Error::Causes() const { return node_ ? node_->causes : kNoCauses; }

bool Is(const Error& err, const Error& target) {
  // An empty target never matches, so Is(err, Error{}) is false even when err is empty.
  if (err.ok() || target.ok()) return false;
  if (err.SameAs(target)) return true;
  for (const Error& c : err.Causes()) {
    if (Is(c, target)) return true;
  }
  return false;
}

Error FindCoded(const Error& err, std::string_view domain) {
  if (err.ok()) return {};
  // A node is checked before its causes; an empty domain accepts any code. Wrap("x", {Coded("E1",
  // "a")}) searched for domain "b" gives no error.
  if (!err.Code().empty() && (domain.empty() || err.Domain() == domain)) return err;
  for (const Error& c : err.Causes()) {
    if (Error found = FindCoded(c, domain)) return found;
  }
  return {};
}

Error Join(std::vector<Error> errs) {
  // Join({Error{}, e}) still yields a new wrapper around e with e's message, not e itself; Is sees
  // through it.
  std::erase_if(errs, [](const Error& e) { return e.ok(); });
  if (errs.empty()) return {};
  std::string message;
  for (size_t i = 0; i < errs.size(); ++i) {
    if (i) message += '\n';
    message += errs[i].Message();
  }
  return Error::Wrap(std::move(message), std::move(errs));
}

std::string OneLine(const Error& err) {
  const std::string& m = err.Message();
  std::string out;
  out.reserve(m.size());
  for (char c : m) {
    // Only newlines change: "a\nb" becomes "a; b", nested joins included.
    if (c == '\n') {
      out += "; ";
    } else {
      out += c;
    }
  }
  return out;
}

}  // namespace quillmere::base
