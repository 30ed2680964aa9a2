/*
 * Carries out the door commands for the dispatcher: passing calls to the service, reporting a
 * person, describing the joined room's rules and refreshing its token. Replies are JSON text, and
 * an error is a plain sentence for the user. A service call that was answered counts as a success
 * here whatever its status, which travels inside the reply. Reporting is the involved path: it
 * gathers the clip and evidence first, sends the report, uploads the extras if the service offers
 * to take them, and then decides whether the recording buffer is cleared.
 */
#include "app/door/commands.hpp"

#include <openssl/crypto.h>

#include <nlohmann/json.hpp>

#include <algorithm>

#include "app/record/clipbuf.hpp"
#include "app/core/service_records.hpp"
#include "app/door/door.hpp"
#include "base/log.hpp"
#include "qv_engine/net/policy.hpp"
#include "qv_engine/signin/api.hpp"
#include "qv_engine/signin/door.hpp"
#include "qv_engine/signin/token_source.hpp"
#include "support/json/write.hpp"

namespace qv_app::door {

namespace signin = qv_engine::signin;
using Json = nlohmann::json;
using Kind = signin::ApiError::Kind;
using qv_app::door::kLog;

namespace {

constexpr std::string_view kReportsPrefix = "/session/api/door/reports/";
constexpr std::string_view kClipSuffix = "/clip";

std::string unreachable_text() {
  return "Can't reach " + std::string(qv_engine::policy::SERVICE_DOMAIN) +
         ". Check your internet connection and try again.";
}

// The clip's bytes are other people's sound and picture: zeroed before release.
struct ClipHold {
  // Copying is disabled so that no second, unwiped copy arises through this type.
  std::optional<qv_base::Bytes> bytes;
  ClipHold() = default;
  ClipHold(const ClipHold&) = delete;
  ClipHold& operator=(const ClipHold&) = delete;
  ~ClipHold() {
    // OPENSSL_cleanse is used because a plain memset just before release may be optimised away.
    // The test for empty avoids passing on a null data pointer.
    if (bytes && !bytes->empty()) OPENSSL_cleanse(bytes->data(), bytes->size());
  }
};

bool in_joined_room(core::App& app, const std::string& sid) {
  const std::shared_ptr<core::LiveSlot> slot = app.live_slot();
  return slot && slot->joined.id == sid;
}

// Returns the word that goes into the report's reply, so a failure here never turns the report
// itself into an error. Type and size are checked against the offer first, which spares an upload
// the service has already ruled out.
std::string upload_clip(core::App& app, const std::string& token, const signin::door::ClipOffer& offer,
                        const qv_base::Bytes& clip) {
  if (std::find(offer.types.begin(), offer.types.end(), "video/mp4") == offer.types.end()) return "not_accepted";
  if (clip.size() > offer.max_bytes) return "too_large";
  auto sent = app.api->put_clip(token, offer.path, "video/mp4", offer.seconds, clip);
  if (!sent) {
    qv_base::log::warn(kLog, "report clip upload failed: {}", sent.error().display());
    return "failed";
  }
  // 409 means that the service reports a conflict with what it already has, and it counts as sent,
  // so a repeated upload does not look like a failure.
  if (*sent == 201 || *sent == 409) return "sent";
  if (*sent == 410) return "too_late";
  qv_base::log::warn(kLog, "report clip upload answered {}", *sent);
  return "failed";
}

std::string upload_evidence(core::App& app, const std::string& token, const signin::door::ClipOffer& offer,
                            const std::string& bundle) {
  // The report's id is cut out of the clip path: "/session/api/door/reports/abc/clip" leaves
  // "abc". A part that does not match is left in place. The view points into offer.path, so the
  // offer must outlive it.
  std::string_view id = offer.path;
  if (id.starts_with(kReportsPrefix)) id.remove_prefix(kReportsPrefix.size());
  if (id.ends_with(kClipSuffix)) id.remove_suffix(kClipSuffix.size());
  // Parsing without exceptions gives a discarded value on bad input, which is tested before
  // anything is sent.
  const Json evidence = Json::parse(bundle, nullptr, false);
  if (evidence.is_discarded()) {
    qv_base::log::warn(kLog, "report evidence upload failed: the evidence is not readable");
    return "failed";
  }
  auto taken = app.api->report_evidence(token, id, evidence);
  if (!taken) {
    qv_base::log::warn(kLog, "report evidence upload failed: {}", taken.error().display());
    return "failed";
  }
  return *taken ? "verified" : "sent";
}

}  // namespace

// Forwards one operation with the caller's arguments. Arguments that are not valid JSON are sent
// as null instead of failing the call.
Result call_api(core::App& app, const std::string& op, const std::string& args_json) {
  auto token = app.current_token();
  if (!token) return std::unexpected(token.error());
  Json args = Json::parse(args_json, nullptr, false);
  if (args.is_discarded()) args = nullptr;
  auto answer = app.api->door(*token, op, args);
  if (!answer) {
    // A network failure gets a fixed text that names the service's domain; other errors are worded
    // by plain_text.
    if (answer.error().kind == Kind::kNetwork) return std::unexpected(unreachable_text());
    return std::unexpected(core::plain_text(app, answer.error()));
  }
  // Bound by reference because the body is changed in place and then moved into the reply.
  // note_answer runs before the avatars are inlined, so it sees the body as the service sent it.
  auto& [status, body] = *answer;
  qv_app::door::note_answer(op, status, body);
  qv_app::door::inline_avatars(app, body, qv_app::door::kAvatarBudget);
  return qv_json::dump(Json{{"status", status}, {"body", std::move(body)}});
}

// Reports a user or room, in an order that matters: the local evidence is fetched before the
// report goes out, used after the service accepts it, and cleared last. The clip is wiped from
// this function's memory on every return path by ClipHold.
Result send_report(core::App& app, const std::string& sid, const std::string& category,
                   const std::optional<std::string>& note, std::optional<bool> block, std::optional<int64_t> uid) {
  auto token = app.current_token();
  if (!token) return std::unexpected(token.error());

  // Only a report about the joined room carries what this computer kept of it. The clip
  // is looked at here and wiped only once the report has reached the service, so that a
  // report that could not be sent leaves the evidence for the next try.
  const bool in_room = in_joined_room(app, sid);
  ClipHold clip;
  if (in_room) clip.bytes = record::clipbuf::clip(kClipWait);
  std::optional<std::string> bundle;
  // The sign is checked before the cast, since -1 would turn into a huge unsigned id. Evidence
  // also needs a current session.
  if (in_room && uid && *uid > 0) {
    if (app.current_session()) bundle = qv_app::door::room_evidence(sid, static_cast<uint64_t>(*uid));
  }

  // Missing options get definite values: an empty note, block set to true, and a null uid.
  const Json report{{"sid", sid},
                    {"category", category},
                    {"note", note.value_or(std::string())},
                    {"block", block.value_or(true)},
                    {"uid", uid ? Json(*uid) : Json(nullptr)}};
  auto answer = app.api->door(*token, "room_report", report);
  if (!answer) {
    const signin::ApiError& e = answer.error();
    // A report that did not reach the service (no answer, or refused before sending) may
    // be tried again: the buffer keeps its content. A lost login ends it for good.
    if (in_room && e.kind == Kind::kSignedOut) record::clipbuf::clear();
    // Only these two kinds use the general wording; the others say plainly that the report was not
    // sent.
    if (e.kind == Kind::kSignedOut || e.kind == Kind::kUnexpected)
      return std::unexpected(core::plain_text(app, e));
    return std::unexpected("The report was not sent: " + e.display());
  }
  const auto& [status, body] = *answer;
  std::string clip_word = "none";
  std::string evidence_word = "none";
  // Anything but status 200 means no offer, and then both words stay "none" even if a clip or a
  // bundle was at hand.
  const std::optional<signin::door::ClipOffer> offer =
      status == 200 ? signin::door::parse_clip_offer(body) : std::nullopt;
  if (offer && clip.bytes) clip_word = upload_clip(app, *token, *offer, *clip.bytes);
  if (offer && bundle) evidence_word = upload_evidence(app, *token, *offer, *bundle);
  // The service had the report (a server failure may be tried again).
  if (in_room && status < 500) record::clipbuf::clear();
  // Logs outcomes only, leaving out the note, the room and the person reported.
  qv_base::log::info(kLog, "zozi vovi report: status {}, clip {}, evidence {}", status, clip_word, evidence_word);
  return qv_json::dump(Json{{"status", status}, {"body", body}, {"clip", clip_word}, {"evidence", evidence_word}});
}

// Describes the door rules of the live slot's token source. No slot, a source of another type and
// a source without rules all lead to the same short reply, in which buffering is false without the
// buffer being asked.
Result room_state(core::App& app) {
  std::shared_ptr<qv_engine::net::TokenSource> source;
  if (const std::shared_ptr<core::LiveSlot> slot = app.live_slot()) source = slot->tokens;
  auto tokens = std::dynamic_pointer_cast<signin::ApiTokens>(source);
  const std::optional<signin::DoorRules> rules = tokens ? tokens->door_rules() : std::nullopt;
  if (!rules) return qv_json::dump(Json{{"open_door", false}, {"buffering", false}});
  // Stays null when the rules carry no allowed set, which a reader can tell apart from a set with
  // all five flags false.
  Json allowed = nullptr;
  if (rules->allowed) {
    const signin::Allowed& a = *rules->allowed;
    allowed = Json{{"daw_audio", a.daw_audio},
                   {"mic", a.mic},
                   {"camera", a.camera},
                   {"screen", a.screen},
                   {"control", a.control}};
  }
  // tokens cannot be null here, because rules would then have been empty.
  return qv_json::dump(Json{{"open_door", rules->open_door},
                            {"stranger", rules->stranger},
                            {"ready", tokens->door_ready()},
                            {"allowed", allowed},
                            {"files", rules->files},
                            {"buffering", record::clipbuf::on()}});
}

// Does nothing when no room is live or the slot has no token source.
void refresh_token(core::App& app) {
  const std::shared_ptr<core::LiveSlot> slot = app.live_slot();
  if (slot && slot->tokens) slot->tokens->refresh();
}

void add_door_commands(core::dispatch::Dispatcher& d, const std::shared_ptr<core::App>& app) {
  using core::dispatch::Args;
  using core::dispatch::Env;
  // The arguments are positional, so the indexes here must match the order in which the caller
  // sends them. The handlers share ownership of the App, which lives at least as long as they stay
  // registered.
  d.set_body("door_api", [app](Env&, const Args& a) { return call_api(*app, a.text(0), a.json(1)); });
  d.set_body("door_report", [app](Env&, const Args& a) {
    return send_report(*app, a.text(0), a.text(1), a.text_opt(2), a.flag_opt(3), a.i64_opt(4));
  });
  d.set_body("door_room", [app](Env&, const Args&) { return room_state(*app); });
  d.set_body("door_refresh_token", [app](Env&, const Args&) -> Result {
    refresh_token(*app);
    return core::dispatch::reply_null();
  });
}

// Fills in just the two entries used for closing the door on quit and wiping the clip buffer; the
// others keep their defaults.
core::Services door_services() {
  core::Services services;
  services.door_close_on_quit = [](core::App& a) { qv_app::door::close_on_quit(a); };
  services.clipbuf_wipe = [] { record::clipbuf::wipe(); };
  return services;
}

}  // namespace qv_app::door
