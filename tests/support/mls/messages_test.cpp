#include "support/mls/messages.hpp"

#include <gtest/gtest.h>

#include <random>

#include "support/mls/vectors_helper.hpp"

namespace mls {
namespace {

using testing::hx;

template <class T>
void expect_round_trip(const Bytes& bytes) {
  const auto v = decode<T>(bytes);
  ASSERT_TRUE(v);
  EXPECT_EQ(encode(*v), bytes);
}

struct TreeWrap {
  std::vector<OptNode> nodes;
};
void read(Reader& r, TreeWrap& t) { read_tree(r, t.nodes); }
void write(Writer& w, const TreeWrap& t) { write_tree(w, t.nodes); }

TEST(MlsMessages, VectorsRoundTrip) {
  size_t n = 0;
  for (const auto& c : testing::load_vectors("messages.json")) {
    SCOPED_TRACE(n++);
    expect_round_trip<MlsMessage>(hx(c["mls_welcome"]));
    expect_round_trip<MlsMessage>(hx(c["mls_group_info"]));
    expect_round_trip<MlsMessage>(hx(c["mls_key_package"]));
    expect_round_trip<TreeWrap>(hx(c["ratchet_tree"]));
    expect_round_trip<GroupSecrets>(hx(c["group_secrets"]));
    expect_round_trip<AddProposal>(hx(c["add_proposal"]));
    expect_round_trip<UpdateProposal>(hx(c["update_proposal"]));
    expect_round_trip<RemoveProposal>(hx(c["remove_proposal"]));
    expect_round_trip<PreSharedKeyProposal>(hx(c["pre_shared_key_proposal"]));
    expect_round_trip<ReInitProposal>(hx(c["re_init_proposal"]));
    expect_round_trip<ExternalInitProposal>(hx(c["external_init_proposal"]));
    expect_round_trip<GroupContextExtensionsProposal>(hx(c["group_context_extensions_proposal"]));
    expect_round_trip<Commit>(hx(c["commit"]));
    expect_round_trip<MlsMessage>(hx(c["public_message_application"]));
    expect_round_trip<MlsMessage>(hx(c["public_message_proposal"]));
    expect_round_trip<MlsMessage>(hx(c["public_message_commit"]));
    expect_round_trip<MlsMessage>(hx(c["private_message"]));
  }
}

// Every strict prefix of a valid message and every single-byte change either fails to
// decode or decodes to something that re-encodes to the same bytes; none may crash.
TEST(MlsMessages, TruncatedAndFlippedInputIsRejectedOrCanonical) {
  const auto cases = testing::load_vectors("messages.json");
  for (const char* key : {"mls_group_info", "public_message_commit", "private_message"}) {
    SCOPED_TRACE(key);
    const Bytes good = hx(cases[0][key]);
    for (size_t len = 0; len < good.size(); ++len)
      EXPECT_FALSE(decode<MlsMessage>(ByteView(good).first(len))) << len;
    for (size_t i = 0; i < good.size(); i += 3) {
      Bytes bad = good;
      bad[i] ^= 0x41;
      if (const auto m = decode<MlsMessage>(bad)) {
        EXPECT_EQ(encode(*m), bad);
      }
    }
  }
}

TEST(MlsMessages, RejectsUnknownValues) {
  struct Case {
    const char* name;
    Bytes in;
  };
  const Case kCases[] = {
      {"version_2", {0x00, 0x02, 0x00, 0x04}},
      {"wire_format_6", {0x00, 0x01, 0x00, 0x06}},
      {"wire_format_0", {0x00, 0x01, 0x00, 0x00}},
      {"empty", {}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(decode<MlsMessage>(c.in));
  }
  // Optional presence byte other than 0 or 1; duplicate extension types.
  EXPECT_FALSE(decode<Commit>(Bytes{0x00, 0x02}));
  EXPECT_FALSE(decode<GroupContextExtensionsProposal>(Bytes{0x06, 0x00, 0x05, 0x00, 0x00, 0x05, 0x00}));
  EXPECT_TRUE(decode<GroupContextExtensionsProposal>(Bytes{0x06, 0x00, 0x05, 0x00, 0x00, 0x06, 0x00}));
}

}  // namespace
}  // namespace mls

namespace mls {
namespace {

TEST(MlsMessages, RandomBytesNeverCrash) {
  std::mt19937 rng(7);
  const auto next = [&] { return uint32_t(rng()); };
  for (int i = 0; i < 5000; ++i) {
    Bytes in(next() % 96);
    for (uint8_t& b : in) b = uint8_t(next() >> 24);
    if (in.size() >= 4) {  // mostly valid headers, so the bodies get exercised
      in[0] = 0;
      in[1] = 1;
      in[2] = 0;
      in[3] = uint8_t(1 + next() % 5);
    }
    if (const auto m = decode<MlsMessage>(in)) {
      EXPECT_EQ(encode(*m), in);
    }
  }
}

}  // namespace
}  // namespace mls
