// The service's translation against the local service: tickets cached, "fallback", and the
// back-off after a refused ticket.

#include "app/translate/translate_brain.hpp"

#include "base/clock.hpp"
#include "qv_engine/signin/api.hpp"
#include "testkit/service.hpp"

#include <gtest/gtest.h>

namespace qv_app::translate {
namespace {

const std::string kTok = "dev-token";
const std::string kSid = "tksession-000000000001";

// A brain built in a test reads token_ through a lambda at call time, and its ticket ages by
// clock_, so a test can sign out or pass hours without waiting.
class Brain : public ::testing::Test {
 protected:
  void SetUp() override {
    svc_.route_here();
    svc_.add_token(kTok);
    svc_.set_me(R"({"uid":7,"handle":"ada"})");
    svc_.add_session(R"({"sid":")" + kSid + R"(","title":"T","role":"owner"})");
    api_ = qv_engine::signin::Api::with_base(testkit::Service::base_url()).value();
  }
  // Compares the whole path, so a ticket request, whose path ends in /translate/ticket, is not
  // counted with the translations themselves.
  size_t calls(const std::string& path) const {
    size_t n = 0;
    for (const auto& r : svc_.requests()) n += r.path == path;
    return n;
  }
  qv_engine::translate::server::Request request() const { return {"en", {"ru"}, "hello", {"before"}}; }
  testkit::Service svc_;
  std::shared_ptr<const qv_engine::signin::Api> api_;
  qv_base::FakeClock clock_;
  std::optional<std::string> token_ = kTok;
};

TEST_F(Brain, CachesTheTicketAndTranslates) {
  SiteBrain b(
      kSid, api_, [this] { return token_; }, clock_);
  const auto first = b.translate(request());
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(*first, (qv_engine::translate::server::Pairs{{"ru", "[ru] hello"}}));
  EXPECT_TRUE(b.translate(request()).has_value());
  EXPECT_EQ(svc_.tr_tickets().size(), 1u);
  // The service's own expiry (5 min) is not used: the ticket is kept for 5 h 55 min.
  clock_.advance_us(kTicketLifeUs - 1);
  // One microsecond short of kTicketLifeUs the cached ticket still serves. The next microsecond
  // makes its age equal to the limit, and a second ticket is fetched, so the limit itself already
  // counts as expired.
  EXPECT_TRUE(b.translate(request()).has_value());
  EXPECT_EQ(svc_.tr_tickets().size(), 1u);
  clock_.advance_us(1);
  EXPECT_TRUE(b.translate(request()).has_value());
  EXPECT_EQ(svc_.tr_tickets().size(), 2u);

  // A fallback answer yields no translation, yet the ticket count stays at 2: it does not make the
  // brain fetch a new ticket.
  svc_.set_translate_fallback(true);
  EXPECT_FALSE(b.translate(request()).has_value());
  EXPECT_EQ(svc_.tr_tickets().size(), 2u);
}

TEST_F(Brain, RefusedTicketBacksOffThirtySeconds) {
  SiteBrain b(
      kSid, api_, [this] { return token_; }, clock_);
  ASSERT_TRUE(b.translate(request()).has_value());
  svc_.push("POST", "/session/api/translate", testkit::Reply{401, R"({"error":"bad_ticket"})"});
  EXPECT_FALSE(b.translate(request()).has_value());
  // Counted after the refused request, so an equal count later proves that the failed call in
  // between came from the back-off and not from the service.
  const size_t sent = calls("/session/api/translate");
  clock_.advance_us(kBackoffUs - 1);
  EXPECT_FALSE(b.translate(request()).has_value());
  EXPECT_EQ(calls("/session/api/translate"), sent);  // nothing asked during the back-off
  // At exactly kBackoffUs the brain asks again. The second ticket shows that the refused one was
  // dropped and not tried once more.
  clock_.advance_us(1);
  EXPECT_TRUE(b.translate(request()).has_value());
  EXPECT_EQ(svc_.tr_tickets().size(), 2u);  // a new ticket
}

TEST_F(Brain, NoTokenOrOtherFailuresAnswerNothing) {
  token_.reset();
  SiteBrain signed_out(
      kSid, api_, [this] { return token_; }, clock_);
  EXPECT_FALSE(signed_out.translate(request()).has_value());
  EXPECT_TRUE(svc_.tr_tickets().empty());

  token_ = kTok;
  SiteBrain b(
      kSid, api_, [this] { return token_; }, clock_);
  // The queued reply answers one request, so the next call reaches the normal service. It succeeds
  // with no clock advance: a failed ticket request starts no back-off.
  svc_.push("POST", "/session/api/sessions/" + kSid + "/translate/ticket", testkit::Reply{500, "{}"});
  EXPECT_FALSE(b.translate(request()).has_value());  // nothing cached
  ASSERT_TRUE(b.translate(request()).has_value());
  svc_.push("POST", "/session/api/translate", testkit::Reply{500, "{}"});
  EXPECT_FALSE(b.translate(request()).has_value());
  EXPECT_TRUE(b.translate(request()).has_value());  // no back-off, same ticket
  EXPECT_EQ(svc_.tr_tickets().size(), 1u);
}

}  // namespace
}  // namespace qv_app::translate
