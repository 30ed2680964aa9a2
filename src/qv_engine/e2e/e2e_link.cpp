/*
 * Carries one session's voice, app data and DAW audio either in the clear or end-to-end encrypted.
 * A welcome from the relay settles the mode and, when encryption is on, sets up the room that
 * seals and opens frames. Incoming messages pass through that room, and apply_outs turns what it
 * returns into messages to send, messages to deliver, removal reports or notices. Each tick hands
 * the room the texts fetched by a background thread and sends plug-ins their keys and verdicts.
 * One mutex guards the state and another the exchange with that thread; apply_outs and open_frame
 * lock the state themselves, so callers must not hold it.
 */
#include "qv_engine/e2e/e2e_link.hpp"

#include <openssl/crypto.h>
#include <openssl/sha.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

#include "base/b64.hpp"
#include "base/text.hpp"
#include "base/thread.hpp"
#include "qv_e2e/b64.hpp"
#include "qv_e2e/ds.hpp"
#include "qv_e2e/group.hpp"
#include "qv_engine/e2e/e2e_watch_read.hpp"
#include "qv_engine/proto/proto.hpp"
#include "support/json/lenient.hpp"
#include "support/json/write.hpp"

namespace qv_engine::e2e_link {

namespace room = qv_e2e::room;
namespace signed_ = qv_e2e::signed_;
using Json = nlohmann::json;

namespace {

// The largest delivery-service message, in its relay message, within the relay link's
// 256 KiB message limit.
static_assert(proto::kHeaderBytes + qv_e2e::ds::kHeaderBytes + qv_e2e::ds::kMaxPayloadBytes <= 256 * 1024);

constexpr uint8_t kVoice = uint8_t(proto::Kind::kVoice);
constexpr uint8_t kAppData = uint8_t(proto::Kind::kAppData);
constexpr uint8_t kDs = uint8_t(proto::Kind::kE2eControl);
constexpr uint8_t kSealed = proto::kFlagSealed;
constexpr uint8_t kVoiceClass = 2;
constexpr uint8_t kDawClass = 1;
// When this many released DAW frames are waiting for daw_filter, the oldest is dropped to make
// room for the next.
constexpr size_t kMaxDawHeld = 64;
// The poll thread wakes at this pace, and the two intervals below decide which wake-ups ask the
// service. In microseconds these are half a second, 30 seconds and 10 minutes.
constexpr int64_t kPollSleepUs = 500'000;
constexpr int64_t kStatementEveryUs = 30'000'000;
constexpr int64_t kTicketEveryUs = 600'000'000;

// A text on its way from the poll thread to the room. The kind tells tick whether to hand it to
// on_statement or on_ticket.
struct Fetched {
  enum class Kind : uint8_t { Statement, Ticket } kind;
  std::string text;
};

}  // namespace

std::string_view refusal_text(Refusal r) {
  switch (r) {
    case Refusal::NoSiteKeys:
      return "This session is end-to-end encrypted, and this version of the app can't join encrypted sessions "
             "yet. Update the app to join.";
    case Refusal::Ticket:
      return "The encryption pass for this session didn't check out, so nothing is sent or played. Try again in "
             "a minute; if it keeps happening, the connection may be tampered with.";
    case Refusal::Relay:
      return "This session is end-to-end encrypted, but its relay server doesn't support encryption yet. Nothing "
             "is sent unencrypted; Quorvel has been told.";
  }
  // Reached only by a value outside the enum; the switch has no default, so a compiler can warn
  // when a new reason has no text.
  return {};
}

// Removal reports go to the poll thread and fetched texts come back; neither side waits
// on the other. `gone` wakes the poll thread when the link is dropped.
struct E2eLink::Channels {
  std::mutex mutex;
  std::condition_variable cv;
  // Set by the link's destructor or by a stop request, and not cleared again. Once it is set the
  // poll thread returns and late texts are thrown away.
  bool gone = false;
  std::deque<std::pair<uint64_t, uint64_t>> removals;  // (uid, epoch)
  std::deque<Fetched> fetched;
};

// One registered plug-in.
struct E2eLink::Watcher {
  e2e_watch::LineSender queue;
  std::vector<std::pair<uint64_t, uint16_t>> streams;  // (epoch, inst), newest last, at most 2
  // Time of the last verdict line, which spaces these lines at least kVerdictEveryUs apart.
  int64_t last_verdicts_us = 0;
  uint64_t id = 0;
  // SHA-256 of the last keys line that was queued, so that an unchanged line is not sent again on
  // every tick. Comparing digests avoids keeping the line, which holds secrets.
  std::array<uint8_t, 32> keys_digest{};
  std::set<uint32_t> kids;  // DAW streams it reported opening, at most kMaxWatchedKids
  bool send = false;
};

// Every field here is read and written under the mutex. Where the channels' mutex is needed as
// well, this one is taken first.
struct E2eLink::State {
  std::mutex mutex;
  std::vector<Watcher> watchers;
  uint64_t next_watcher_id = 1;
  std::optional<uint64_t> daw_sender;  // whose DAW audio arrives; none until the DAW link names one
  // Present only while the mode is On; a refusal or a switch to Off resets it.
  std::optional<room::Room> room;
  std::map<uint32_t, int64_t> peers;  // relay peer id -> uid
  Mode mode;
  std::string notice;
  std::string plugin_note;
  uint64_t daw_ok = 0;
  uint64_t daw_dropped = 0;
  // Filled by apply_outs and emptied by the next daw_filter call, which puts these frames ahead of
  // the message it was given.
  std::deque<std::pair<Bytes, Bytes>> daw_held;  // (aad, frame) of released DAW frames
  Bytes plain;                                   // scratch of open
};

// Builds the authenticated data that goes with a voice frame. Bytes 4 to 7 are zeroed, so sealing
// and opening agree even when those bytes differ between the two ends. A header shorter than 20
// bytes leaves the tail at zero.
std::array<uint8_t, 20> aad(ByteView header) {
  std::array<uint8_t, 20> out{};
  std::copy_n(header.begin(), std::min<size_t>(header.size(), out.size()), out.begin());
  for (size_t i = 4; i < 8; ++i) out[i] = 0;
  return out;
}

E2eLink::E2eLink(LinkConfig config, signed_::SiteKeys site_keys)
    : config_(std::move(config)),
      site_keys_(std::move(site_keys)),
      uid_(config_.uid),
      channels_(std::make_shared<Channels>()),
      state_(std::make_unique<State>()) {}

E2eLink::~E2eLink() {
  {
    // The flag is set under the lock so the poll thread cannot miss it between testing its
    // condition and going to sleep.
    std::lock_guard lock(channels_->mutex);
    channels_->gone = true;
  }
  channels_->cv.notify_all();
}

std::unique_ptr<E2eLink::Poller> E2eLink::make_poller(const std::shared_ptr<E2eLink>& link) {
  auto p = std::make_unique<Poller>();
  p->api = link->config_.api;
  p->channels = link->channels_;
  const int64_t now = link->now_us();
  // Backdating by a full interval makes the statement due at once, while the ticket timer starts
  // now, so the first ticket is fetched ten minutes later.
  p->statement_timer_us = now - kStatementEveryUs;  // the first wake-up fetches a statement
  p->ticket_timer_us = now;
  return p;
}

std::shared_ptr<E2eLink> E2eLink::with_keys(LinkConfig config, signed_::SiteKeys site_keys) {
  std::shared_ptr<E2eLink> link(new E2eLink(std::move(config), std::move(site_keys)));
  if (link->config_.poll_thread && link->config_.api) {
    // The thread holds the link weakly, so polling does not keep the link alive. The channels and
    // the clock are held strongly, because the thread may still use them after the link has gone.
    auto body = [weak = std::weak_ptr<E2eLink>(link), poller = std::shared_ptr<Poller>(make_poller(link)),
                 clock = link->config_.clock](std::stop_token stop) {
      const std::shared_ptr<Channels> channels = poller->channels;
      // The owner's stop wakes the wait as the link's end does.
      const std::stop_callback wake(stop, [&channels] {
        {
          std::lock_guard lock(channels->mutex);
          channels->gone = true;
        }
        channels->cv.notify_all();
      });
      for (;;) {
        {
          std::unique_lock lock(channels->mutex);
          // New removal reports do not notify this wait, so they go out at the next wake-up, up to
          // half a second later.
          channels->cv.wait_for(lock, std::chrono::microseconds(kPollSleepUs), [&] { return channels->gone; });
          if (channels->gone) return;
        }
        if (!poll_once(weak, *poller, clock->now_us())) return;
      }
    };
    const bool started = link->config_.launch
                             ? link->config_.launch("qv-e2e-poll", std::move(body))
                             : link->own_threads_.launch_stoppable("qv-e2e-poll", std::move(body));
    (void)started;  // without its thread the link works all the same; it just never polls
  }
  return link;
}

// Does one round of polling and returns false once the link has gone. The link is held only while
// the reports are taken and the need to poll is worked out; the service calls run without it and
// without a lock, so a slow reply blocks no audio.
bool E2eLink::poll_once(const std::weak_ptr<E2eLink>& weak, Poller& p, int64_t now_us) {
  std::shared_ptr<E2eLink> link = weak.lock();
  if (!link) return false;
  std::deque<std::pair<uint64_t, uint64_t>> removals;
  {
    std::lock_guard lock(p.channels->mutex);
    // Swapping takes the whole queue in one short step, so the lock is free again before the
    // reports are sent.
    removals.swap(p.channels->removals);
  }
  const bool statement_due = now_us - p.statement_timer_us >= kStatementEveryUs;
  const bool ticket_due = now_us - p.ticket_timer_us >= kTicketEveryUs;
  const bool wanted = (statement_due || ticket_due) && link->poll_wanted();
  link.reset();  // the link may go while the service is asked
  if (!p.api) return true;
  for (const auto& [uid, epoch] : removals) p.api->removed(uid, epoch);
  const auto put = [&](Fetched::Kind kind, std::string text) {
    std::lock_guard lock(p.channels->mutex);
    // After the link has ended nobody would collect the text, so it is dropped rather than queued.
    if (!p.channels->gone) p.channels->fetched.push_back(Fetched{kind, std::move(text)});
  };
  if (statement_due) {
    // The timer moves on even when polling is not wanted or the service returns nothing, so a
    // failed fetch is tried again a full interval later and not on every wake-up.
    p.statement_timer_us = now_us;
    if (wanted)
      if (auto text = p.api->state()) put(Fetched::Kind::Statement, std::move(*text));
  }
  if (ticket_due) {
    p.ticket_timer_us = now_us;
    if (wanted)
      if (auto text = p.api->ticket()) put(Fetched::Kind::Ticket, std::move(*text));
  }
  return true;
}

// Any one sign of encryption is enough: the grant's flag, a mode of On or Refused, or a pin for
// this session. The grant is asked for before the state is locked, so that call does not hold up
// traffic.
bool E2eLink::poll_wanted() {
  if (config_.api) {
    if (auto g = config_.api->grant(); g && g->e2e) return true;
  }
  {
    std::lock_guard lock(state_->mutex);
    if (state_->mode.kind != Mode::Kind::Unset && state_->mode.kind != Mode::Kind::Off) return true;
  }
  return config_.pins && config_.pins->pinned(config_.sid);
}

// Unset does not count as plain. Before the first welcome the protect methods therefore find no
// room and return nothing instead of letting data out in the clear.
bool E2eLink::is_plain() {
  std::lock_guard lock(state_->mutex);
  return state_->mode.kind == Mode::Kind::Off;
}

Mode E2eLink::mode() {
  std::lock_guard lock(state_->mutex);
  return state_->mode;
}

uint64_t E2eLink::uid() const { return uid_.load(); }

// Builds an outgoing message around a payload. A clock reading below zero is raised to 0, since
// the cast to unsigned would otherwise turn it into a huge time.
Bytes E2eLink::frame(uint8_t kind, uint8_t flags, ByteView payload) const {
  Bytes out;
  out.reserve(proto::kHeaderBytes + payload.size());
  proto::Header{
      .send_us = uint64_t(std::max<int64_t>(now_us(), 0)), .peer = 0, .seq = 0, .kind = kind, .flags = flags}
      .write(out);
  qv_base::put_bytes(out, payload);
  return out;
}

// ---- the welcome ----

bool E2eLink::accept_ticket(const std::optional<E2eGrant>& grant, std::optional<signed_::Ticket>& ticket) {
  // The ticket must carry a valid signature, name this session, and be bound to this device's key
  // and id, and its uid must match the link's. The first check that fails ends the test.
  if (!grant || !grant->ticket) return false;
  auto t = signed_::Ticket::verify(site_keys_, *grant->ticket);
  if (!t) return false;
  // Filled as soon as the signature holds, even if a later check fails. A caller must go by the
  // return value and not by whether the ticket is present.
  ticket = *t;
  if (t->sid != config_.sid) return false;
  const auto key = qv_e2e::group::DeviceKey::from_seed(config_.device_seed);
  if (!t->binds_key(key.public_key())) return false;
  const auto did = qv_e2e::b64::dec_array<16>(t->did);
  if (!did || *did != config_.device_id) return false;
  uint64_t unset = 0;
  // The first accepted ticket sets the uid if it is still 0; later ones must match. With uid 0 a
  // ticket for 7 stores 7 and passes, and a following ticket for 9 leaves 7 in place and fails.
  uid_.compare_exchange_strong(unset, t->uid);
  return uid_.load() == t->uid;
}

// Settles the mode from the grant, the pins and the welcome, replaces the peer list, and brings
// the room up to date. Returns the messages to send to the relay, or none unless the mode ends up
// On.
std::vector<Bytes> E2eLink::on_welcome(const Json& welcome, const std::vector<Peer>& peers) {
  // A welcome that is not an object counts as one without "e2e", since find is meant for objects.
  const auto e2e_it = welcome.is_object() ? welcome.find("e2e") : welcome.end();
  const bool e2e_on = e2e_it != welcome.end() && e2e_it->is_object();
  const std::optional<E2eGrant> grant = config_.api ? config_.api->grant() : std::nullopt;

  std::optional<signed_::Ticket> ticket;
  const bool ticket_ok = accept_ticket(grant, ticket);
  const bool statement_ok =
      grant && grant->statement && signed_::Statement::verify(site_keys_, *grant->statement).has_value();
  const bool pinned = config_.pins && config_.pins->pinned(config_.sid);

  // The mode that applies if encryption is wanted. The order decides which reason the user sees:
  // without site keys no ticket can be verified, so that case comes first, and the relay is blamed
  // only when keys and ticket are in order.
  Mode base;
  if (site_keys_.empty()) base = {Mode::Kind::Refused, Refusal::NoSiteKeys};
  else if (!ticket_ok) base = {Mode::Kind::Refused, Refusal::Ticket};
  else if (e2e_on) base = {Mode::Kind::On};
  else base = {Mode::Kind::Refused, Refusal::Relay};
  // A verified statement, the grant's flag or an earlier pin is enough by itself. If none of them
  // holds, the mode is Off whatever base says.
  const bool wanted = statement_ok || (grant && grant->e2e) || pinned;
  const Mode next = wanted ? base : Mode{Mode::Kind::Off};

  const int64_t now = now_us();
  room::Outs outs;
  {
    std::lock_guard lock(state_->mutex);
    State& s = *state_;
    s.peers.clear();
    for (const auto& [peer, uid] : peers) s.peers[peer] = uid;
    if (next.kind != Mode::Kind::On && s.mode.kind == Mode::Kind::On) {
      // A welcome never switches an encrypted session back to the clear.
      s.mode = {Mode::Kind::Refused, Refusal::Relay};
      // Dropping the room makes the seal and open paths return nothing from here on.
      s.room.reset();
      return {};
    }
    s.mode = next;
    if (next.kind != Mode::Kind::On) {
      s.room.reset();
      return {};
    }
    // The pin makes later welcomes and polls treat this session as encrypted even if the grant no
    // longer says so. The time is stored in whole seconds, and not below 0.
    if (config_.pins) {
      const int64_t wall_s = config_.clock->wall_ms() / 1000;
      config_.pins->pin(config_.sid, uint64_t(std::max<int64_t>(wall_s, 0)));
    }
    // A room that already exists is kept across welcomes, so a reconnect resumes the group instead
    // of starting a new one.
    if (!s.room) {
      if (!grant || !grant->ticket) return {};
      room::Config rc{.sid = config_.sid,
                      .site_keys = site_keys_,
                      .app_version = config_.app_version,
                      .device_id = config_.device_id,
                      .uid = uid_.load(),
                      .room_cap = config_.room_cap,
                      .door = config_.door || (ticket && ticket->door)};
      auto r = room::Room::make(std::move(rc), qv_e2e::group::DeviceKey::from_seed(config_.device_seed),
                                *grant->ticket);
      if (!r) {
        // The room could not be built from this ticket, so the user gets the same refusal as for a
        // ticket that failed its checks.
        s.mode = {Mode::Kind::Refused, Refusal::Ticket};
        return {};
      }
      s.room.emplace(std::move(*r));
      if (!config_.support_dir.empty()) s.room->set_breadcrumb(config_.support_dir / "e2e-breadcrumb.json");
    }
    std::vector<uint64_t> uids;
    // A uid of zero or less becomes 0, because a plain cast would turn -1 into the largest 64-bit
    // number. on_peers does the same.
    for (const auto& [peer, uid] : peers) uids.push_back(uid > 0 ? uint64_t(uid) : 0);
    if (grant && grant->statement) {
      for (auto& o : s.room->on_statement(*grant->statement, now)) outs.push_back(std::move(o));
    }
    s.room->set_present(uids, now);
    std::optional<uint64_t> epoch;
    bool vote = false;
    // Reached only with the room on, so "e2e" is an object here.
    const Json& e2e = *e2e_it;
    // A missing, negative or non-integer epoch is passed on as none, and a vote that is not a
    // boolean as false, so an odd welcome does not throw here.
    if (const auto it = e2e.find("epoch"); it != e2e.end() && it->is_number_unsigned())
      epoch = it->get<uint64_t>();
    if (const auto it = e2e.find("vote"); it != e2e.end() && it->is_boolean()) vote = it->get<bool>();
    for (auto& o : s.room->resume(epoch, vote, now)) outs.push_back(std::move(o));
  }
  // Called after the block above has released the state mutex, which apply_outs may take itself;
  // std::mutex cannot be locked twice by one thread.
  return apply_outs(std::move(outs), nullptr, 0);
}

// The list replaces the old one entirely, so a peer that is not in it can no longer be matched to
// a uid.
void E2eLink::on_peers(const std::vector<Peer>& peers) {
  std::lock_guard lock(state_->mutex);
  state_->peers.clear();
  std::vector<uint64_t> uids;
  for (const auto& [peer, uid] : peers) {
    state_->peers[peer] = uid;
    uids.push_back(uid > 0 ? uint64_t(uid) : 0);
  }
  if (state_->room) state_->room->set_present(uids, now_us());
}

// ---- traffic ----

std::optional<Bytes> E2eLink::open_frame(ByteView header, ByteView payload, std::optional<uint64_t> sender) {
  // Opens one sealed voice frame and returns it as an ordinary message: the same header without
  // the sealed flag, followed by the clear payload. Returns nothing if the header does not parse,
  // there is no room, or the room cannot open the frame.
  auto h = proto::Header::parse(header);
  if (!h) return std::nullopt;
  const int64_t now = now_us();
  std::lock_guard lock(state_->mutex);
  State& s = *state_;
  if (!s.room) return std::nullopt;
  uint32_t peer = h->peer;
  // The lookup runs in either direction. A live frame goes from peer id to uid, a released one
  // from uid to peer id. A live peer that is not listed leaves the sender empty, and a released
  // sender who has left keeps the peer id in the header.
  if (sender) {
    // A frame released from the hold carries its sender; give it that member's peer id.
    for (const auto& [p, uid] : s.peers)
      if (uid > 0 && uint64_t(uid) == *sender) {
        peer = p;
        break;
      }
  } else if (auto it = s.peers.find(h->peer); it != s.peers.end()) {
    sender = uint64_t(std::max<int64_t>(it->second, 0));
  }
  // Taken from the header as received, with the sealed flag still set, because protect_voice also
  // sets the flag before it computes this data. Using out_header would make authentication fail.
  const auto a = aad(header);
  auto plain = s.room->open(kVoiceClass, sender, a, payload, now, s.plain);
  if (!plain) return std::nullopt;
  proto::Header out_header = *h;
  out_header.peer = peer;
  out_header.flags = uint8_t(h->flags & ~kSealed);
  Bytes out;
  out.reserve(proto::kHeaderBytes + plain->size());
  out_header.write(out);
  qv_base::put_bytes(out, *plain);
  return out;
}

// Sorts the room's outputs by type. The state mutex must be free on entry, since the DAW, notice
// and voice branches lock it. With deliver null, app data is dropped.
std::vector<Bytes> E2eLink::apply_outs(room::Outs outs, std::vector<Bytes>* deliver, uint32_t peer) {
  std::vector<Bytes> send;
  std::vector<room::out::Frame> kept;
  for (auto& o : outs) {
    if (auto* d = std::get_if<room::out::Ds>(&o)) {
      send.push_back(frame(kDs, 0, d->bytes));
    } else if (auto* p = std::get_if<room::out::Peers>(&o)) {
      send.push_back(frame(kAppData, kSealed, p->bytes));
    } else if (auto* r = std::get_if<room::out::Removed>(&o)) {
      {
        // The report is only queued here; the poll thread passes it to the service, so audio does
        // not wait for the network.
        std::lock_guard lock(channels_->mutex);
        channels_->removals.emplace_back(r->uid, r->epoch);
      }
    } else if (auto* f = std::get_if<room::out::Frame>(&o)) {
      // DAW audio leaves through daw_filter and not through the relay's delivery list, so these
      // frames wait in the state until the next DAW message arrives.
      if (f->cls == kDawClass) {
        std::lock_guard lock(state_->mutex);
        if (state_->daw_held.size() >= kMaxDawHeld) state_->daw_held.pop_front();
        state_->daw_held.emplace_back(std::move(f->aad), std::move(f->frame));
      } else {
        kept.push_back(std::move(*f));
      }
    } else if (auto* a = std::get_if<room::out::App>(&o)) {
      if (deliver) {
        Bytes m;
        m.reserve(proto::kHeaderBytes + a->data.size());
        proto::Header{.send_us = uint64_t(std::max<int64_t>(now_us(), 0)),
                      .peer = peer,
                      .seq = 0,
                      .kind = kAppData,
                      .flags = 0}
            .write(m);
        qv_base::put_bytes(m, a->data);
        deliver->push_back(std::move(m));
      }
    } else if (auto* n = std::get_if<room::out::Notice>(&o)) {
      std::lock_guard lock(state_->mutex);
      state_->notice = std::string(room::notice_text(n->code));
    }
  }
  for (auto& f : kept) {
    // The stored authenticated data stands in for the header here, so an entry too short to be one
    // is skipped.
    if (f.aad.size() < proto::kHeaderBytes) continue;
    auto opened = open_frame(f.aad, f.frame, f.uid);
    if (opened && deliver) deliver->push_back(std::move(*opened));
  }
  return send;
}

// Handles one message from the relay. A plain session passes it on unchanged. An encrypted one
// lets through voice and app data that carry the sealed flag, and control messages; other kinds
// give an empty result, as do messages in the Unset and Refused modes.
FrameLists E2eLink::on_frame(ByteView message) {
  FrameLists out;
  const auto h = proto::Header::parse(message);
  if (!h) return out;
  if (is_plain()) {
    out.deliver.emplace_back(message.begin(), message.end());
    return out;
  }
  if (mode().kind != Mode::Kind::On) return out;
  const ByteView payload = message.subspan(proto::kHeaderBytes);
  const int64_t now = now_us();
  if (h->kind == kVoice) {
    // Voice without the sealed flag is dropped, so clear audio cannot be mixed into an encrypted
    // session.
    if (!(h->flags & kSealed)) return out;
    if (auto opened = open_frame(message.first(proto::kHeaderBytes), payload, std::nullopt))
      out.deliver.push_back(std::move(*opened));
    return out;
  }
  if (h->kind != kDs && !(h->kind == kAppData && (h->flags & kSealed))) return out;
  room::Outs outs;
  {
    std::lock_guard lock(state_->mutex);
    // The mode was read under an earlier lock and may have changed since, so the room is tested
    // again here.
    if (!state_->room) return out;
    outs = h->kind == kDs ? state_->room->on_ds(payload, now) : state_->room->on_app(payload, now);
  }
  // The relay's peer id is passed along so that decrypted app data is delivered under the peer it
  // came from.
  out.send = apply_outs(std::move(outs), &out.deliver, h->peer);
  return out;
}

std::vector<Bytes> E2eLink::tick() {
  const int64_t now = now_us();
  room::Outs outs;
  {
    std::lock_guard lock(state_->mutex);
    std::deque<Fetched> fetched;
    {
      // Both mutexes are held here, state first. Code that needs both must keep this order, or two
      // threads could wait for each other forever.
      std::lock_guard clock(channels_->mutex);
      fetched.swap(channels_->fetched);
    }
    // The fetched texts have been taken off the queue by now, so any that arrive while there is no
    // room are dropped.
    if (!state_->room) return {};
    room::Room& r = *state_->room;
    for (const auto& f : fetched) {
      auto o = f.kind == Fetched::Kind::Statement ? r.on_statement(f.text, now) : r.on_ticket(f.text, now);
      for (auto& x : o) outs.push_back(std::move(x));
    }
    for (auto& x : r.tick(now)) outs.push_back(std::move(x));
    // Watchers whose endpoint has gone are let go (their queues close with them).
    auto& ws = state_->watchers;
    // The test also does the work: watch_tick queues the keys and verdict lines for each watcher,
    // and returns false when a queue no longer accepts them.
    ws.erase(std::remove_if(ws.begin(), ws.end(), [&](Watcher& w) { return !watch_tick(r, now, w); }), ws.end());
  }
  return apply_outs(std::move(outs), nullptr, 0);
}

// Takes a complete message with its header and returns the sealed one. If there is no room or
// sealing fails it returns nothing, so voice is not sent in the clear as a fallback.
std::optional<Bytes> E2eLink::protect_voice(ByteView message) {
  if (is_plain()) return Bytes(message.begin(), message.end());
  auto h = proto::Header::parse(message);
  if (!h) return std::nullopt;
  // Must come before the header is written and authenticated, since the receiver computes its data
  // with the flag set.
  h->flags |= kSealed;
  Bytes out;
  out.reserve(message.size() + 32);
  h->write(out);
  const auto a = aad(out);
  std::lock_guard lock(state_->mutex);
  if (!state_->room) return std::nullopt;
  if (!state_->room->seal(kVoiceClass, a, message.subspan(proto::kHeaderBytes), out)) return std::nullopt;
  return out;
}

// Unlike protect_voice this takes the bare data and adds the header itself. The room is used under
// the lock, and the message is built after it is released.
std::optional<Bytes> E2eLink::protect_appdata(ByteView data) {
  if (is_plain()) return frame(kAppData, 0, data);
  std::optional<room::out::Peers> p;
  {
    std::lock_guard lock(state_->mutex);
    if (!state_->room) return std::nullopt;
    p = state_->room->seal_appdata(data);
  }
  if (!p) return std::nullopt;
  return frame(kAppData, kSealed, p->bytes);
}

std::vector<Bytes> E2eLink::send_rec(bool recording) {
  room::Outs outs;
  {
    std::lock_guard lock(state_->mutex);
    if (!state_->room) return {};
    // Two bytes: the message type, then 1 for recording or 0 for stopped.
    const uint8_t inner[2] = {room::kRecording, uint8_t(recording ? 1 : 0)};
    if (auto p = state_->room->send_app(0, inner)) outs.emplace_back(std::move(*p));
  }
  return apply_outs(std::move(outs), nullptr, 0);
}

// Copies everything under one lock, so the mode, the counters and the room's status belong to the
// same moment.
E2eView E2eLink::view() {
  const int64_t now = now_us();
  std::lock_guard lock(state_->mutex);
  const State& s = *state_;
  E2eView v;
  v.warning = s.notice;
  v.plugin_note = s.plugin_note;
  v.daw_ok = s.daw_ok;
  v.daw_dropped = s.daw_dropped;
  v.audio_only = true;
  switch (s.mode.kind) {
    case Mode::Kind::Unset: v.state = "joining"; break;
    case Mode::Kind::Off: v.state = "off"; break;
    case Mode::Kind::Refused:
      v.state = "refused";
      v.refusal = std::string(refusal_text(s.mode.reason));
      break;
    case Mode::Kind::On:
      if (!s.room) {
        v.state = "joining";
        break;
      }
      const room::Status st = s.room->status(now);
      v.state = st.status;
      v.code = st.code.value_or("");
      v.prev_code = st.previous_code.value_or("");
      // Outside the group the epoch is shown as 0, whatever number the room reports.
      v.epoch = st.in_group ? st.epoch : 0;
      for (const auto& m : st.members) v.members.push_back({m.uid, m.leaves, m.app});
      v.waiting = st.waiting;
      v.forged = st.forged;
      v.unverified = st.unverified;
      v.recording = st.recording;
      break;
  }
  return v;
}

// ---- the DAW plug-in ----

namespace {

// Clearing a string leaves its old bytes in the buffer, so they are overwritten first.
// OPENSSL_cleanse is used because a compiler may remove a plain memset whose result is not read.
void wipe_text(std::string& s) {
  OPENSSL_cleanse(s.data(), s.size());
  s.clear();
}

// The text is made valid UTF-8 first, because nlohmann's dump throws on invalid bytes by default.
std::string json_string(std::string_view s) { return qv_json::dump(Json(qv_base::to_valid_utf8(s))); }

// Accepts an optional plus sign and one to ten digits. Ten digits cannot overflow the 64-bit sum,
// so the range is checked once at the end: 4294967295 passes and 4294967296 does not.
std::optional<uint32_t> version_part(std::string_view p) {
  if (!p.empty() && p[0] == '+') p.remove_prefix(1);
  if (p.empty() || p.size() > 10) return std::nullopt;
  uint64_t v = 0;
  for (const char c : p) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + uint64_t(c - '0');
  }
  if (v > UINT32_MAX) return std::nullopt;
  return uint32_t(v);
}

std::string_view verdict_text(qv_e2e::manifest::Verdict v) {
  switch (v) {
    case qv_e2e::manifest::Verdict::Ok: return "ok";
    case qv_e2e::manifest::Verdict::Unverified: return "unverified";
    case qv_e2e::manifest::Verdict::Forged: return "forged";
  }
  // A value outside the enum is reported as forged, the strictest answer, and not as ok.
  return "forged";
}

}  // namespace

// Major and minor must be numbers, while a missing or unreadable patch counts as 0. So "2.5" and
// "2.5.1-beta" both give {2, 5, 0}, "2.5.1" gives {2, 5, 1}, and "2" gives nothing. Parts after
// the third are ignored.
std::optional<std::array<uint32_t, 3>> version_tuple(std::string_view v) {
  const std::string_view t = qv_base::trim_white_space(v);
  std::vector<std::string_view> parts;
  std::string_view rest = t;
  for (;;) {
    const size_t dot = rest.find('.');
    parts.push_back(rest.substr(0, dot));
    if (dot == std::string_view::npos) break;
    rest.remove_prefix(dot + 1);
  }
  if (parts.size() < 2) return std::nullopt;
  const auto major = version_part(parts[0]);
  const auto minor = version_part(parts[1]);
  if (!major || !minor) return std::nullopt;
  const auto patch = parts.size() > 2 ? version_part(parts[2]) : std::nullopt;
  return std::array<uint32_t, 3>{*major, *minor, patch.value_or(0)};
}

// Writes pairs of stream and verdict in ascending kid order, such as [[5,"ok"],[9,"forged"]], or
// [] when there are none.
std::string stream_verdicts(const std::set<uint32_t>& kids, const room::Room& r, int64_t now_us) {
  std::string out = "[";
  for (const uint32_t kid : kids) {
    if (out.size() > 1) out.push_back(',');
    // Appended piece by piece: g++ 12 at -O2 reports "[" + std::string as an overlapping
    // copy (a false -Wrestrict in the standard library).
    out += '[';
    out += std::to_string(kid);
    out += ",\"";
    out += verdict_text(r.verdict(kid, now_us));
    out += "\"]";
  }
  out.push_back(']');
  return out;
}

// The uids become string keys, which nlohmann keeps in text order, so 10 comes before 9. A fixed
// order matters because watch_tick hashes the result and would otherwise resend unchanged keys.
std::string sorted_entries(const std::map<uint64_t, std::vector<uint32_t>>& leaves) {
  Json o = Json::object();
  for (const auto& [uid, list] : leaves) o[std::to_string(uid)] = list;
  return qv_json::dump(o);
}

// The nested braces become JSON objects because each inner pair starts with a string key. A slot's
// key is turned into base64 here, while the other fields are written as the bundle holds them.
std::string bundle_to_json(const qv_e2e::evidence::Bundle& b) {
  Json frames = Json::array();
  for (const auto& f : b.frames) frames.push_back({{"ctr", f.ctr}, {"f", f.f}, {"kid", f.kid}, {"meta", f.meta}});
  Json manifests = Json::array();
  for (const auto& m : b.manifests) manifests.push_back({{"leaf", m.leaf}, {"m", m.m}});
  Json slots = Json::array();
  for (const auto& s : b.slots)
    slots.push_back({{"key", qv_e2e::b64::enc(s.key)}, {"kid", s.kid}, {"slot", s.slot}});
  const Json j = {{"frames", std::move(frames)},
                  {"gen", b.gen},
                  {"key", b.key},
                  {"manifests", std::move(manifests)},
                  {"sid", b.sid},
                  {"slots", std::move(slots)},
                  {"ticket", b.ticket},
                  {"v", 1}};
  return qv_json::dump(j);
}

// Adds a plug-in and returns its id with the reading end of its queue. It fails for another
// session's id or when kMaxWatchers are registered. Ids count upwards, so a late unregister cannot
// hit a newer watcher.
std::optional<std::pair<uint64_t, e2e_watch::LineReceiver>> E2eLink::watch_register(bool send,
                                                                                    std::string_view sid) {
  if (sid != config_.sid) return std::nullopt;
  const int64_t now = now_us();
  std::lock_guard lock(state_->mutex);
  State& s = *state_;
  if (s.watchers.size() >= kMaxWatchers) return std::nullopt;
  auto [tx, rx] = e2e_watch::line_queue();
  const uint64_t id = s.next_watcher_id++;
  // Starting the verdict timer at the present time puts the first verdict line a full interval
  // away.
  s.watchers.push_back(Watcher{std::move(tx), {}, now, id, {}, {}, send});
  return std::pair{id, std::move(rx)};
}

// Erasing the watcher closes its queue; an id that is no longer registered changes nothing.
void E2eLink::watch_unregister(uint64_t id) {
  std::lock_guard lock(state_->mutex);
  std::erase_if(state_->watchers, [&](const Watcher& w) { return w.id == id; });
}

void E2eLink::release_watchers() {
  std::vector<Watcher> gone;
  {
    std::lock_guard lock(state_->mutex);
    gone.swap(state_->watchers);
  }
}  // their queues close here, outside the lock

size_t E2eLink::watcher_count() {
  std::lock_guard lock(state_->mutex);
  return state_->watchers.size();
}

// Queues a keys line if it has changed and a verdict line if one is due. Returns false when the
// queue refuses a line, which makes tick drop the watcher. The caller holds the state mutex.
bool E2eLink::watch_tick(room::Room& r, int64_t now, Watcher& w) {
  std::string text;
  // Without keys the plug-in is still told that encryption is required, in a line that holds no
  // secrets.
  if (auto keys = r.daw_keys(); !keys) {
    text = R"({"required":true,"t":"keys"})";
  } else {
    const uint64_t e = keys->secrets.front().first;
    std::optional<uint16_t> inst;
    bool send = false;
    // A watcher keeps the instance it was given for an epoch, so the line stays the same from tick
    // to tick.
    for (const auto& [epoch, n] : w.streams)
      if (epoch == e) {
        inst = n;
        send = w.send;
      }
    // A sending plug-in gets one instance number per epoch. If the room has none to give, the line
    // says send false with a null instance, and the next tick tries again.
    if (!inst && w.send) {
      if (auto n = r.take_instance()) {
        inst = *n;
        w.streams.emplace_back(e, *n);
        // The previous epoch's entry stays, so reports on frames sent just before a key change are
        // still accepted by watch_line.
        if (w.streams.size() > 2) w.streams.erase(w.streams.begin());
        send = true;
      }
    }
    // The first secret belongs to the current epoch and the second, if present, to the previous
    // one, which lets a plug-in open frames still on their way.
    std::string daw = qv_base::hex(keys->secrets[0].second.bytes());
    std::string prev = "null";
    if (keys->secrets.size() > 1) {
      std::string h = qv_base::hex(keys->secrets[1].second.bytes());
      prev = "{\"daw\":\"" + h + "\",\"epoch\":" + std::to_string(keys->secrets[1].first) + "}";
      wipe_text(h);
    }
    text = "{\"daw\":\"" + daw + "\",\"epoch\":" + std::to_string(e) +
           ",\"inst\":" + (inst ? std::to_string(*inst) : "null") + ",\"leaf\":" + std::to_string(keys->leaf) +
           ",\"leaves\":" + sorted_entries(r.leaves_by_uid()) + ",\"prev\":" + prev +
           ",\"required\":true,\"send\":" + (send ? "true" : "false") + ",\"sid\":" + json_string(config_.sid) +
           ",\"t\":\"keys\"}";
    wipe_text(daw);
    wipe_text(prev);
  }  // the secrets wipe themselves here
  std::array<uint8_t, 32> digest{};
  SHA256(reinterpret_cast<const uint8_t*>(text.data()), text.size(), digest.data());
  if (digest != w.keys_digest) {
    // A copy is handed to the queue, so text can still be wiped before each return.
    std::string line = text;
    if (!w.queue.push(line)) {
      wipe_text(line);
      wipe_text(text);
      return false;
    }
    // Recorded only after the push succeeded, so it stands for the line the plug-in was really
    // given.
    w.keys_digest = digest;
  }
  if (!w.kids.empty() && now - w.last_verdicts_us >= kVerdictEveryUs) {
    w.last_verdicts_us = now;
    std::string v = "{\"t\":\"verdict\",\"v\":" + stream_verdicts(w.kids, r, now) + "}";
    if (!w.queue.push(v)) {
      wipe_text(text);
      return false;
    }
  }
  wipe_text(text);
  return true;
}

// Takes a plug-in's report on the DAW frames it handled. Reports on sent frames feed the room's
// manifest; reports on received frames are checked against it. A report that cannot be read, comes
// from an unknown id or finds no room is ignored.
void E2eLink::watch_line(uint64_t id, std::string_view message) {
  const auto report = e2e_watch::read_watch_report(message, kMaxFrameReports);
  if (!report) return;
  const bool tx = report->tx;
  const bool rx = !tx;
  const std::vector<e2e_watch::FrameReport>& reports = report->frames;
  const int64_t now = now_us();
  room::Outs outs;
  {
    std::lock_guard lock(state_->mutex);
    State& s = *state_;
    auto w = std::find_if(s.watchers.begin(), s.watchers.end(), [&](const Watcher& x) { return x.id == id; });
    if (w == s.watchers.end() || !s.room) return;
    room::Room& r = *s.room;
    for (const e2e_watch::FrameReport& rep : reports) {
      const qv_e2e::schedule::Kid k{rep.kid};
      if (k.cls() != kDawClass) continue;
      if (tx) {
        if (!w->send) break;
        // A plug-in can report only on streams it was given itself. The kid carries just the low
        // byte of the epoch, so the comparison uses that byte: epoch 300 matches 44.
        const bool given = std::any_of(w->streams.begin(), w->streams.end(), [&](const auto& st) {
          return uint8_t(st.first) == k.epoch_byte() && st.second == k.inst();
        });
        if (given) r.manifest_external(rep.kid, rep.ctr, rep.hash);
      } else {
        auto [verdict, o] = r.check_external(rep.kid, rep.ctr, rep.hash, now);
        for (auto& x : o) outs.push_back(std::move(x));
        // With the set full, a new stream is still checked, but its verdict is not sent to the
        // plug-in.
        if (w->kids.size() < kMaxWatchedKids) w->kids.insert(rep.kid);
      }
    }
    if (rx) {
      // Streams whose epoch's secret is no longer held are forgotten, which frees places in the
      // limited set. Without any keys the set is emptied.
      std::set<uint8_t> held;
      if (auto keys = r.daw_keys())
        for (const auto& [epoch, secret] : keys->secrets) held.insert(uint8_t(epoch));
      std::erase_if(w->kids,
                    [&](uint32_t kid) { return !held.contains(qv_e2e::schedule::Kid{kid}.epoch_byte()); });
    }
  }
  (void)apply_outs(std::move(outs), nullptr, 0);  // notices only; nothing here is sent
}

// Opens DAW audio and returns the clear messages that can be played, which may be none or several
// for one input. The lock is held throughout, since the held frames, the room, the scratch buffer
// and the counters all belong to the state.
std::vector<Bytes> E2eLink::daw_filter(ByteView message, int64_t sender_uid) {
  constexpr size_t kDawHeaderBytes = 24;
  std::lock_guard lock(state_->mutex);
  State& s = *state_;
  if (s.mode.kind == Mode::Kind::Off) return {Bytes(message.begin(), message.end())};
  if (s.mode.kind != Mode::Kind::On) return {};
  const int64_t now = now_us();
  // Uid 0 or less means the DAW link does not know: the last named sender, else no sender
  // at all (the room then opens without matching a uid, never against uid 0).
  if (sender_uid > 0) s.daw_sender = uint64_t(sender_uid);
  const std::optional<uint64_t> sender = s.daw_sender;
  std::deque<std::pair<Bytes, Bytes>> list;
  // Frames released earlier are taken first and the new message is added behind them, which keeps
  // the audio in order.
  list.swap(s.daw_held);
  // The size test also ensures that the 24-byte header can be split off. A message that does not
  // fit is counted as dropped, but the held frames are still opened.
  if (message.size() > 40 && message[0] == 'Q' && message[1] == 2) {
    list.emplace_back(Bytes(message.begin(), message.begin() + kDawHeaderBytes),
                      Bytes(message.begin() + kDawHeaderBytes, message.end()));
  } else {
    ++s.daw_dropped;
  }
  std::vector<Bytes> out;
  for (auto& [header, frame] : list) {
    if (!s.room) continue;
    auto plain = s.room->open(kDawClass, sender, header, frame, now, s.plain);
    if (!plain) {
      if (plain.error().room_code() != 3) ++s.daw_dropped;
      continue;
    }
    Bytes f;
    f.reserve(header.size() + plain->size());
    qv_base::put_bytes(f, header);
    // Marks the copy as clear audio by changing the second byte from 2 to 1. The header given to
    // open has to stay as it was received, so the change is made afterwards.
    f[1] = 1;
    qv_base::put_bytes(f, *plain);
    out.push_back(std::move(f));
    ++s.daw_ok;
  }
  return out;
}

void E2eLink::note_plugin(std::string_view version, bool send) {
  std::lock_guard lock(state_->mutex);
  // A version that cannot be read counts as outdated. Arrays compare element by element, so {1, 9,
  // 9} is below {1, 10, 0}, which a comparison of the text would get wrong.
  const auto v = version_tuple(version);
  const bool outdated = !v || *v < kPluginMinVersion;
  if (!outdated || state_->mode.kind != Mode::Kind::On) {
    state_->plugin_note.clear();
    return;
  }
  // The version text comes from the plug-in, so at most 16 characters of it are shown.
  const std::string name = version.empty() ? std::string("an older version") : qv_base::first_chars(version, 16);
  state_->plugin_note = "The Quorvel plugin in your DAW (" + name + ") can't " + (send ? "send" : "play") +
                        " encrypted DAW audio. Update the plugin (More > Update); until then nothing is " +
                        (send ? "sent" : "played") + " from it.";
}

// Returns the room's evidence about one member as JSON, or nothing if there is no room or the room
// has no bundle for that uid.
std::optional<std::string> E2eLink::report_bundle(uint64_t subject_uid) {
  std::lock_guard lock(state_->mutex);
  if (!state_->room) return std::nullopt;
  auto b = state_->room->evidence_bundle(subject_uid);
  if (!b) return std::nullopt;
  return bundle_to_json(*b);
}

}  // namespace qv_engine::e2e_link
