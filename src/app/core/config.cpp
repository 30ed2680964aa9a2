/*
 * Assembles the fixed start-up description of the application as one AppContext value: parsed
 * version, main window, page policy, built-in assets, command grants and icon pixels. Control
 * enters at app_context, which hands the built-in version text to app_context_with; that parses
 * the text first and calls the builders only if it is valid. The main window's label ties the
 * parts together, since the grants are keyed by the same label the window is created with. The
 * builders take no input, and the only lasting state is the table of main-page command names,
 * which is made once.
 */
#include "app/core/config.hpp"

#include <cmath>

namespace qv_app::core::config {

// Declared outside the unnamed namespace below: in there it would get internal linkage, and the
// definition made at build time would no longer match it at link time.
shell::AssetTable builtin_assets();  // made at build time from ui/

namespace {

// The label has to stay kMain, because command_grants gives the main page its commands under that
// label. The background colour 28, 28, 30 is also the dark fill of window_icon.
shell::WindowSpec main_window() {
  shell::WindowSpec w;
  w.label = std::string(kMain);
  w.page = "index.html";
  w.title = std::string(kProductName);
  w.width = 1280;
  w.height = 800;
  w.min_width = 880;
  w.min_height = 520;
  w.centred = true;
  w.title_hidden = true;
  w.dark = true;
  w.background = {28, 28, 30, 255};
  w.transparent = true;
  w.shell_file_drop = false;
  w.zoom_hotkeys = false;
  return w;
}

// A dark rounded square with a bright ring: drawn, not stored, so the record needs no file.
std::vector<uint8_t> window_icon() {
  // Four bytes per pixel in red, green, blue, alpha order, row by row from the top.
  std::vector<uint8_t> px(kIconSide * kIconSide * 4);
  // The centre in pixel coordinates. For an even side it falls between two pixels, 15.5 for a side
  // of 32, which keeps the drawing symmetrical.
  const double c = (kIconSide - 1) / 2.0;
  for (int y = 0; y < kIconSide; ++y) {
    for (int x = 0; x < kIconSide; ++x) {
      uint8_t* p = &px[(y * kIconSide + x) * 4];
      // Distance beyond an inner square reaching 11.5 from the centre, zero within it. Allowing 4
      // more in any direction gives a square of half-width 15.5 with corners of radius 4. With a
      // side of 32, pixel (0, 15) has dx 4 and dy 0, so 16 passes and it is opaque; corner (0, 0)
      // has 4 and 4, so 32 fails and it is transparent.
      const double dx = std::max(std::abs(x - c) - 11.5, 0.0), dy = std::max(std::abs(y - c) - 11.5, 0.0);
      const bool inside = dx * dx + dy * dy <= 16.0;
      // The ring is at most 10 from the centre, inside the 11.5 inner square, so its pixels are
      // always opaque.
      const double r = std::hypot(x - c, y - c);
      const bool ring = r >= 6.0 && r <= 10.0;
      p[0] = ring ? 255 : 28;
      p[1] = ring ? 138 : 28;
      p[2] = ring ? 76 : 30;
      p[3] = inside ? 255 : 0;
    }
  }
  return px;
}

}  // namespace

// This list is also what command_grants allows for the main label, so a command added for the main
// page needs its name here. The views point at string literals and the vector is a function
// static, so the returned reference stays valid for callers to keep.
const std::vector<std::string_view>& main_commands() {
  // The main page calls these; translate_room is among them (the translation panel asks
  // whether the room has the service's translation).
  static const std::vector<std::string_view> kNames = {
      "allow_control",
      "app_info",
      "audio_devices",
      "audio_status",
      "auth_status",
      "avatar_of",
      "b2b_cue",
      "b2b_hand",
      "b2b_plan",
      "b2b_start",
      "b2b_stop",
      "block_member",
      "blocks_list",
      "camera_off",
      "camera_start",
      "camera_stop",
      "cancel_control_request",
      "chat_download",
      "chat_download_cancel",
      "chat_file_delete",
      "chat_hash",
      "chat_hash_drop",
      "chat_list",
      "chat_open_link",
      "chat_send",
      "chat_show_file",
      "chat_upload_chunk",
      "chat_upload_start",
      "clear_auto_allow",
      "compat_info",
      "contact_answer",
      "contact_remove",
      "contact_request",
      "contact_requests_list",
      "contacts_list",
      "control_request_info",
      "daw_running",
      "deny_control",
      "device_test_level",
      "device_test_start",
      "device_test_stop",
      "device_test_tone",
      "diag_recent",
      "diag_view",
      "dismiss_hand",
      "dismiss_host_ask",
      "dismiss_note",
      "door_api",
      "door_refresh_token",
      "door_report",
      "door_room",
      "e2e_device",
      "end_session",
      "focus_main",
      "give_host",
      "glass_state",
      "grant_speak",
      "handles_search",
      "host_ask",
      "host_release",
      "host_request",
      "inbox_poll",
      "invite_answer",
      "invite_withdraw",
      "invites_list",
      "join",
      "leave",
      "list_monitors",
      "list_sessions",
      "lower_all_hands",
      "members",
      "mute_all",
      "notify_user",
      "open_logs",
      "open_permission_settings",
      "open_quorvel_url",
      "open_verify_url",
      "overlay_info",
      "perm_diagnostics",
      "permission_intro_done",
      "permission_request",
      "permission_rows",
      "permissions_status",
      "plugin_copies",
      "plugin_install",
      "plugin_status",
      "privacy_get",
      "privacy_set",
      "raise_hand",
      "rec_open_folder",
      "rec_start",
      "rec_status",
      "rec_stop",
      "relaunch_app",
      "request_control",
      "request_keyframe",
      "reset_screen_permission",
      "revoke_control",
      "send_camera",
      "send_input",
      "send_point",
      "session_create",
      "session_invite",
      "set_host_rule",
      "set_member_role",
      "set_mini",
      "set_muted",
      "set_text_size",
      "set_unread",
      "set_view_need",
      "set_volume",
      "settings_get",
      "settings_set",
      "share_preview",
      "share_thumb",
      "signin_cancel",
      "signin_poll",
      "signin_start",
      "signout",
      "snap_rect",
      "sound_apps",
      "sound_level",
      "sound_policy",
      "sound_start",
      "sound_stop",
      "sound_stop_peer",
      "sound_volume",
      "start_share",
      "stop_share",
      "take_deeplink",
      "take_rejoin",
      "translate_get",
      "translate_mute",
      "translate_pack_cancel",
      "translate_pack_download",
      "translate_pack_remove",
      "translate_room",
      "translate_set",
      "unblock_member",
      "update_check",
      "update_install",
      "video_channel",
      "voice_permit",
      "win_ctl",
  };
  return kNames;
}

// Builds the grants label by label. The smaller windows get commands that the main page also
// holds, so allow runs more than once for such a name, each time with another label.
shell::Grants command_grants() {
  shell::Grants g;
  for (std::string_view name : main_commands()) g.allow(name, kMain);
  for (shell::OpSet set : {shell::OpSet::kEvent, shell::OpSet::kWindow, shell::OpSet::kFullscreen,
                           shell::OpSet::kApp, shell::OpSet::kImage, shell::OpSet::kMenu, shell::OpSet::kPath,
                           shell::OpSet::kResource, shell::OpSet::kTray, shell::OpSet::kWebview})
    shell::allow_set(g, set, kMain);

  for (std::string_view name : {"allow_control", "control_request_info", "deny_control", "focus_main"})
    g.allow(name, kControlRequest);
  g.allow("revoke_control", kControlBanner);
  g.allow("overlay_info", kShareFrame);
  // These three get only the event and window sets out of the ten that the main label receives.
  for (std::string_view label : {kControlRequest, kControlBanner, kShareFrame}) {
    shell::allow_set(g, shell::OpSet::kEvent, label);
    shell::allow_set(g, shell::OpSet::kWindow, label);
  }
  // control-edge: nothing at all.
  return g;
}

// Returns the error text, with the rejected version quoted, before any window, asset or grant is
// built. The designated initialisers must keep the order in which AppContext declares its members.
std::expected<AppContext, std::string> app_context_with(std::string_view version_text) {
  const auto version = qv_update::version::Version::parse(version_text);
  if (!version)
    return std::unexpected("the built-in version \"" + std::string(version_text) + "\" is not a version");
  AppContext ctx{
      .version = *version,
      .main = main_window(),
      .policy = std::string(kPolicy),
      .assets = builtin_assets(),
      .grants = command_grants(),
      .window_icon_rgba = window_icon(),
  };
  return ctx;
}

// Can fail only if kVersionText itself does not parse, so the outcome is the same on every call.
std::expected<AppContext, std::string> app_context() { return app_context_with(kVersionText); }

}  // namespace qv_app::core::config
