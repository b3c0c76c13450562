// base::Secret and the wiping JSON documents. An executable of its own: it
// watches what is freed for pieces of a secret.
#include "base/secret.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <type_traits>

#include "base/json.h"
#include "support/freed_watch.h"
#include "support/ok.h"

namespace quillmere::base {
namespace {

// Longer than the string kept inside a std::string object itself, and one
// that is not: both kinds of storage must be wiped.
constexpr std::string_view kLong = "sec-Hq4Wz8Kp2Lm6Xr9Tb3Vn7Jd5";
constexpr std::string_view kShort = "sec-Yd7Q2mPz";
constexpr size_t kWindow = 8;

// {"token":"<kLong><tail>, itself in wiping memory.
Secret Document(std::string_view tail) {
  WipingString text = R"({"token":")";
  text += kLong;
  text += tail;
  return Secret(std::move(text));
}

static_assert(!std::is_copy_constructible_v<Secret>);
static_assert(!std::is_copy_assignable_v<Secret>);
static_assert(!std::is_convertible_v<Secret, std::string>);
static_assert(!std::is_convertible_v<Secret, std::string_view>);
static_assert(!std::is_convertible_v<std::string, Secret>);

TEST(SecretTest, ValueSemantics) {
  Secret a(kLong);
  Secret b = a.Clone();
  EXPECT_EQ(a, b);
  EXPECT_EQ(b.view(), kLong);
  Secret c(std::move(b));
  EXPECT_TRUE(b.empty());
  EXPECT_EQ(c, kLong);
  EXPECT_FALSE(c == Secret(kShort));
  EXPECT_FALSE(c == kLong.substr(1));
  c = Secret(kShort);
  EXPECT_EQ(c.view(), kShort);
  std::string from(kLong);
  Secret d(std::move(from));
  EXPECT_EQ(d, kLong);
  EXPECT_EQ(from.find_first_not_of('\0'), std::string::npos);
}

// Whatever becomes of a secret, a copy of its bytes never reaches the
// allocator: every freed block is searched for a piece of it.
TEST(SecretTest, NothingFreedHoldsAPieceOfIt) {
  struct Case {
    const char* name;
    std::string_view secret;
    std::function<void()> run;
  } cases[] = {
      {"destroyed", kLong, [] { Secret s(kLong); }},
      {"destroyed inside a freed object", kShort,
       [] { auto held = std::make_unique<Secret>(kShort); }},
      {"moved from inside a freed object", kShort,
       [] {
         auto held = std::make_unique<Secret>(kShort);
         Secret taken(std::move(*held));
       }},
      {"assigned over inside a freed object", kShort,
       [] {
         auto held = std::make_unique<Secret>(kShort);
         *held = Secret("other");
       }},
      {"cleared", kLong,
       [] {
         auto held = std::make_unique<Secret>(kLong);
         held->clear();
       }},
      {"taken from a std::string", kLong,
       [] {
         auto from = std::make_unique<std::string>(kLong);
         Secret s(std::move(*from));
       }},
      {"written into a document", kLong,
       [] {
         JsonWriter w;
         w.BeginObject().Field("a", "b").Field("token", Secret(kLong)).Field("c", "d").EndObject();
         Secret doc = w.TakeSecret();
       }},
      {"read from a document", kLong,
       [] {
         Secret token;
         std::string after;
         auto doc = ParseJson(Document(R"(","after":"x","n":1.5})").view());
         ASSERT_OK(doc);
         ASSERT_OK(JsonObjectReader(*doc, "doc", false)
                       .SecretString("token", token)
                       .String("after", after)
                       .Finish());
         EXPECT_EQ(token, kLong);
       }},
      // The parser's error message quotes the text of the token it stopped
      // in (which ParseJson leaves out of its error), and builds it in plain
      // strings: a document broken in the secret itself leaves that piece.
      {"in a document broken after it", kLong,
       [] { EXPECT_FALSE(ParseJson(Document(R"(","after":)").view()).ok()); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(testing::FreesSecret(c.secret, kWindow, c.run));
  }
}

}  // namespace
}  // namespace quillmere::base
