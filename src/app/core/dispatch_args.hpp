#pragma once
// dispatch arguments: how a command's arguments are read from a page call. Each argument
// is a member of the call's JSON object with a fixed kind; a failure names the key and
// the command in the text the page gets. Also the four records that some commands take
// (remote-input events, the shared sound, the view statistics, the translation change).
//
// Pure functions of the call's payload; any thread.

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "support/shell/call.hpp"

namespace qv_app::core::dispatch {

using shell::CommandCall;
using shell::PageChannel;
using shell::Responder;

// One remote-input event from the controlling viewer's page.
struct UiInput {
  std::string k;   // "move", "btn", "wheel", "key", "text", "release"
  uint16_t x = 0;  // 0 (left) to 65535 (right) across the shared picture
  uint16_t y = 0;  // 0 (top) to 65535 (bottom)
  uint8_t b = 0;   // mouse button
  bool d = false;  // button or key goes down
  int32_t dx = 0;  // wheel steps
  int32_t dy = 0;
  std::string code;  // keyboard-event code name: "Space", "MetaLeft"
  std::string s;     // text of a "text" event
  bool operator==(const UiInput&) const = default;
};

// The application sound to share.
struct SoundSpec {
  std::string mode;  // "app" or "computer"
  std::string app;
  std::string app_name;
  std::string app2;
  std::string app2_name;
  std::vector<std::string> exclude;
  float level1 = 1.0f;
  float level2 = 1.0f;
  bool operator==(const SoundSpec&) const = default;
};

// How the page shows the shared picture.
struct ViewStats {
  uint32_t w = 0;
  uint32_t h = 0;
  double fps_decoded = 0;
  double decode_ms = 0;
  double fps_rendered = 0;
  bool operator==(const ViewStats&) const = default;
};

// A change of the translation settings; an absent field changes nothing.
struct TrPatch {
  std::optional<std::string> mode;
  std::optional<std::string> to_lang;
  std::optional<std::string> quality;
  std::optional<bool> share_speech;
  std::optional<std::string> my_lang;
  std::optional<float> voice_gain;
  std::optional<std::string> asr;
  // session_server: absent leaves the session's choice; set(nullopt) clears it.
  std::optional<std::optional<bool>> session_server;
  bool operator==(const TrPatch&) const = default;
};

// The kinds of command arguments.
enum class ArgKind : uint8_t {
  kText,
  kBool,
  kU32,
  kI64,
  kU64,
  kUsize,
  kF32,
  kF64,
  kTextOpt,
  kBoolOpt,
  kI64Opt,
  kRectOpt,  // absent or null: nothing
  kJson,
  kJsonOpt,  // any JSON value, kept as its text
  kInputs,
  kSoundSpec,
  kViewStats,
  kTrPatch,
  kChannel,
};

struct ArgSpec {
  std::string_view key;
  ArgKind kind;
};

// The JSON text of a value kept whole (kJson).
struct JsonText {
  std::string text;
};

using ArgValue = std::variant<std::monostate, std::string, bool, uint64_t, int64_t, double, std::array<double, 4>,
                              JsonText, std::vector<UiInput>, SoundSpec, ViewStats, TrPatch, PageChannel>;

// The decoded arguments of one call, in table order. Accessors take the argument's index;
// asking for the wrong kind is a programming error (it aborts).
class Args {
 public:
  explicit Args(std::vector<ArgValue> values) : values_(std::move(values)) {}
  const std::string& text(size_t i) const;
  std::optional<std::string> text_opt(size_t i) const;
  bool flag(size_t i) const;
  std::optional<bool> flag_opt(size_t i) const;
  uint32_t u32(size_t i) const;
  uint64_t u64(size_t i) const;
  int64_t i64(size_t i) const;
  std::optional<int64_t> i64_opt(size_t i) const;
  float f32(size_t i) const;
  double f64(size_t i) const;
  std::optional<std::array<double, 4>> rect_opt(size_t i) const;
  const std::string& json(size_t i) const;  // "null" when an optional JSON is absent
  const std::vector<UiInput>& inputs(size_t i) const;
  const SoundSpec& sound_spec(size_t i) const;
  const ViewStats& view_stats(size_t i) const;
  const TrPatch& tr_patch(size_t i) const;
  const PageChannel& channel(size_t i) const;
  size_t size() const { return values_.size(); }

 private:
  std::vector<ArgValue> values_;
};

// read_args: the arguments of `call` for command `command`, in the order of `specs`; the
// first failure stops the reading and is the text for the page.
std::expected<Args, std::string> read_args(std::string_view command, std::span<const ArgSpec> specs,
                                           const CommandCall& call);

// Reply values in the forms commands answer with.
std::string reply_null();
std::string reply_text(std::string_view text);
std::string reply_u32(uint32_t v);
std::string reply_f32(float v);  // null when not finite

}  // namespace qv_app::core::dispatch
