/*
 * Carries a session's text messages and file uploads between the page and the service client, and
 * hands the local file chores to ChatFiles. The bodies that talk to the service take the App's
 * current device token, make one client call and turn its answer into JSON text; a failed call
 * goes back through chat_failure. An upload begins with start_upload, whose answer gives the
 * file's id and chunk size, and goes on slice by slice with send_chunk. The wiring at the end ties
 * these functions to command names over one shared ChatContext.
 */
#include "app/chat/commands.hpp"

#include <nlohmann/json.hpp>

#include "app/people/commands.hpp"
#include "app/session/sessions.hpp"
#include "app/core/service_records.hpp"
#include "qv_engine/net/policy.hpp"
#include "qv_engine/signin/api.hpp"
#include "qv_engine/signin/chat.hpp"
#include "qv_engine/signin/files.hpp"
#include "qv_engine/signin/token_source.hpp"
#include "support/json/write.hpp"

namespace qv_app::chat {
namespace {

namespace signin = qv_engine::signin;
using Json = nlohmann::json;
using core::dispatch::Args;
using core::dispatch::Env;
using signin::ApiError;

using qv_json::dump;

// Visible ASCII and tabs only.
bool plain_header(const std::string& v) {
  // An empty value passes, so the callers still check the content: valid_file_id for the id, and
  // parse_offset, which refuses empty text, for the offset.
  for (unsigned char c : v)
    if ((c < 32 || c > 126) && c != '\t') return false;
  return true;
}

}  // namespace

std::string api_error_text(const ApiError& e) {
  // An unexpected failure shows the text it carries; a kind without a case of its own falls back
  // to display(), so a newly added kind still gives the page a message.
  switch (e.kind) {
    case ApiError::Kind::kRemoved: return "You're not in this session any more.";
    case ApiError::Kind::kEnded: return "This session has ended.";
    case ApiError::Kind::kNetwork:
      return "No connection to " + std::string(qv_engine::policy::SERVICE_DOMAIN) + " right now.";
    case ApiError::Kind::kUnexpected: return e.text;
    default: return e.display();
  }
}

// The kind comes from core::fail_kind and not from the wording, so changing a sentence in
// api_error_text leaves the kind the page receives as it was.
core::CommandError chat_failure(const ApiError& e) { return {core::fail_kind(e), api_error_text(e)}; }

// Messages, upload starts and chunk replies share this shape, so renaming a key here changes all
// of those replies at once.
Json file_json(const signin::chat::ChatFile& f) {
  return Json{{"id", f.id},
              {"name", f.name},
              {"size", f.size},
              {"received", f.received},
              {"complete", f.complete},
              {"uploader", f.uploader},
              {"deleted", f.deleted}};
}

// A missing author or file is written as an explicit null, so both keys are present in each
// message.
Json message_json(const signin::chat::ChatMsg& m) {
  return Json{{"id", m.id},
              {"author", m.author ? core::user_json(*m.author) : Json(nullptr)},
              {"text", m.text},
              {"file", m.file ? file_json(*m.file) : Json(nullptr)},
              {"created", m.created}};
}

// "+12" gives 12, while "+", "++1", "-1" and "1 2" give nothing: one plus is dropped, and whatever
// follows must be digits.
std::optional<uint64_t> parse_offset(std::string_view t) {
  if (t.starts_with('+')) t.remove_prefix(1);
  if (t.empty()) return std::nullopt;
  uint64_t n = 0;
  for (char ch : t) {
    if (ch < '0' || ch > '9') return std::nullopt;
    const uint64_t d = uint64_t(ch - '0');
    // Tested before multiplying, because unsigned arithmetic would wrap silently. With n at
    // 1844674407370955161, a next digit of 5 just fits and gives UINT64_MAX; a next digit of 6
    // lowers the limit to 1844674407370955160, so the text is refused.
    if (n > (UINT64_MAX - d) / 10) return std::nullopt;
    n = n * 10 + d;
  }
  return n;
}

// Fetches a single page and does not loop: the service's `more` flag is passed on, and asking
// again is up to the page.
chat::Result list_messages(ChatContext& c, const std::string& sid, int64_t after) {
  auto token = c.app->current_token();
  if (!token) return std::unexpected(token.error());
  auto page = c.app->api->chat_list(*token, sid, after);
  if (!page) return std::unexpected(chat_failure(page.error()));
  Json msgs = Json::array();
  for (const auto& m : page->messages) msgs.push_back(message_json(m));
  return dump(Json{{"messages", std::move(msgs)}, {"more", page->more}});
}

// The reply is built from the message the service returned, so it carries the service's id and
// creation time and is no mere echo of `text`.
chat::Result send_message(ChatContext& c, const std::string& sid, const std::string& text) {
  auto token = c.app->current_token();
  if (!token) return std::unexpected(token.error());
  auto msg = c.app->api->chat_send(*token, sid, text);
  if (!msg) return std::unexpected(chat_failure(msg.error()));
  return dump(message_json(*msg));
}

chat::Result start_upload(ChatContext& c, const std::string& sid, const std::string& name, uint64_t size,
                          const std::string& sha256) {
  auto token = c.app->current_token();
  if (!token) return std::unexpected(token.error());
  if (c.room_rule) {
    // The rule belongs to the joined session, so it is applied only when the upload goes to that
    // same session. For another session, or outside one, this test is skipped and the general file
    // type check below still runs.
    const auto [rule, joined] = c.room_rule();
    if (!joined.empty() && joined == sid && rule == "audio_midi" &&
        !signin::chat::file_allowed_by_rule(name, rule))
      return std::unexpected(std::string("Until you are contacts, only audio and MIDI files can be sent here."));
  }
  // Refused here in the service client's own words, with the kind that says a retry
  // cannot help.
  if (!signin::chat::allowed_file(signin::chat::clean_file_name(name)))
    return std::unexpected(
        core::CommandError(core::FailKind::kBlocked, std::string(signin::chat::kBlockedFileText)));
  auto started = c.app->api->file_start(*token, sid, name, size, sha256);
  if (!started) return std::unexpected(chat_failure(started.error()));
  // The page needs both parts to go on: the file's id for each slice's "x-fid" header, and the
  // chunk size for cutting the file.
  return dump(Json{{"file", file_json(started->file)}, {"chunk_size", started->chunk_bytes}});
}

chat::Result send_chunk(ChatContext& c, const shell::CommandCall& call) {
  const auto fid = call.headers.find("x-fid");
  if (fid == call.headers.end() || !plain_header(fid->second))
    return std::unexpected(std::string("missing x-fid"));
  if (!signin::chat::valid_file_id(fid->second)) return std::unexpected(std::string("bad file id"));
  const auto off = call.headers.find("x-offset");
  if (off == call.headers.end() || !plain_header(off->second))
    return std::unexpected(std::string("missing x-offset"));
  const auto offset = parse_offset(off->second);
  if (!offset) return std::unexpected(std::string("bad offset"));
  // The slice is the request's raw body; a call without one is refused here, so its body is not
  // sent on as file content.
  if (!call.raw_body) return std::unexpected(std::string("expected bytes"));
  auto token = c.app->current_token();
  if (!token) return std::unexpected(token.error());
  auto done = c.app->api->file_chunk(*token, fid->second, *offset, call.body);
  if (!done) {
    // A wrong offset is answered as a success holding the offset from the failure, e.g. {"resume":
    // 4096}, so the page can carry on with the same upload. Other failures take the usual path
    // through chat_failure.
    if (done.error().kind == signin::chat::ChunkFail::Kind::kWrongOffset)
      return dump(Json{{"resume", done.error().offset}});
    return std::unexpected(chat_failure(done.error().api));
  }
  return dump(Json{{"file", file_json(done->file)},
                   {"message", done->message ? message_json(*done->message) : Json(nullptr)}});
}

chat::Result delete_file(ChatContext& c, const std::string& fid) {
  auto token = c.app->current_token();
  if (!token) return std::unexpected(token.error());
  if (auto gone = c.app->api->file_delete(*token, fid); !gone) return std::unexpected(chat_failure(gone.error()));
  return core::dispatch::reply_null();
}

// The live slot is looked up on each call and not when the function is made, so the answer follows
// the user from one session to the next.
std::function<std::pair<std::string, std::string>()> app_room_rule(std::shared_ptr<core::App> app) {
  return [app] {
    std::string rule;
    std::string sid;
    if (const std::shared_ptr<core::LiveSlot> slot = app->live_slot()) {
      // The rule is found only when the token source is an ApiTokens that has door rules.
      // Otherwise it stays empty while the session id is still returned, and start_upload then
      // applies no room rule.
      if (auto* t = dynamic_cast<signin::ApiTokens*>(slot->tokens.get()))
        if (auto rules = t->door_rules()) rule = rules->files;
      sid = slot->joined.id;
    }
    return std::pair{rule, sid};
  };
}

// Each body holds its own reference to the context, which therefore lives as long as the
// dispatcher keeps the bodies. Arguments are read by position, so an index here must match the
// order in which the command's arguments are declared.
void add_chat_commands(core::dispatch::Dispatcher& d, std::shared_ptr<ChatContext> ctx) {
  using R = core::dispatch::Result;
  d.set_body("chat_list",
             [ctx](Env&, const Args& a) -> R { return list_messages(*ctx, a.text(0), a.i64_opt(1).value_or(0)); });
  d.set_body("chat_send", [ctx](Env&, const Args& a) -> R { return send_message(*ctx, a.text(0), a.text(1)); });
  d.set_body("chat_upload_start", [ctx](Env&, const Args& a) -> R {
    return start_upload(*ctx, a.text(0), a.text(1), a.u64(2), a.text(3));
  });
  // Reads the call itself instead of Args, because the id and offset are in headers and the bytes
  // in the raw body; chat_hash does the same.
  d.set_body("chat_upload_chunk", [ctx](Env& env, const Args&) -> R { return send_chunk(*ctx, env.call); });
  d.set_body("chat_file_delete", [ctx](Env&, const Args& a) -> R { return delete_file(*ctx, a.text(0)); });
  d.set_body("chat_download", [ctx](Env&, const Args& a) -> R {
    return ctx->files->start_download(a.text(0), a.text(1), a.u64(2), a.text(3));
  });
  // The null reply means that the cancel was requested, not that the download's thread has already
  // ended.
  d.set_body("chat_download_cancel", [ctx](Env&, const Args& a) -> R {
    ctx->files->cancel_download(a.text(0));
    return core::dispatch::reply_null();
  });
  d.set_body("chat_show_file", [ctx](Env&, const Args& a) -> R { return ctx->files->show_file(a.text(0)); });
  d.set_body("chat_open_link", [ctx](Env&, const Args& a) -> R { return ctx->files->open_link(a.text(0)); });
  d.set_body("chat_hash", [ctx](Env& env, const Args&) -> R { return ctx->files->hash_chunk(env.call); });
  d.set_body("chat_hash_drop", [ctx](Env&, const Args& a) -> R {
    ctx->files->drop_hash(a.text(0));
    return core::dispatch::reply_null();
  });
}

void add_people_and_chat_commands(core::dispatch::Dispatcher& d, std::shared_ptr<core::App> app,
                                  chat::FileDeps deps) {
  people::add_people_commands(d, app);
  auto ctx = std::make_shared<ChatContext>();
  ctx->app = app;
  // Has to be owned by a shared_ptr: ChatFiles derives from enable_shared_from_this, and
  // shared_from_this throws on an object that no shared_ptr owns.
  ctx->files = std::make_shared<chat::ChatFiles>(app, std::move(deps));
  ctx->room_rule = app_room_rule(app);
  // Comes last, once app, files and room_rule are filled in: the context is moved away here, and
  // the file bodies use `files` without a null check.
  add_chat_commands(d, std::move(ctx));
}

}  // namespace qv_app::chat
