#pragma once
// translate::wire: the caption messages that members of a session exchange as application
// data, each sealed in a record signed with Ed25519 (RFC 8032).
//
// Record layout (integers little-endian):
//
//    0       4    6   7   8                                  72
//   +-------+----+---+---+------------------------------------+-------------------+
//   | recip | QT | 1 | 0 | Ed25519 signature (64 bytes)       | JSON (2..3072)    |
//   +-------+----+---+---+------------------------------------+-------------------+
//
// recip is the member the record is for (0: every member). The signature covers the
// context "enfhrae-gceiuae-l3", recip, the sender's member id (which the relay reports, not
// the record) and the JSON bytes as carried.
//
// A ConnKey is made per session connection from the operating system's random source and
// never stored. A Keyring holds the keys that other members announced in their "hello".
// Both belong to the translator's worker thread.

#include <array>
#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace qv_engine::translate::wire {

struct Hello {
  std::string pk;  // 64 lower-case hex digits
  uint32_t conn = 0;
  std::string ver;
  uint32_t tr = 1;
  bool operator==(const Hello&) const = default;
};
struct Want {
  std::vector<std::string> langs;
  bool operator==(const Want&) const = default;
};
struct Caption {
  uint32_t seq = 0;
  std::string lang;
  std::string text;
  bool fin = false;
  uint64_t ms = 0;
  bool operator==(const Caption&) const = default;
};
struct CaptionTr {
  uint32_t seq = 0;
  std::string lang;
  std::string text;
  std::string via;
  bool operator==(const CaptionTr&) const = default;
};
struct TrServer {
  bool on = false;
  bool operator==(const TrServer&) const = default;
};
using Msg = std::variant<Hello, Want, Caption, CaptionTr, TrServer>;

inline constexpr size_t kHeaderBytes = 72;
inline constexpr size_t kMaxJsonBytes = 3072;
inline constexpr size_t kMinRecordBytes = kHeaderBytes + 2;
inline constexpr size_t kMaxRecordBytes = kHeaderBytes + kMaxJsonBytes;
// How many caption signatures per sender are remembered to refuse replays.
inline constexpr size_t kReplayMemory = 512;

// The message as compact JSON, "t" first and the fields in their fixed order.
std::string to_json(const Msg& m);
// The message of a JSON text; nothing when it is not a known kind with all its fields.
std::optional<Msg> from_json(std::string_view json);

std::string hex(std::span<const uint8_t> bytes);
std::optional<std::vector<uint8_t>> unhex(std::string_view text);

// translate::wire::ConnKey: this member's signing key for one session connection.
class ConnKey {
 public:
  // ConnKey::new: a fresh key from 32 random bytes of the operating system.
  static ConnKey create(uint32_t me, uint32_t conn);
  // A key from a given seed (tests).
  static ConnKey from_seed(uint32_t me, uint32_t conn, std::span<const uint8_t, 32> seed);
  ~ConnKey();
  ConnKey(ConnKey&&) noexcept;
  ConnKey& operator=(ConnKey&&) noexcept;
  ConnKey(const ConnKey&) = delete;
  ConnKey& operator=(const ConnKey&) = delete;

  Hello hello(std::string version) const;
  // ConnKey::seal: the record for `recipient` (0: all), or nothing when the JSON is longer
  // than 3072 bytes.
  std::optional<std::vector<uint8_t>> seal(const Msg& msg, uint32_t recipient) const;
  // Overwrites the secret with zeros.
  void wipe();

  uint32_t me = 0;
  uint32_t conn = 0;
  std::array<uint8_t, 32> pk{};

 private:
  ConnKey() = default;
  std::array<uint8_t, 64> sk_{};  // seed followed by the public key
};

struct Known {
  Msg msg;
};
struct Learned {
  Msg msg;
};
struct Refused {
  std::string reason;
};
using Opening = std::variant<Known, Learned, Refused>;

// translate::wire::Keyring: the senders' keys, by member id.
class Keyring {
 public:
  // Keyring::open: checks and opens a record that `from` sent (as the relay says); `me` is
  // this member's id (0 while it has no ConnKey).
  Opening open(uint32_t from, uint32_t me, std::span<const uint8_t> bytes);
  bool knows(uint32_t from) const { return entries_.contains(from); }
  size_t size() const { return entries_.size(); }

 private:
  struct Entry {
    std::array<uint8_t, 32> pk{};
    uint32_t conn = 0;
    // Signatures of the captions seen on this key, oldest first (a replay repeats one).
    std::deque<std::array<uint8_t, 16>> seen;
  };
  std::map<uint32_t, Entry> entries_;
};

}  // namespace qv_engine::translate::wire
