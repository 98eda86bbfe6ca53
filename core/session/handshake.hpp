#pragma once
// The handshake frame: the first frame the dialling side sends on every
// connection, saying what the connection is for. One JSON object tagged by
// its "kind" key:
//
//   {"kind":"device","info":{DeviceInfo},"instance_id":"<uuid>","last_known_remote":"<uuid>"|null}
//   {"kind":"worker_v2","session_id":"...","slot_index":n,"device_id":"...",
//    "reconnect_for_slot":n|null,"sender_generation":n}
//
// `device` opens a control session and carries the sender's identity;
// `worker_v2` attaches the connection as a worker slot of an existing session.
// Keys are written in the order above, every key always present. The reader
// is strict (core/json.hpp) and also takes the array form that some writers
// use for tagged records: the kind text, then the fields in order, trailing
// optional fields left out.
//
// A device record's name and nickname longer than their caps are cut at a
// character boundary as the frame is read (`DeviceInfo::cap_profile_texts`),
// so a peer's long profile never reaches the session's peer record, the
// page's events or the database.
//
// Read the payload with `TlsStream::read_frame(HANDSHAKE_FRAME_CAP)`: a peer
// that has not yet said who it is gets no more than that, and parsing that
// much (in linear time, core/json.hpp) is cheap enough for an I/O thread.
// Plain values, any thread.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "core/error.hpp"
#include "core/limits.hpp"
#include "core/types.hpp"
#include "core/uuid.hpp"

namespace varrowick {

struct HandshakeFrame {
  struct Device {
    DeviceInfo info;
    // The sender's per-start instance id; nil when a peer left it out.
    Uuid instance_id;
    // The instance id the sender last saw from this peer; none when none.
    std::optional<Uuid> last_known_remote;

    friend bool operator==(const Device&, const Device&) = default;
  };

  struct WorkerV2 {
    std::string session_id;
    std::uint8_t slot_index = 0;
    // The device that dialled the slot.
    std::string device_id;
    // On a re-dial, the slot this connection replaces.
    std::optional<std::uint8_t> reconnect_for_slot;
    std::uint64_t sender_generation = 0;

    friend bool operator==(const WorkerV2&, const WorkerV2&) = default;
  };

  std::variant<Device, WorkerV2> frame;

  [[nodiscard]] const Device* device() const { return std::get_if<Device>(&frame); }
  [[nodiscard]] const WorkerV2* worker() const { return std::get_if<WorkerV2>(&frame); }

  // Compact JSON; cannot fail.
  [[nodiscard]] std::string serialize() const;
  // A frame payload to a handshake, or `error::Json` saying what was wrong.
  [[nodiscard]] static Result<HandshakeFrame> parse(std::span<const std::uint8_t> payload);
  [[nodiscard]] static Result<HandshakeFrame> parse(std::string_view payload);
  // What a listener takes as the first frame: a handshake, or the bare
  // device record that some peers send instead, read as a `device` handshake
  // with the nil instance id and no last known remote. The text is parsed
  // once; when it is neither, the error is the device record reader's.
  [[nodiscard]] static Result<HandshakeFrame> parse_inbound(std::span<const std::uint8_t> payload);

  friend bool operator==(const HandshakeFrame&, const HandshakeFrame&) = default;
};

}  // namespace varrowick
