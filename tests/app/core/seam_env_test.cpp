// The test seams' environment: the local service's site keys are taken whole or not at all,
// and a bad entry leaves every seam as it was.
#include <gtest/gtest.h>

#include <array>
#include <optional>
#include <string>
#include <vector>

#include "app/core/seam_env.hpp"
#include "base/seams.hpp"
#include "qv_e2e/b64.hpp"
#include "qv_e2e/ed25519.hpp"
#include "qv_update/signer.hpp"

namespace qv_app {
namespace {

std::array<uint8_t, 32> key_of(uint8_t first) {
  std::array<uint8_t, 32> seed;
  for (size_t i = 0; i < seed.size(); ++i) seed[i] = uint8_t(first + i);
  return qv_e2e::ed25519::public_from_seed(seed);
}

class SeamEnv : public ::testing::Test {
 protected:
  void TearDown() override {
    ASSERT_TRUE(core::apply_seam_settings("", "", "", nullptr));
    qv_base::seams::reset();
  }
};

TEST_F(SeamEnv, SiteKeysAreTakenWholeOrNotAtAll) {
  const std::string a = qv_e2e::b64::enc(key_of(1)), b = qv_e2e::b64::enc(key_of(2));
  struct Case {
    const char* name;
    std::string text;
    bool ok;
    std::vector<std::array<uint8_t, 32>> keys;  // in force afterwards; empty: none
  };
  const Case kCases[] = {
      {"one", a, true, {key_of(1)}},
      {"two_with_blanks", " " + a + " , " + b + " ", true, {key_of(1), key_of(2)}},
      {"empty_entries_skipped", a + ",," + b + ",", true, {key_of(1), key_of(2)}},
      {"padded", a + "=", false, {}},
      {"short", a.substr(0, 42), false, {}},
      {"one_bad_of_two", a + ",nonsense", false, {}},
      {"standard_alphabet", std::string(42, '/') + "A", false, {}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(core::apply_seam_settings("", "", "", nullptr));
    std::string why;
    EXPECT_EQ(core::apply_seam_settings("", "", c.text, &why), c.ok);
    const auto got = core::seam_site_keys();
    if (c.keys.empty()) {
      EXPECT_FALSE(got);
      EXPECT_NE(why.find("QV_SEAM_SITE_KEYS"), std::string::npos) << why;
    } else {
      ASSERT_TRUE(got);
      EXPECT_EQ(*got, c.keys);
    }
  }
}

TEST_F(SeamEnv, ABadSiteKeyLeavesTheRoutesAndKeysAsTheyWere) {
  const std::string good = qv_e2e::b64::enc(key_of(1));
  ASSERT_TRUE(core::apply_seam_settings("", "", good, nullptr));
  std::string why;
  EXPECT_FALSE(core::apply_seam_settings("example.org=127.0.0.1:4443", "", "bad", &why));
  EXPECT_FALSE(qv_base::seams::route_for("example.org", 443));
  ASSERT_TRUE(core::seam_site_keys());
  EXPECT_EQ(core::seam_site_keys()->size(), 1u);

  // A bad route keeps the keys from being applied too.
  EXPECT_FALSE(core::apply_seam_settings("example.org=10.0.0.1:4443", "", qv_e2e::b64::enc(key_of(2)), &why));
  const std::vector<std::array<uint8_t, 32>> first = {key_of(1)};
  EXPECT_EQ(*core::seam_site_keys(), first);

  // An empty list takes the seam's keys away: the build's setting serves again.
  EXPECT_TRUE(core::apply_seam_settings("", "", "", &why));
  EXPECT_FALSE(core::seam_site_keys());
}

// The local service's pack key stands in for the build's only as a security key; any
// other text refuses the whole environment and leaves the key in force as it was.
TEST_F(SeamEnv, ThePackKeyIsASecurityKeyOrNothingIsApplied) {
  const auto sk = qv_update::testing::TestKey::make(true, "ssh:quorvel");
  const auto plain = qv_update::testing::TestKey::make(false);
  std::string why;
  ASSERT_TRUE(core::apply_seam_settings("", "", "", &why, sk.openssh()));
  ASSERT_TRUE(core::seam_pack_key());
  EXPECT_EQ(core::seam_pack_key()->key_type, "sk-ssh-ed25519@openssh.com");
  for (const std::string& bad : {plain.openssh(), std::string("sk-ssh-ed25519@openssh.com AAAA")}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(core::apply_seam_settings("example.org=127.0.0.1:4443", "", "", &why, bad));
    EXPECT_NE(why.find("QV_SEAM_PACK_KEY"), std::string::npos) << why;
    EXPECT_FALSE(qv_base::seams::route_for("example.org", 443));
    ASSERT_TRUE(core::seam_pack_key());
  }
  EXPECT_TRUE(core::apply_seam_settings("", "", "", &why));
  EXPECT_FALSE(core::seam_pack_key());
}

}  // namespace
}  // namespace qv_app
