/*
 * Checks that Error keeps the identity of the errors it wraps and joins, as well as their text.
 * Errorf wraps only when passed an Error, Join drops empty errors, and Is compares identity, so
 * equal text is not enough. The file also covers OneLine flattening, FindCoded lookup by domain,
 * Result holding a value or an error, and the OK macros printing the whole cause chain.
 */
#include "base/error.h"

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include "base/result.h"
#include "support/ok.h"

namespace quillmere::base {
namespace {

// Each sentinel is a distinct identity; another Error::New with the same text does not match it
// under Is.
const Error ErrSentinel = Error::New("pkg: sentinel");
const Error ErrOther = Error::New("pkg: other");

TEST(Error, IsSeesThroughWrapsAndJoinsAtAnyDepth) {
  Error wrapped = Errorf("outer: {}", Errorf("middle: {}", ErrSentinel));
  EXPECT_EQ(wrapped.Message(), "outer: middle: pkg: sentinel");
  EXPECT_TRUE(Is(wrapped, ErrSentinel));
  EXPECT_FALSE(Is(wrapped, ErrOther));

  // The two empty Errors are skipped, so the message is just the two real errors separated by a
  // newline.
  Error joined = Join({Error::New("first"), {}, Errorf("x: {}", wrapped), {}});
  EXPECT_EQ(joined.Message(), "first\nx: outer: middle: pkg: sentinel");
  EXPECT_TRUE(Is(joined, ErrSentinel));

  // Same text, different identity.
  EXPECT_FALSE(Is(Error::New("pkg: sentinel"), ErrSentinel));
  // Passing the message instead of the error does not wrap.
  EXPECT_FALSE(Is(Errorf("x: {}", ErrSentinel.Message()), ErrSentinel));
}

TEST(Error, OneLineKeepsTheWholeChain) {
  // OneLine turns the join's newline into "; ", giving "outer: a; b: pkg: sentinel".
  Error joined = Errorf("outer: {}", Join({Error::New("a"), Errorf("b: {}", ErrSentinel)}));
  EXPECT_EQ(OneLine(joined), "outer: a; b: pkg: sentinel");
  EXPECT_EQ(OneLine(ErrOther), "pkg: other");
  EXPECT_EQ(OneLine(Error{}), "");
}

TEST(Error, JoinOfNothingIsNoError) {
  EXPECT_OK(Join({}));
  EXPECT_OK(Join({Error{}, Error{}}));
  EXPECT_EQ(Join({Error{}, ErrOther}).Message(), "pkg: other");
}

// With no domain any coded error is found; "ipc" matches the inner one, while "linkmgr" matches
// nothing and yields an empty Error, which EXPECT_OK accepts.
TEST(Error, FindCodedReturnsOutermostCodeOfDomain) {
  Error inner = Error::Coded("network_error", "ipc");
  Error outer = Errorf("wrap: {}", Join({Error::New("a"), inner}));
  EXPECT_EQ(FindCoded(outer).Code(), "network_error");
  EXPECT_EQ(FindCoded(outer, "ipc").Message(), "network_error");
  EXPECT_OK(FindCoded(outer, "linkmgr"));
  EXPECT_OK(FindCoded(ErrOther));
}

TEST(Result, HoldsValueOrError) {
  Result<int> ok = 5;
  ASSERT_OK(ok);
  EXPECT_EQ(*ok, 5);
  Result<int> bad = ErrSentinel;
  ASSERT_FALSE(bad.ok());
  EXPECT_TRUE(Is(bad.error(), ErrSentinel));
}

// A failed check shows every cause and the wire code, which a bare
// ASSERT_FALSE(err) would hide behind "true".
TEST(OkMacros, FailureShowsTheWholeChain) {
  // The failure text lists the wrapping context and then its cause, joined by " <- ".
  Error hidden = Error::Wrap("saving the binding", {Error::New("disk full")});
  EXPECT_NONFATAL_FAILURE(EXPECT_OK(hidden), "saving the binding <- disk full");
  // A coded error's message is its code, and the failure text adds the code again in brackets.
  Result<int> coded = Errorf("reading: {}", Error::Coded("network_error"));
  EXPECT_NONFATAL_FAILURE(EXPECT_OK(coded), "reading: network_error [code network_error]");
}

}  // namespace
}  // namespace quillmere::base
