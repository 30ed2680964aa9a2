/*
 * Pins the built-in configuration: version, main window, which window may call which command, and
 * the content policy served with the pages. The tests compare what app_context and command_grants
 * give with literals, so an intended change there has to be repeated here. The last test serves
 * pages through shell::serve_asset and matches the policy header against the page body and against
 * a script hash it computes on its own.
 */
#include "app/core/config.hpp"

#include <gtest/gtest.h>
#include <openssl/sha.h>

#include <fstream>
#include <iterator>
#include <set>

#include "base/b64.hpp"

namespace {

using qv_app::core::config::app_context;

TEST(Config, IdentityAndMainWindow) {
  auto ctx = app_context();
  ASSERT_TRUE(ctx) << ctx.error();
  EXPECT_EQ(ctx->version.to_string(), "0.4.12");
  const shell::WindowSpec& w = ctx->main;
  EXPECT_EQ(w.label, "main");
  EXPECT_EQ(w.page, "index.html");
  EXPECT_EQ(w.title, "Quorvel Session");
  EXPECT_EQ(std::make_pair(w.width, w.height), std::make_pair(1280, 800));
  EXPECT_EQ(std::make_pair(w.min_width, w.min_height), std::make_pair(880, 520));
  EXPECT_TRUE(w.centred && w.title_hidden && w.dark && w.transparent);
  EXPECT_FALSE(w.shell_file_drop);
  EXPECT_FALSE(w.zoom_hotkeys);
  EXPECT_EQ(w.background.r, 28);
  EXPECT_EQ(w.background.b, 30);
  // 32 by 32 pixels at four bytes each, 4096 bytes together.
  EXPECT_EQ(ctx->window_icon_rgba.size(), 32u * 32u * 4u);
  // A version needs its three numbers and no leading letter.
  EXPECT_FALSE(qv_app::core::config::app_context_with("0.4"));
  EXPECT_FALSE(qv_app::core::config::app_context_with("v0.4.12"));
}

TEST(Config, Grants) {
  const shell::Grants g = qv_app::core::config::command_grants();
  struct Case {
    const char* window;
    const char* command;
    bool allowed;
  };
  // Names are matched exactly: "Join", "join " and the window "mai*" get nothing, so case, spaces
  // and wildcards in a request do not widen a grant. The window control-request can allow or deny,
  // while revoke_control belongs to control-banner and main.
  const Case kCases[] = {
      {"main", "join", true},
      {"main", "translate_room", true},  // the main page's translation panel calls it
      {"main", "revoke_control", true},
      {"main", "overlay_info", true},
      {"main", "shell:window:set_fullscreen", true},
      {"main", "shell:tray:set_title", true},
      {"control-request", "allow_control", true},
      {"control-request", "deny_control", true},
      {"control-request", "control_request_info", true},
      {"control-request", "focus_main", true},
      {"control-request", "revoke_control", false},
      {"control-request", "join", false},
      {"control-banner", "revoke_control", true},
      {"control-banner", "deny_control", false},
      {"share-frame", "shell:event:listen", true},
      {"share-frame", "overlay_info", true},
      {"share-frame", "send_point", false},
      {"control-edge", "shell:event:listen", false},
      {"control-edge", "revoke_control", false},
      {"control-edge", "overlay_info", false},
      {"control-banner", "shell:window:set_position", true},
      {"control-banner", "shell:window:set_size", true},
      {"control-banner", "shell:window:show", true},
      {"control-banner", "shell:window:current_monitor", true},
      {"control-banner", "shell:window:start_dragging", true},
      {"control-banner", "shell:window:set_fullscreen", false},
      {"control-request", "shell:menu:popup", false},
      {"main", "camera_start", true},
      {"main", "camera_stop", true},
      {"control-banner", "camera_start", false},
      {"main", "Join", false},
      {"main", "join ", false},
      {"other", "join", false},
      {"mai*", "join", false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(std::string(c.window) + " " + c.command);
    EXPECT_EQ(g.check(c.command, c.window, true).has_value(), c.allowed);
    EXPECT_FALSE(g.check(c.command, c.window, false).has_value()) << "remote pages are granted nothing";
  }
  EXPECT_EQ(shell::refusal_text("join"), "Command join not allowed by ACL");
  EXPECT_EQ(g.commands_of("control-edge").size(), 0u);
  // Adding or removing a main-window command changes this count, so the number has to be updated
  // along with the list.
  EXPECT_EQ(qv_app::core::config::main_commands().size(), 144u);
}

// Builds a hash source as a content policy writes it, single quotes included, from the Base64 of
// the raw digest. The file is read in binary, since one changed byte gives another hash. A file
// that cannot be opened yields the hash of no bytes.
std::string sha256_source(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::string bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  uint8_t d[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(), d);
  return "'sha256-" + qv_base::b64_encode(d) + "'";
}

TEST(Config, BuiltInPagesCarryTheirPolicy) {
  auto ctx = app_context();
  ASSERT_TRUE(ctx);
  size_t scripts = 0;
  // The comparison adds 1 for a path ending in .js, so there must be one hash per script.
  for (const auto& a : ctx->assets.assets) scripts += a.path.ends_with(".js");
  ASSERT_EQ(ctx->assets.script_hashes.size(), scripts);
  // The hash of the page interface module, computed here from the source file.
  const std::string hash = sha256_source(std::string(QV_SOURCE_DIR) + "/ui/lib/shell.js");
  EXPECT_NE(std::find(ctx->assets.script_hashes.begin(), ctx->assets.script_hashes.end(), hash),
            ctx->assets.script_hashes.end());

  const auto page = shell::serve_asset(ctx->assets, ctx->policy, "index.html", shell::random_nonces());
  ASSERT_EQ(page.status, 200);
  EXPECT_EQ(page.mime, "text/html; charset=utf-8");
  const std::string body(page.body.begin(), page.body.end());
  EXPECT_EQ(body.find("__QV_"), std::string::npos);
  const size_t at = body.find("<style nonce=\"");
  ASSERT_NE(at, std::string::npos);
  // The searched text is 14 characters long, so from points at the first character of the nonce
  // and to at its closing quote.
  const size_t from = at + 14, to = body.find('"', from);
  const std::string nonce = body.substr(from, to - from);
  EXPECT_EQ(nonce.find_first_not_of("0123456789"), std::string::npos) << nonce;
  // The nonce in the body and the one in the header must agree, or the browser would refuse the
  // style block.
  EXPECT_NE(page.csp.find("style-src 'self' 'unsafe-inline' 'nonce-" + nonce + "'"), std::string::npos)
      << page.csp;
  EXPECT_NE(page.csp.find("script-src 'self' " + ctx->assets.script_hashes[0]), std::string::npos) << page.csp;
  EXPECT_NE(page.csp.find("default-src 'self'; img-src 'self' data:;"), std::string::npos) << page.csp;

  const auto again = shell::serve_asset(ctx->assets, ctx->policy, "/index.html", shell::random_nonces());
  EXPECT_NE(again.csp, page.csp) << "each load gets its own nonces";

  const auto js = shell::serve_asset(ctx->assets, ctx->policy, "lib/shell.js", shell::random_nonces());
  EXPECT_EQ(js.status, 200);
  // The policy travels with the HTML page; a script is sent without one.
  EXPECT_EQ(js.csp, "");
  EXPECT_EQ(js.mime, "text/javascript; charset=utf-8");
  EXPECT_EQ(shell::serve_asset(ctx->assets, ctx->policy, "missing.html", shell::random_nonces()).status, 404);
  // The path is not resolved upwards to an existing page, so ".." ends in 404.
  EXPECT_EQ(shell::serve_asset(ctx->assets, ctx->policy, "../index.html", shell::random_nonces()).status, 404);
}

}  // namespace
