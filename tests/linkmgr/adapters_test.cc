// The revoker's request and the classes of its failures, against the HTTPS
// fake cloud agent API.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <future>

#include "cloud_env.h"
#include "support/ok.h"

namespace quillmere::linkmgr {
namespace {

using namespace std::chrono_literals;
using testenv::CloudSessionTest;
using testenv::kUninstallPath;
using testing::FakeAnswer;

// Every Revoke test shares the same ids and secret. The last field is one the request body must
// never carry.
class Revoke : public CloudSessionTest {
 protected:
  config::RevokeRequest Request(std::string reason) {
    return {"endpoint-1", "thing-1", base::Secret("uninstall-secret-1"), std::move(reason),
            "gen-never-sent"};
  }
};

// With "//" appended to the base, exactly one request still arrives at kUninstallPath.
TEST_F(Revoke, RequestFormat) {
  Wire();
  revoker->APIBase = cloud->base_url() + "//";
  ASSERT_OK(revoker->Revoke(base::Context::Background(), Request("")));
  auto reqs = cloud->RequestsTo(kUninstallPath);
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].method, "POST");
  EXPECT_EQ(reqs[0].Header("Content-Type"), "application/json");
  // An empty reason goes out as "uninstall"; the generation never leaves.
  EXPECT_EQ(reqs[0].body,
            "{\"endpoint_id\":\"endpoint-1\",\"reason\":\"uninstall\",\"thing_name\":\"thing-1\","
            "\"uninstall_token\":\"uninstall-secret-1\"}");
}

TEST_F(Revoke, AnswersAndTheirClasses) {
  // A 401 is classed by reason: to a relink it means the credential is already revoked, and to an
  // unlink the outcome is unknown, with a code. A redirect is not followed. A dropped connection
  // gives "network_error".
  struct Case {
    const char* name;
    FakeAnswer answer;
    std::string reason;
    std::vector<const base::Error*> is;  // empty with no code: success
    std::string code;
  } cases[] = {
      {"204", FakeAnswer::Json(204, ""), "unlink", {}, ""},
      {"200 with a long body", FakeAnswer::Json(200, std::string(100000, 'x')), "unlink", {}, ""},
      {"401 to a relink",
       FakeAnswer::Json(401, "{}"),
       "relink",
       {&ErrCredentialAlreadyRevoked},
       ""},
      {"401 to an unlink",
       FakeAnswer::Json(401, "{}"),
       "unlink",
       {&ErrRevokeOutcomeUnknown},
       "cloud_revoke_http_401"},
      {"403",
       FakeAnswer::Json(403, "{\"error\":\"forbidden\"}"),
       "unlink",
       {&ErrRevokeOutcomeUnknown},
       "cloud_revoke_http_403"},
      {"redirect not followed",
       FakeAnswer::Redirect(302, "https://127.0.0.1:1/x"),
       "unlink",
       {&ErrRevokeOutcomeUnknown},
       "cloud_revoke_http_302"},
      {"dropped", FakeAnswer::Drop(), "unlink", {&ErrRevokeOutcomeUnknown}, "network_error"},
  };
  Wire();
  // One revoker serves all cases; only the route changes between them.
  for (const Case& c : cases) {
    cloud->Route(kUninstallPath, c.answer);
    base::Error err = revoker->Revoke(base::Context::Background(), Request(c.reason));
    for (const base::Error* s : c.is)
      EXPECT_TRUE(base::Is(err, *s)) << c.name << ": " << err.Message();
    if (c.is.empty()) {
      EXPECT_OK(err) << c.name << ": " << err.Message();
    }
    // A failure with no expected code must map to "internal_error"; a success maps to "".
    EXPECT_EQ(errorCode(err), c.code.empty() && err ? "internal_error" : c.code) << c.name;
    // The uninstall secret never appears in any error message.
    EXPECT_EQ(err.Message().find("uninstall-secret-1"), std::string::npos) << c.name;
  }
}

TEST_F(Revoke, RefusedConnectionWasNotSent) {
  // A loopback port that nothing listens on.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  socklen_t len = sizeof addr;
  ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  int port = ntohs(addr.sin_port);
  ::close(fd);

  Wire();
  revoker->APIBase = "https://127.0.0.1:" + std::to_string(port);
  base::Error err = revoker->Revoke(base::Context::Background(), Request("unlink"));
  // A refused connection means the request was never sent, so it is NotSent and not
  // OutcomeUnknown.
  EXPECT_TRUE(base::Is(err, ErrRevokeNotSent)) << err.Message();
  EXPECT_FALSE(base::Is(err, ErrRevokeOutcomeUnknown)) << err.Message();
  EXPECT_EQ(errorCode(err), "network_error");
}

TEST_F(Revoke, CancelledBeforeSendingOrWhileWaiting) {
  Wire();
  auto [done, cancel] = base::WithCancel(base::Context::Background());
  // Cancelled before the call, so nothing may reach the cloud.
  cancel();
  base::Error err = revoker->Revoke(done, Request("unlink"));
  EXPECT_TRUE(base::Is(err, ErrRevokeNotSent)) << err.Message();
  EXPECT_TRUE(cloud->RequestsTo(kUninstallPath).empty());

  // The endpoint never answers, so only cancellation ends the call.
  cloud->Route(kUninstallPath, FakeAnswer::Hang());
  auto [ctx, stop] = base::WithCancel(base::Context::Background());
  auto pending = std::async(std::launch::async,
                            [&, c = ctx] { return revoker->Revoke(c, Request("unlink")); });
  // Cancellation waits until the request has arrived; the outcome is then unknown rather than not
  // sent.
  ASSERT_TRUE(cloud->WaitForRequests(kUninstallPath, 1, 5s));
  stop();
  ASSERT_EQ(pending.wait_for(5s), std::future_status::ready);
  base::Error late = pending.get();
  EXPECT_TRUE(base::Is(late, ErrRevokeOutcomeUnknown))
      << late.Message() << " (the request had arrived)";
}

}  // namespace
}  // namespace quillmere::linkmgr
