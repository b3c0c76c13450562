// Endpoint URLs and the code of a refusal, without a network.
#include "cloud/agent_api.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>

#include "support/ok.h"

namespace quillmere::cloud {
namespace {

// The base as a binding holds it, taken as it is: only trailing slashes go.
TEST(JoinUrl, Table) {
  // Only trailing slashes are stripped, so "/v1///" becomes "/v1/agent/uninstall". An empty or
  // all-slash base leaves just the path, so this join never refuses a base.
  const std::pair<std::string, std::string> cases[] = {
      {"https://api.example.com", "https://api.example.com/agent/uninstall"},
      {"https://api.example.com/", "https://api.example.com/agent/uninstall"},
      {"https://api.example.com/v1///", "https://api.example.com/v1/agent/uninstall"},
      {"", "/agent/uninstall"},
      {"///", "/agent/uninstall"},
  };
  for (const auto& [base, want] : cases) EXPECT_EQ(JoinUrl(base, "/agent/uninstall"), want) << base;
}

struct JoinCase {
  std::string base;
  std::string want;  // the URL, or the error message
  bool ok;
};

TEST(EndpointUrl, Table) {
  // Unlike JoinUrl, this trims surrounding whitespace and matches the scheme regardless of case
  // while keeping it as written. Blank bases and bases without an http or https scheme, including
  // ones with no scheme at all, are refused with their own messages.
  const JoinCase cases[] = {
      {"https://api.example.com", "https://api.example.com/agent/bootstrap", true},
      {"  https://api.example.com/  \n", "https://api.example.com/agent/bootstrap", true},
      {"https://api.example.com/v1///", "https://api.example.com/v1/agent/bootstrap", true},
      {"http://127.0.0.1:8080/prefix/", "http://127.0.0.1:8080/prefix/agent/bootstrap", true},
      {"HTTPS://API.example.com", "HTTPS://API.example.com/agent/bootstrap", true},
      {"", "api base vazio", false},
      {" \t ", "api base vazio", false},
      {"ftp://api.example.com", "api base deve usar http(s)", false},
      {"file:///etc/passwd", "api base deve usar http(s)", false},
      {"api.example.com", "api base deve usar http(s)", false},
  };
  for (const auto& c : cases) {
    auto r = EndpointUrl(c.base, "/agent/bootstrap");
    // Each branch prints what the other branch would have wanted: the error when a URL was
    // expected, and the URL when a refusal was expected.
    if (c.ok) {
      ASSERT_OK(r) << c.base << ": " << r.error().Message();
      EXPECT_EQ(*r, c.want) << c.base;
    } else {
      ASSERT_FALSE(r.ok()) << c.base << " gave " << *r;
      EXPECT_EQ(r.error().Message(), c.want) << c.base;
    }
  }
}

// A scheme with nothing before the path gets its own "no host" message. Any other unparsable base
// is reported with a common prefix and then the parser's detail, so only the prefix is compared.
TEST(EndpointUrl, UnparsableOrHostlessBase) {
  EXPECT_EQ(EndpointUrl("https://", "/x").error().Message(), "api base sem host");
  EXPECT_EQ(EndpointUrl("https:///path", "/x").error().Message(), "api base sem host");
  for (const char* base : {"https://exa mple.com", "https://[::1", "https://h:99999"}) {
    auto r = EndpointUrl(base, "/agent/bootstrap");
    ASSERT_FALSE(r.ok()) << base;
    EXPECT_TRUE(r.error().Message().starts_with("api base invalido: ")) << r.error().Message();
  }
}

TEST(RefusalCode, Table) {
  // Only a JSON object whose "error" member is a string yields a code, trimmed of surrounding
  // whitespace. Any other body, including one with bytes after the object, yields an empty string.
  const std::pair<std::string, std::string> cases[] = {
      {R"({"error":"access_denied"})", "access_denied"},
      {R"({"error":"  slow_down \n","interval":10})", "slow_down"},
      {R"({"message":"x"})", ""},
      {R"({"error":7})", ""},
      {R"(["error"])", ""},
      {"<html>bad gateway</html>", ""},
      {"", ""},
      {R"({"error":"x"} trailing)", ""},
  };
  for (const auto& [body, want] : cases) EXPECT_EQ(RefusalCode(body), want) << body;
}

}  // namespace
}  // namespace quillmere::cloud
