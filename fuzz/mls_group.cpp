// A member's group processing what the delivery service hands it. The input is a
// mutation script over real messages of one small group (made once per process): a
// selector byte picks a message (a commit by the other member, an external join, an
// application message), then (offset, value) pairs overwrite its bytes. Each mutated
// message is decoded and processed on a copy of the member's group, as the room does.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "support/mls/crypto.hpp"
#include "support/mls/group.hpp"

namespace {

mls::SigningIdentity identity(const std::string& name) {
  const auto kp = mls::crypto::signature_key_generate();
  return {kp.priv, kp.pub, mls::Credential{mls::kCredentialBasic, mls::Bytes(name.begin(), name.end()), {}}};
}

mls::GroupInfo group_info_of(const mls::Group& g) {
  const auto m = mls::decode<mls::MlsMessage>(*g.group_info());
  return std::get<mls::GroupInfo>(m->body);
}

struct Fixture {
  std::optional<mls::Group> member;  // the receiver, at the epoch every message is made in
  std::vector<mls::Bytes> messages;

  Fixture() {
    auto a = mls::Group::create({}, identity("a"), mls::Bytes{'g'}, {}, {});
    auto j = mls::Group::join_external({}, identity("b"), group_info_of(*a), nullptr, {}, std::nullopt, {});
    const auto joined = mls::decode<mls::MlsMessage>(j->commit);
    (void)a->process(*joined);
    mls::Group b = std::move(j->group);

    // An external join of a third member, made against a's view.
    auto c = mls::Group::join_external({}, identity("c"), group_info_of(*a), nullptr, {}, std::nullopt,
                                       mls::Bytes{'a', 'd'});
    messages.push_back(c->commit);
    // b's commit removing nobody, with authenticated data, and b's application message.
    mls::CommitOptions options;
    options.authenticated_data = {'x'};
    messages.push_back(*b.commit(options));
    b.clear_pending_commit();
    const mls::Bytes data{'h', 'e', 'l', 'l', 'o'};
    messages.push_back(*b.seal_app(data, mls::Bytes{'a'}));
    member.emplace(std::move(*a));
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Fixture fixture;
  if (size == 0) return 0;
  mls::Bytes message = fixture.messages[data[0] % fixture.messages.size()];
  for (size_t i = 1; i + 2 < size && !message.empty(); i += 3) {
    const size_t at = (size_t(data[i]) << 8 | data[i + 1]) % message.size();
    message[at] = data[i + 2];
  }
  if (size % 7 == 0 && message.size() > 1) message.resize(message.size() - data[size - 1] % message.size());
  const auto decoded = mls::decode<mls::MlsMessage>(message);
  if (!decoded) return 0;
  mls::Group copy = *fixture.member;
  (void)copy.process(*decoded);
  return 0;
}
