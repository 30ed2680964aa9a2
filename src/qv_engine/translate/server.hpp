#pragma once
// translate::server: translations of the user's speech made by the service, and the guard
// that every such translation passes before a peer uses it (once on the speaker's device,
// again on each listener's). The service is reached through Brain; the application
// provides the implementation over its service client.
//
// accept, cyrillic_share and poses_as_system are pure and may be called from any thread;
// the guard's patterns are compiled once, on first use.

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qv_engine::translate::server {

// One server request; owned by its request thread.
struct Request {
  std::string from;                  // "en" or "ru"
  std::vector<std::string> targets;  // sorted, no duplicates, never empty
  std::string text;                  // at most 400 characters
  std::vector<std::string> context;  // the previous final phrases, oldest first
};

using Pairs = std::vector<std::pair<std::string, std::string>>;

// translate::server::Brain: blocking; called on request threads only, possibly several at
// once, so implementations are thread-safe.
class Brain {
 public:
  virtual ~Brain() = default;
  virtual std::optional<Pairs> translate(const Request& request) = 0;
};

// The share of Cyrillic letters among the text's letters; 0 without letters.
float cyrillic_share(std::string_view text);
// Whether the candidate adds a chat role label, the product's name, or talk about being a
// language model, a glossary or markup that the source did not say.
bool poses_as_system(std::string_view source, std::string_view candidate);
// The cleaned candidate, or nothing when it is refused.
std::optional<std::string> accept(std::string_view source, std::string_view lang, std::string_view candidate);

}  // namespace qv_engine::translate::server
