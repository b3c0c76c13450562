/*
 * Checks how linkmgr turns errors into wire codes. errorCode picks one code from an error chain by
 * ordered rules. CodedError builds an error whose message and code are the same string.
 * mapPairingClientError turns some pairing-client failures into coded errors and hands the rest
 * back unchanged. Every test is a table, and each expectation is tagged with its row name so a
 * failure points at the row.
 */
#include "linkmgr/errors.h"

#include <gtest/gtest.h>

#include "base/context.h"
#include "config/model.h"
#include "linkmgr/adapters.h"
#include "pairing/bootstrap.h"
#include "pairing/pairing.h"
#include "support/ok.h"

namespace quillmere::linkmgr {
namespace {

using base::Error;
using base::Join;

// Rows follow the rule order. A coded error is found anywhere in a joined or Errorf-wrapped chain,
// even beside a class sentinel. Cancellation, deadline and the recovery-pending sentinels map to
// fixed codes. Anything else falls back to internal_error, including a sentinel that has no code.
// An empty Error yields an empty code.
TEST(ErrorCode, FirstMatchingRuleWins) {
  const Error plain = Error::New("algo inesperado");
  const Error refusalWithCode = pairing::Error{"conflict", 409}.ToError();
  // This pairing refusal has an empty code string but an HTTP status, 503. The status must not be
  // taken as the code, so the row expects internal_error.
  const Error refusalWithoutCode = pairing::Error{"", 503}.ToError();
  struct Case {
    const char* name;
    Error err;
    std::string want;
  } cases[] = {
      {"none", Error{}, ""},
      {"coded", CodedError("network_error"), "network_error"},
      {"coded joined with a class", Join({CodedError("network_error"), ErrBootstrapOutcomeUnknown}),
       "network_error"},
      {"another module's coded error", Join({plain, Error::Coded("session_active", "ipc")}),
       "session_active"},
      {"cloud refusal keeps its code", base::Errorf("bootstrap: {}", refusalWithCode), "conflict"},
      {"a refusal's status is no code", refusalWithoutCode, "internal_error"},
      {"cancellation", base::Errorf("x: {}", base::ErrCanceled), "cancelled"},
      {"deadline", base::ErrDeadlineExceeded, "expired_token"},
      {"frozen", Join({ErrLocalRecoveryPending, config::ErrPromotionOutcomeUnknown}),
       "persistence_failed"},
      {"promotion recovery", config::ErrPromotionRecoveryPending, "persistence_failed"},
      {"relink recovery", config::ErrRelinkRecoveryPending, "persistence_failed"},
      {"refresh in flight", base::Errorf("x: {}", ErrRefreshInProgress), "refresh_in_progress"},
      {"unknown", plain, "internal_error"},
      {"sentinel without code", ErrSessionActive, "internal_error"},
  };
  for (const Case& c : cases) EXPECT_EQ(errorCode(c.err), c.want) << c.name;
}

TEST(CodedError, MessageAndCodeAreTheCode) {
  Error e = CodedError("cloud_revoke_http_403");
  EXPECT_EQ(e.Message(), "cloud_revoke_http_403");
  EXPECT_EQ(e.Code(), "cloud_revoke_http_403");
}

// A refusal's code and a transport failure become coded errors whose message is the bare code, and
// cancellation becomes cancelled. An uncoded refusal, or any other error, must come back as the
// very same error, which is checked with SameAs.
TEST(MapPairingClientError, WireCodes) {
  struct Case {
    const char* name;
    Error err;
    std::string wantCode;  // empty: returned unchanged
  } cases[] = {
      {"cancelled", base::Errorf("poll: {}", base::ErrCanceled), "cancelled"},
      {"refusal code trimmed", pairing::Error{"access_denied", 400}.ToError(), "access_denied"},
      {"network", base::Errorf("bootstrap: {}", cloud::ErrTransport), "network_error"},
      {"refusal without code", pairing::Error{"", 409}.ToError(), ""},
      {"other", Error::New("resposta de pairing sem user_code"), ""},
  };
  for (const Case& c : cases) {
    Error got = mapPairingClientError(c.err);
    if (c.wantCode.empty()) {
      EXPECT_TRUE(got.SameAs(c.err)) << c.name;
    } else {
      EXPECT_EQ(got.Code(), c.wantCode) << c.name;
      EXPECT_EQ(got.Message(), c.wantCode) << c.name;
    }
  }
  // An empty error passes through as success.
  EXPECT_OK(mapPairingClientError(Error{}));
}

}  // namespace
}  // namespace quillmere::linkmgr
