#pragma once
// Tagged control envelopes. A frame payload that does not start with "{" is a
// tagged envelope: its first byte says what follows. This module builds and
// reads the ones that carry values of their own: the per-file markers and the
// liveness probe of a worker-slot stream, and the pause, resume and
// manifest-applied messages of the session stream. Every reader first calls
// `envelope::split_tag` and then picks the decoder by the tag.
//
// Encoders return the whole frame payload, tag byte included, ready to be
// written as one frame; decoders take the bytes after the tag. The JSON
// bodies are compact objects with their keys in declaration order. Readers
// are strict: one JSON object and nothing but white space around it, every
// key required, unknown keys skipped, a key repeated at the top level,
// nesting deeper than `MAX_JSON_DEPTH` or a value of the wrong type or range
// refused (the reader of core/json.hpp, in linear time). Every refusal is `error::Protocol` with a fixed
// prefix naming the envelope, except a short ping/pong nonce, which is
// `error::PoolPingProtocol`. Decoders change no state; the caller decides
// whether a bad envelope ends its stream.
//
// Plain code over bytes, safe from any thread; the only side effect is the
// warning about an unknown pause reason.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"

namespace varrowick {

// Why transfers pause; shared with the service's transfer state.
enum class PauseReason : std::uint8_t {
  ScreenLocked = 0,
  SystemSleep = 1,
  NetworkUnstable = 2,
};

// "screen_locked", "system_sleep", "network_unstable".
[[nodiscard]] std::string_view pause_reason_word(PauseReason reason);
// The reason for one of the three words; nothing for any other text.
[[nodiscard]] std::optional<PauseReason> pause_reason_from_word(std::string_view word);

// Opens one file on a worker slot (tag 0x10).
struct BeginFile {
  std::string task_id;
  std::uint32_t file_seq = 0;    // the sender's sequence number for this file
  std::uint64_t file_size = 0;   // bytes in the whole file
  std::uint64_t chunk_size = 0;  // bytes per chunk; the last one may be shorter
  std::uint8_t num_workers = 0;  // workers sharing the file
  std::uint8_t worker_id = 0;    // the sending worker's index among them

  [[nodiscard]] Result<std::vector<std::uint8_t>> encode() const;
  [[nodiscard]] static Result<BeginFile> decode_after_tag(std::span<const std::uint8_t> body);

  friend bool operator==(const BeginFile&, const BeginFile&) = default;
};

// Closes one file on a worker slot (tag 0x11). The receiver also sends it
// with `ok` false to turn a file away at once.
struct EndFile {
  std::string task_id;
  std::uint32_t file_seq = 0;  // as in the file's BeginFile
  bool ok = false;

  [[nodiscard]] Result<std::vector<std::uint8_t>> encode() const;
  [[nodiscard]] static Result<EndFile> decode_after_tag(std::span<const std::uint8_t> body);

  friend bool operator==(const EndFile&, const EndFile&) = default;
};

// The receiver has stored a folder manifest (tag 0xF5).
struct ManifestApplied {
  std::string task_id;

  [[nodiscard]] Result<std::vector<std::uint8_t>> encode() const;
  [[nodiscard]] static Result<ManifestApplied> decode_after_tag(std::span<const std::uint8_t> body);

  friend bool operator==(const ManifestApplied&, const ManifestApplied&) = default;
};

// Body of PAUSE (tag 0xF1).
struct PausePayload {
  std::vector<std::string> task_ids;
  PauseReason reason = PauseReason::ScreenLocked;

  friend bool operator==(const PausePayload&, const PausePayload&) = default;
};

// Body of RESUME (tag 0xF2).
struct ResumePayload {
  std::vector<std::string> task_ids;

  friend bool operator==(const ResumePayload&, const ResumePayload&) = default;
};

namespace envelope {

// First bytes of frame payloads, all of them; this module builds and reads
// BEGIN_FILE, END_FILE, PAUSE, RESUME, MANIFEST_APPLIED, POOL_PING and POOL_PONG.
inline constexpr std::uint8_t TAG_CHUNK = 0x01;             // chunk meta and ack rows (worker slot)
inline constexpr std::uint8_t TAG_BEGIN_FILE = 0x10;        // worker slot
inline constexpr std::uint8_t TAG_END_FILE = 0x11;          // worker slot
inline constexpr std::uint8_t TAG_JSON = 0x7B;              // "{": an untagged JSON message, the byte is part of it
inline constexpr std::uint8_t TAG_SESSION_SHUTDOWN = 0xF0;  // worker slot, no body
inline constexpr std::uint8_t TAG_PAUSE = 0xF1;             // session
inline constexpr std::uint8_t TAG_RESUME = 0xF2;            // session
inline constexpr std::uint8_t TAG_PING = 0xF3;              // session heartbeat
inline constexpr std::uint8_t TAG_PONG = 0xF4;              // session heartbeat
inline constexpr std::uint8_t TAG_MANIFEST_APPLIED = 0xF5;  // session
inline constexpr std::uint8_t TAG_POOL_PING = 0xF7;         // worker slot, 8-byte nonce
inline constexpr std::uint8_t TAG_POOL_PONG = 0xF8;         // worker slot, the same nonce

// Length of a built POOL_PING or POOL_PONG: the tag and a big-endian u64.
inline constexpr std::size_t POOL_PING_LEN = 9;

struct Tagged {
  std::uint8_t tag = 0;
  std::span<const std::uint8_t> rest;  // a view into the payload given to split_tag
};

// The tag and the bytes after it; an empty payload is refused.
[[nodiscard]] Result<Tagged> split_tag(std::span<const std::uint8_t> payload);

[[nodiscard]] Result<std::vector<std::uint8_t>> encode_pause(const PausePayload& pause);
// An unknown reason word reads as ScreenLocked with a warning, so that a newer
// peer's reasons still pause here.
[[nodiscard]] Result<PausePayload> decode_pause(std::span<const std::uint8_t> body);

[[nodiscard]] Result<std::vector<std::uint8_t>> encode_resume(const ResumePayload& resume);
[[nodiscard]] Result<ResumePayload> decode_resume(std::span<const std::uint8_t> body);

[[nodiscard]] std::vector<std::uint8_t> build_pool_ping(std::uint64_t nonce);
[[nodiscard]] std::vector<std::uint8_t> build_pool_pong(std::uint64_t nonce);
// The nonce from the first 8 bytes after either tag; further bytes are ignored.
[[nodiscard]] Result<std::uint64_t> decode_pool_ping_pong(std::span<const std::uint8_t> body);

}  // namespace envelope

}  // namespace varrowick
