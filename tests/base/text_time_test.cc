/*
 * Checks the text and time helpers against fixed expectations: quoting and escaping of control,
 * invalid and invisible characters, cutting at a byte cap without splitting a UTF-8 character,
 * hex, Unicode-aware trimming, two hash vectors, and RFC 3339 formatting and parsing. The time
 * cases require that values outside the wall clock's range pin to its ends instead of wrapping,
 * while values just inside convert back exactly.
 */
#include <gtest/gtest.h>

#include "base/crypto.h"
#include "base/text.h"
#include "base/time.h"
#include "support/ok.h"

namespace quillmere::base {
namespace {

using namespace std::chrono;

TEST(Quote, GoStyle) {
  EXPECT_EQ(Quote("abc"), R"("abc")");
  EXPECT_EQ(Quote("a\"b\\c\n\t"), R"("a\"b\\c\n\t")");
  EXPECT_EQ(Quote(std::string("\x00\x7f", 2)), R"("\x00\x7f")");
  EXPECT_EQ(Quote("bad\xff"), R"("bad\xff")");
  EXPECT_EQ(Quote("ção"), "\"ção\"");
  EXPECT_EQ(Quote("\u00a0\u2028\ufeff"), R"("\u00a0\u2028\ufeff")");
  EXPECT_EQ(Quote(""), R"("")");
}

// Unlike Quote, nothing is wrapped in quotes and quotes or backslashes pass through; only what a
// terminal would act on or hide is escaped, and a lone lead byte \xc3 is escaped on its own.
TEST(EscapeNonPrintable, LeavesOnlyPrintableCharacters) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"https://example.test/a?b=\"c\"\\d", "https://example.test/a?b=\"c\"\\d"},
      {"ção ✓", "ção ✓"},
      {"\x1b]0;title\a\x1b[2J", R"(\x1b]0;title\a\x1b[2J)"},
      {"A\rB\nC\tD\x7f", R"(A\rB\nC\tD\x7f)"},
      {"\u009b31m \u202eabc \u200b", R"(\u009b31m \u202eabc \u200b)"},
      {"bad\xff\xc3", R"(bad\xff\xc3)"},
      {std::string("nul\0", 4), R"(nul\x00)"},
  };
  for (const auto& c : cases) EXPECT_EQ(EscapeNonPrintable(c.in), c.out) << Quote(c.in);
}

// The cap counts input bytes, not escaped output: "ab" plus two newlines is 4 bytes yet prints as
// eight characters. A character that would cross the cap is dropped whole, so "abcdefgç" (9 bytes)
// keeps 7, and the four-byte emoji after "a" leaves only "a"; bytes that are not UTF-8 are cut one
// by one.
TEST(QuoteCapped, CutsBetweenCharacters) {
  EXPECT_EQ(QuoteCapped("short", 8), R"("short")");
  EXPECT_EQ(QuoteCapped("exactly8", 8), R"("exactly8")");
  EXPECT_EQ(QuoteCapped("ninechars", 8), R"("ninechar"...)");
  EXPECT_EQ(QuoteCapped("abcdefgç", 8), R"("abcdefg"...)");  // ç is two bytes
  EXPECT_EQ(QuoteCapped("ab\n\n\n\n\n\n\n", 4), R"("ab\n\n"...)");
  EXPECT_EQ(TruncateUTF8("a\xf0\x9f\x98\x80", 4), "a");
  EXPECT_EQ(TruncateUTF8("\xff\xff\xff\xff\xff", 2), "\xff\xff");
}

// Decoding accepts either case while encoding writes lowercase; an odd length or a non-hex digit
// yields no value at all rather than a partial one.
TEST(Hex, RoundTripAndRejects) {
  EXPECT_EQ(HexEncode(std::string_view("\x01\xab\xff")), "01abff");
  EXPECT_EQ(*HexDecode("01ABff"), (std::vector<uint8_t>{1, 0xab, 0xff}));
  EXPECT_FALSE(HexDecode("abc"));
  EXPECT_FALSE(HexDecode("zz"));
}

TEST(TrimSpace, AsciiAndUnicode) {
  EXPECT_EQ(TrimSpace("  \t yes \r\n"), "yes");
  EXPECT_EQ(TrimSpace("\u00a0es\u3000"), "es");
  EXPECT_EQ(TrimSpace("   "), "");
}

TEST(Crypto, KnownVectors) {
  EXPECT_EQ(Sha256Hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  // RFC 4231 test case 2.
  EXPECT_EQ(HexEncode(HmacSha256("Jefe", "what do ya want for nothing?")),
            "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
}

TEST(Time, FormatsFilesAndEvents) {
  // 1700000000 s is 2023-11-14T22:13:20Z; the 120 ms fraction prints as .12 because trailing zeros
  // are trimmed, a zero fraction drops the dot entirely, and one nanosecond needs all nine digits.
  WallTime t = FromUnixSeconds(1700000000) + nanoseconds(120000000);
  EXPECT_EQ(FormatRFC3339(t), "2023-11-14T22:13:20Z");
  EXPECT_EQ(FormatRFC3339Nano(t), "2023-11-14T22:13:20.12Z");
  EXPECT_EQ(FormatRFC3339Nano(FromUnixSeconds(0)), "1970-01-01T00:00:00Z");
  EXPECT_EQ(FormatRFC3339Nano(FromUnixSeconds(1) + nanoseconds(1)),
            "1970-01-01T00:00:01.000000001Z");
}

TEST(Time, ParsesFractionsAndOffsets) {
  auto a = ParseRFC3339("2023-11-14T22:13:20Z");
  ASSERT_OK(a);
  EXPECT_EQ(UnixSeconds(*a), 1700000000);
  // 19:13:20.5 at -03:00 is 22:13:20.5 in UTC, so the offset is added back and the half second
  // kept.
  auto b = ParseRFC3339("2023-11-14T19:13:20.5-03:00");
  ASSERT_OK(b);
  EXPECT_EQ(*b, *a + milliseconds(500));
  // Each rejects one rule: a space instead of T, no zone, a day February lacks, a dot with no
  // digits, text after the zone, and empty input.
  for (const char* bad : {"2023-11-14 22:13:20Z", "2023-11-14T22:13:20", "2023-02-30T00:00:00Z",
                          "2023-11-14T22:13:20.Z", "2023-11-14T22:13:20Zx", ""}) {
    EXPECT_FALSE(ParseRFC3339(bad).ok()) << bad;
  }
}

// Valid text outside the clock's range must not overflow: it pins to the
// range's ends, and the edges just inside still convert exactly.
TEST(Time, FarYearsSaturate) {
  // The clock spans about ±9223372036.85 s around 1970, ending during 2262-04-11T23:47:16 and
  // beginning during 1677-09-21T00:12:43, so 23:47:17 is already past the top while
  // 23:47:15.999999999 still fits; a -23:59 offset on 9999-12-31 pushes further out and must still
  // saturate.
  struct Case {
    const char* text;
    WallTime want;
  } cases[] = {
      {"4052-01-02T03:04:05Z", WallTime::max()},
      {"9999-12-31T23:59:59.999999999-23:59", WallTime::max()},
      {"2262-04-11T23:47:17Z", WallTime::max()},
      {"0000-01-01T00:00:00Z", WallTime::min()},
      {"1677-09-21T00:12:43Z", WallTime::min()},
      {"2262-04-11T23:47:15.999999999Z", FromUnixSeconds(9223372035) + nanoseconds(999999999)},
      {"1677-09-21T00:12:45Z", FromUnixSeconds(-9223372035)},
  };
  for (const auto& c : cases) {
    auto t = ParseRFC3339(c.text);
    ASSERT_OK(t) << c.text;
    EXPECT_EQ(*t, c.want) << c.text;
  }
}

// Unix seconds from the cloud or the store ("never expires" written as
// 9999-12-31, or garbage) pin to the clock's ends instead of wrapping round
// to the other side of the epoch; everything inside converts exactly and
// back.
TEST(Time, UnixSecondsSaturate) {
  constexpr int64_t kNever = 253402300799;  // 9999-12-31T23:59:59Z
  struct Case {
    int64_t secs;
    WallTime want;
  } cases[] = {
      {kNever, WallTime::max()},
      {INT64_MAX, WallTime::max()},
      {9223372037, WallTime::max()},
      {INT64_MIN, WallTime::min()},
      {-kNever, WallTime::min()},
      {-9223372037, WallTime::min()},
      {9223372035, WallTime(seconds(9223372035))},
      {-9223372035, WallTime(seconds(-9223372035))},
      {0, WallTime()},
  };
  for (const auto& c : cases) EXPECT_EQ(FromUnixSeconds(c.secs), c.want) << c.secs;
  for (int64_t s :
       {int64_t{-9223372035}, int64_t{-1}, int64_t{0}, int64_t{1700000000}, int64_t{9223372035}}) {
    EXPECT_EQ(UnixSeconds(FromUnixSeconds(s)), s);
  }
  // The far ends stay in order and far from now.
  EXPECT_GT(FromUnixSeconds(kNever), system_clock::now() + hours(24 * 365 * 200));
  EXPECT_LT(FromUnixSeconds(-kNever), system_clock::now() - hours(24 * 365 * 200));
  // The ends convert back rounded toward minus infinity: the top holds 9223372036.85 s and gives
  // 9223372036, the bottom about -9223372036.85 s and gives -9223372037.
  EXPECT_EQ(UnixSeconds(WallTime::max()), 9223372036);
  EXPECT_EQ(UnixSeconds(WallTime::min()), -9223372037);
}

}  // namespace
}  // namespace quillmere::base
