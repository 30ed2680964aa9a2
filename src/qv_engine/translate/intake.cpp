// The worker's intake of what the other members send and announce: the user's identity on
// the relay (which makes the signing key), the member list, and the sealed caption
// messages; and the worker's own announcements. Runs on the translator's thread.

#include "qv_engine/translate/pipeline.hpp"

#include "base/text.hpp"
#include "qv_engine/translate/glossary.hpp"

#include <algorithm>
#include <limits>

namespace qv_engine::translate::pipeline {

namespace {

constexpr int64_t kAnnounceEveryUs = 300'000;
constexpr size_t kMaxCaptionChars = 400;
constexpr size_t kMaxOrder = 50;
constexpr uint32_t kTooOld = 64;
constexpr size_t kMaxWants = 4;

template <class... F>
struct Overload : F... {
  using F::operator()...;
};

// The glossary prepares a peer's line for machine translation.
std::string prepare_source(const std::string& lang, const std::string& src) {
  const glossary::Glossary& g = glossary::builtin();
  return lang == "en" ? g.prepare_en(src) : g.prepare_ru(src);
}

}  // namespace

// Without a key, or when sealing yields nothing, the message is dropped silently. announce passes
// recipient 0; the answers in on_appdata pass one peer's id.
void Worker::send_msg(const wire::Msg& msg, uint32_t recipient) {
  if (!key) return;
  if (std::optional<std::vector<uint8_t>> sealed = key->seal(msg, recipient)) outlet_->send(std::move(*sealed));
}

wire::Want Worker::want_msg() const {
  wire::Want w;
  // With the mode off the list stays empty, and a receiver's on_appdata then clears what it had
  // stored for this peer.
  if (options.mode != kModeOff) w.langs.push_back(options.to_lang);
  return w;
}

wire::TrServer Worker::tr_srv_msg() const {
  return wire::TrServer{server_ok && options.server && brain != nullptr};
}

void Worker::announce() {
  if (!key) return;
  const int64_t now = clock_.now_us();
  // Calls within 300 ms of the last announcement are skipped, not postponed; a clock reading below
  // the last one also counts as too soon.
  if (last_announce_us && (now < *last_announce_us || now - *last_announce_us < kAnnounceEveryUs)) return;
  last_announce_us = now;
  send_msg(key->hello(version), 0);
  send_msg(want_msg(), 0);
  send_msg(tr_srv_msg(), 0);
}

void Worker::remove_peer_lines(Peer& p) {
  // Pairs of dub_queue that named these lines find nothing when their turn comes.
  p.incoming.clear();
  p.order.clear();
}

// A new identity starts from nothing: the old key is wiped before it is replaced, and learned
// keys, peers and queued dubs go with it. The peers come back through on_roster or their own
// messages.
void Worker::on_me(const Me& m) {
  if (key) key->wipe();
  key.emplace(wire::ConnKey::create(m.peer, m.conn));
  keyring = wire::Keyring();
  peers.clear();
  dub_queue.clear();
  publish_status();
}

void Worker::on_roster(const Roster& r) {
  const uint32_t me = key ? key->me : 0;
  const std::set<uint32_t> listed(r.peers.begin(), r.peers.end());
  // Peers still listed keep their lines and settings; only those who left are erased, together
  // with their queued dubs.
  std::erase_if(peers, [&](const auto& p) { return !listed.contains(p.first); });
  std::erase_if(dub_queue, [&](const auto& d) { return !listed.contains(d.first); });
  bool added = false;
  for (uint32_t id : r.peers) {
    if (id == me || peers.contains(id)) continue;
    peers.emplace(id, Peer{});
    added = true;
  }
  if (added) announce();
  publish_status();
}

void Worker::on_appdata(const AppData& a) {
  const uint32_t me = key ? key->me : 0;
  wire::Opening opened = keyring.open(a.from, me, a.bytes);
  wire::Msg* msg = nullptr;
  if (auto* k = std::get_if<wire::Known>(&opened)) {
    msg = &k->msg;
  } else if (auto* l = std::get_if<wire::Learned>(&opened)) {
    msg = &l->msg;
    Peer& p = peers[a.from];
    p.capable = true;
    p.latest = 0;
    remove_peer_lines(p);
    if (key) {
      send_msg(key->hello(version), a.from);
      send_msg(want_msg(), a.from);
      send_msg(tr_srv_msg(), a.from);
    }
    publish_status();
  } else {
    return;  // refused: dropped without a word
  }
  std::visit(Overload{
                 [](wire::Hello&) {},
                 [&](wire::Want& w) {
                   Peer& p = peers[a.from];
                   // Each message replaces the whole list. Unknown languages are skipped without
                   // using up one of the four places.
                   p.wants.clear();
                   for (const std::string& l : w.langs) {
                     if (p.wants.size() == kMaxWants) break;
                     if (l == "en" || l == "ru") p.wants.push_back(l);
                   }
                 },
                 [&](wire::TrServer& s) {
                   peers[a.from].server = s.on;
                   publish_status();
                 },
                 [&](wire::Caption& c) { on_caption(a.from, c); },
                 [&](wire::CaptionTr& c) { on_caption_tr(a.from, c); },
             },
             *msg);
}

void Worker::on_caption(uint32_t from, wire::Caption& c) {
  if (options.mode == kModeOff || muted.contains(from) || (c.lang != "en" && c.lang != "ru")) return;
  std::string t = qv_base::first_chars(c.text, kMaxCaptionChars);
  Peer& p = peers[from];
  // The sum stops at the maximum instead of wrapping: 4294967290 + 64 would become 58 and make a
  // new caption look old.
  const uint32_t reach = c.seq > std::numeric_limits<uint32_t>::max() - kTooOld
                             ? std::numeric_limits<uint32_t>::max()
                             : c.seq + kTooOld;
  // With latest at 100, seq 36 still passes (36 + 64 = 100) and seq 35 is dropped.
  if (reach < p.latest) return;
  if (const auto it = p.incoming.find(c.seq); it != p.incoming.end()) {
    // The first final version stands. An unchanged partial is ignored too, but a final with the
    // same text goes on, since it still has to set fin.
    if (it->second.fin) return;
    if (it->second.orig == t && !c.fin) return;
  }
  p.latest = std::max(p.latest, c.seq);
  const int64_t now = clock_.now_us();
  auto [it, created] = p.incoming.try_emplace(c.seq);
  Incoming& line = it->second;
  if (created) {
    line.orig_lang = c.lang;
    line.final_at_us = now;
  }
  // Translations made so far belong to a partial text, so the final one discards them and waits
  // for its own.
  if (c.fin) {
    line.local_text.reset();
    line.local_at_us.reset();
    line.server_text.reset();
    line.via = "device";
    line.check = false;
    line.retry_pending = false;
  }
  line.orig = t;
  line.fin = c.fin;
  std::optional<std::string> src;
  if (c.fin) {
    line.final_at_us = now;
    // A caption already in the target language gets no src and so no job. Under strain only
    // partial lines go untranslated; finals still pass.
    if (c.lang != options.to_lang) src = t;
  } else if (c.lang != options.to_lang && !strained) {
    src = line.agree.push(t);
  }
  if (src) line.src = *src;
  p.order.push_back(c.seq);
  while (p.order.size() > kMaxOrder) {
    const uint32_t old = p.order.front();
    p.order.pop_front();
    if (std::find(p.order.begin(), p.order.end(), old) == p.order.end()) p.incoming.erase(old);
  }
  if (!src) return;
  const std::string pair = c.lang + "-" + options.to_lang;
  const std::string prepared = prepare_source(c.lang, *src);
  const uint32_t n = c.lang == "en" ? 6 : 1;
  const uint64_t id = register_job(Translate{*src, from, c.seq, c.fin, false});
  if (compute) {
    compute->ensure(false, pair);
    compute->mt(id, pair, prepared, n);
  }
}

void Worker::on_caption_tr(uint32_t from, const wire::CaptionTr& c) {
  if (options.mode == kModeOff || c.lang != options.to_lang || c.via != "quorvel" || muted.contains(from)) return;
  const auto p = peers.find(from);
  // find is used instead of [] so that a translation creates neither a peer nor a line: the sender
  // must have announced its server, and the caption must have come first.
  if (p == peers.end() || !p->second.server) return;
  const auto l = p->second.incoming.find(c.seq);
  if (l == p->second.incoming.end()) return;
  Incoming& line = l->second;
  std::optional<std::string> cleaned = server::accept(line.orig, c.lang, c.text);
  // A rejected translation leaves the line as it was.
  if (!cleaned) return;
  // The numbers are compared before cleaned is moved into the line, and show_line and admit_dub
  // run once all three fields are set.
  line.check = !numbers_agree(line.orig, *cleaned);
  line.server_text = std::move(*cleaned);
  line.via = "quorvel";
  show_line(from, c.seq);
  admit_dub(from, c.seq);
}

}  // namespace qv_engine::translate::pipeline
