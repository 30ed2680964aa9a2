#pragma once
// chat commands: a session's text chat and its file sharing between the page and the
// service. The asynchronous ones (chat_list, chat_send, chat_upload_start,
// chat_upload_chunk, chat_file_delete) each make one call of the service client with the
// device token; the synchronous file chores (chat_download, chat_download_cancel,
// chat_show_file, chat_open_link, chat_hash, chat_hash_drop) are ChatFiles'. A failed
// service call gives the chat's own words (api_error_text); unlike the other service
// commands a signed-out answer does not forget the account.
//
// Threads: the asynchronous bodies on the dispatcher's workers, one service call each;
// the App's token, token-source and joined-session locks are held only to copy.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "app/core/app.hpp"
#include "app/chat/chat_files.hpp"
#include "app/core/dispatch.hpp"

namespace qv_engine::signin {
struct ApiError;
namespace chat {
struct ChatMsg;
struct ChatFile;
}  // namespace chat
}  // namespace qv_engine::signin

namespace qv_app::chat {

struct ChatContext {
  std::shared_ptr<core::App> app;
  std::shared_ptr<chat::ChatFiles> files;
  // The file rule of the session the user is in ("all", "audio_midi", ...) and its id;
  // the rule is empty outside a session or when the room sets none. The default reads the
  // joined session's token answer.
  std::function<std::pair<std::string, std::string>()> room_rule;
};

// The chat's text for a failed service call.
std::string api_error_text(const qv_engine::signin::ApiError& e);
// The page's failure for it: that text, with the signed-out kind when the service said so.
core::CommandError chat_failure(const qv_engine::signin::ApiError& e);

nlohmann::json file_json(const qv_engine::signin::chat::ChatFile& f);
nlohmann::json message_json(const qv_engine::signin::chat::ChatMsg& m);

chat::Result list_messages(ChatContext& c, const std::string& sid, int64_t after);
chat::Result send_message(ChatContext& c, const std::string& sid, const std::string& text);
chat::Result start_upload(ChatContext& c, const std::string& sid, const std::string& name, uint64_t size,
                          const std::string& sha256);
// The slice's place comes from the call's "x-fid" and "x-offset" headers, checked here in
// that order before anything runs.
chat::Result send_chunk(ChatContext& c, const shell::CommandCall& call);
chat::Result delete_file(ChatContext& c, const std::string& fid);

// The unsigned 64-bit "x-offset": an optional "+", then digits only, without overflow.
std::optional<uint64_t> parse_offset(std::string_view text);

// The program's room rule over App.
std::function<std::pair<std::string, std::string>()> app_room_rule(std::shared_ptr<core::App> app);

// Sets the bodies of the eleven chat commands.
void add_chat_commands(core::dispatch::Dispatcher& dispatcher, std::shared_ptr<ChatContext> ctx);

// The program's wiring of the people and chat commands: the room rule over App and the
// file chores over `deps` (machine_file_deps(app) in the program).
void add_people_and_chat_commands(core::dispatch::Dispatcher& dispatcher, std::shared_ptr<core::App> app,
                                  chat::FileDeps deps);

}  // namespace qv_app::chat
