#include "base/json.h"

#include <gtest/gtest.h>

#include "support/ok.h"

namespace quillmere::base {
namespace {

TEST(JsonString, EscapesExactly) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"plain", R"("plain")"},
      {"q\"b\\", R"("q\"b\\")"},
      {"\b\f\n\r\t", R"("\b\f\n\r\t")"},
      {std::string("\x00\x01\x1f", 3), R"("\u0000\u0001\u001f")"},
      {"<a>&", R"("\u003ca\u003e\u0026")"},
      {"\xe2\x80\xa8\xe2\x80\xa9", R"("\u2028\u2029")"},
      {"ok\xff\xc3", R"("ok\ufffd\ufffd")"},
      {"\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},  // a surrogate is not valid UTF-8
      {"çã é 😀 \x7f", "\"çã é 😀 \x7f\""},
  };
  for (const auto& c : cases) {
    std::string out;
    AppendJsonString(out, c.in);
    EXPECT_EQ(out, c.want) << c.in;
  }
}

TEST(JsonWriter, CompactAndIndented) {
  auto build = [](JsonWriter w) {
    w.BeginObject()
        .Field("a", "x")
        .FieldOmitEmpty("skip", "")
        .FieldOmitEmpty("zero", int64_t{0})
        .FieldOmitEmpty("flag", std::optional<bool>(false))
        .Field("list", std::vector<std::string>{"p", "q"})
        .Field("empty", std::vector<std::string>{})
        .Key("obj")
        .BeginObject()
        .EndObject()
        .Field("n", int64_t{-12})
        .EndObject();
    return w.Take();
  };
  EXPECT_EQ(build(JsonWriter(false)),
            R"({"a":"x","flag":false,"list":["p","q"],"empty":[],"obj":{},"n":-12})");
  EXPECT_EQ(build(JsonWriter(true)),
            "{\n  \"a\": \"x\",\n  \"flag\": false,\n  \"list\": [\n    \"p\",\n    \"q\"\n  ],\n"
            "  \"empty\": [],\n  \"obj\": {},\n  \"n\": -12\n}");
}

struct Rec {
  std::string s;
  int64_t n = 0;
  bool b = false;
};

Error Decode(std::string_view text, bool strict, Rec& r) {
  auto v = ParseJson(text);
  if (!v.ok()) return v.error();
  JsonObjectReader rd(*v, "rec", strict);
  rd.String("s", r.s).Int64("n", r.n).Bool("b", r.b);
  return rd.Finish();
}

TEST(JsonReader, StrictAndLenient) {
  Rec r;
  EXPECT_OK(Decode(R"({"s":"x","n":-5,"b":true})", true, r));
  EXPECT_EQ(r.s, "x");
  EXPECT_EQ(r.n, -5);
  EXPECT_TRUE(r.b);

  Rec l;
  EXPECT_OK(Decode(R"({"s":"y","extra":[1]})", false, l));
  EXPECT_EQ(l.s, "y");
  Rec n;
  EXPECT_OK(Decode("null", true, n));  // null leaves the record empty

  struct Bad {
    const char* text;
    bool strict;
  } bad[] = {
      {R"({"s":"y","extra":1})", true},         // unknown member
      {R"({"s":1})", false},                    // wrong type
      {R"({"n":"5"})", false},                  // number as text
      {R"({"n":1.5})", false},                  // fraction
      {R"({"n":9223372036854775808})", false},  // past int64
      {R"({"s":"x"} {})", false},               // trailing data
      {R"([1])", false},                        // not an object
      {R"({"s":)", false},                      // truncated
  };
  for (const auto& c : bad) {
    Rec x;
    EXPECT_TRUE(Decode(c.text, c.strict, x)) << c.text;
  }
}

// Broken documents often carry secrets (an answer cut short inside a token);
// the parse error says where, never what it read.
TEST(JsonReader, ParseErrorsQuoteNothingOfTheDocument) {
  const char* broken[] = {
      R"({"token":"tok-Zr8Kq3Wm)",                       // ends inside the string
      R"({"token":"tok-Zr8Kq3Wm","key":tok-Zr8Kq3Wm})",  // a bare word
      R"({"token":"tok-Zr8Kq3Wm" "x":1})",               // a missing comma
      "{\"token\":\"tok-Zr8Kq3Wm\x01\"}",                // a raw control character
      R"({"token":1e999999tok-Zr8Kq3Wm})",               // a number out of range
  };
  for (const char* text : broken) {
    auto v = ParseJson(text);
    ASSERT_FALSE(v.ok()) << text;
    EXPECT_EQ(v.error().Message().find("Zr8Kq3"), std::string::npos) << v.error().Message();
    EXPECT_TRUE(v.error().Message().starts_with("json: ")) << v.error().Message();
  }
}

// Nesting costs memory per level; the reader stops at kMaxJsonDepth however
// deep the document goes, and says so without quoting it.
TEST(JsonReader, NestingDepthIsBounded) {
  auto nested = [](size_t depth, char open, char close) {
    return std::string(depth, open) + std::string(depth, close);
  };
  EXPECT_OK(ParseJson(nested(kMaxJsonDepth, '[', ']')));
  std::string objects;
  for (size_t i = 0; i < kMaxJsonDepth; ++i) objects += R"({"a":)";
  EXPECT_TRUE(ParseJson(objects + "1" + std::string(kMaxJsonDepth, '}')).ok());
  for (const std::string& text :
       {nested(kMaxJsonDepth + 1, '[', ']'), R"({"a":)" + nested(kMaxJsonDepth, '[', ']') + "}",
        std::string(1000000, '[')}) {
    auto v = ParseJson(text);
    ASSERT_FALSE(v.ok()) << text.size();
    EXPECT_EQ(v.error().Message(), "json: exceeded max depth of 64");
  }
}

// A number too large for a double is reported without its digits, which
// may fill the whole document.
TEST(JsonReader, OverflowingNumberIsNotQuoted) {
  auto v = ParseJson("[1" + std::string(400, '7') + "]");
  ASSERT_FALSE(v.ok());
  EXPECT_EQ(v.error().Message().find("777"), std::string::npos) << v.error().Message();
}

}  // namespace
}  // namespace quillmere::base
