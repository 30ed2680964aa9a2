#include "qv_e2e/evidence.hpp"

#include "qv_e2e/b64.hpp"
#include "qv_e2e/sframe.hpp"

namespace qv_e2e::evidence {

namespace {

int64_t age_us(int64_t at_us, int64_t now_us) { return now_us > at_us ? now_us - at_us : 0; }

}  // namespace

void Ring::hold(uint64_t kid64, uint64_t ctr, ByteView aad, ByteView frame, const schedule::EpochKeys& keys,
                int64_t now_us) {
  const auto kid = uint32_t(kid64);
  const schedule::Kid k{kid};
  // Classes without a slot key (6, 0, 9-15) are held all the same.
  if (sframe::class_accepted(k.cls())) {
    const auto slot = uint32_t(ctr >> sframe::slot_shift(k.cls()));
    if (!slots_.contains({kid, slot})) {
      if (auto key = sframe::evidence_slot_key(keys, kid, ctr)) {
        auto& e = slots_[{kid, key->slot}];
        e.at_us = now_us;
        e.key = key->key;
      }
    }
  }
  frames_.push_back(Held{b64::enc(aad), b64::enc(frame), kid, ctr, now_us});
  while (frames_.size() > kMaxFrames) frames_.pop_front();
  expire(now_us);
}

void Ring::manifest(uint32_t leaf, ByteView signed_manifest, int64_t now_us) {
  manifests_.emplace_back(now_us, ManifestRec{b64::enc(signed_manifest), leaf});
  while (manifests_.size() > kMaxManifests) manifests_.pop_front();
}

void Ring::expire(int64_t now_us) {
  while (!frames_.empty() && age_us(frames_.front().at_us, now_us) > kFrameKeepUs) frames_.pop_front();
  while (!manifests_.empty() && age_us(manifests_.front().first, now_us) > kManifestKeepUs) manifests_.pop_front();
  std::erase_if(slots_, [&](const auto& s) { return age_us(s.second.at_us, now_us) > kSlotKeepUs; });
}

Bundle Ring::bundle(const Subject& subject) const {
  Bundle b;
  b.sid = sid_;
  b.gen = b64::enc(gen_);
  b.ticket = subject.ticket;
  b.key = b64::enc(subject.key);
  const auto ours = [&](uint32_t kid) { return schedule::Kid{kid}.leaf() == subject.leaf; };
  for (const Held& h : frames_)
    if (ours(h.kid)) b.frames.push_back({h.kid, h.ctr, h.meta, h.f});
  for (const auto& [at, m] : manifests_)
    if (m.leaf == subject.leaf) b.manifests.push_back({m.leaf, m.m});
  for (const auto& [id, e] : slots_) {
    if (!ours(id.first)) continue;
    Bundle::Slot s{id.first, id.second, {}};
    std::copy(e.key.bytes().begin(), e.key.bytes().end(), s.key.begin());
    b.slots.push_back(s);
  }
  return b;
}

}  // namespace qv_e2e::evidence
