#pragma once
// What the receiving end of a worker slot does between files, as plain code
// over records (the slot loop around it only reads, writes, looks up and
// edits the pool slot). The receiving counterpart of the sending half in
// slot_sender.hpp; the file itself is slot_receiver.hpp's.
//
//   input                                  decision
//   frame 0x10 BEGIN_FILE (decodes)        ServeFile: look up the task, serve the file
//   frame 0xF7 POOL_PING, >= 8 bytes       Reply: POOL_PONG with the same nonce
//   frame 0xF7 POOL_PING, shorter          ReadOn (malformed, logged)
//   frame 0x11 END_FILE                    ReadOn: what is left of a file that ended here
//   frame 0x01 chunk header (decodes)      DrainChunk: read and drop its data frame
//   frame 0xF0 SESSION_SHUTDOWN            Close: the slot is Dead whatever its state
//   empty frame, any other tag, a          Refuse: the slot is Dead, the loop ends with
//     BeginFile or chunk header that          the error (`error::Protocol`)
//     does not decode
//   TaskMissing (no task for a BeginFile)  RefuseFile: EndFile ok=false, then as Refuse
//   ResidueDropped (data frame dropped)    Reply: ChunkAck ok=false, reason
//                                            RecvWatchdogInterrupted when the file's
//                                            watchdog fired, none otherwise
//
// A Reply whose write fails ends the loop (the slot Dead) without an error:
// the stream is gone. Pure functions, callable from any thread.

#include <cstdint>
#include <optional>
#include <span>
#include <variant>
#include <vector>

#include "core/envelope.hpp"
#include "core/error.hpp"
#include "core/parallel_transfer/records.hpp"

namespace varrowick::parallel_transfer::recv_idle {

// A frame read between files.
struct FrameRead {
  std::span<const std::uint8_t> frame;
};
// The receive task of a served BeginFile could not be found or set up.
struct TaskMissing {
  BeginFile begin;
  VarrowickError error;
};
// The data frame of a residue chunk header was read and dropped; whether the
// file the slot last served has been given up by its watchdog.
struct ResidueDropped {
  WorkerChunkMeta meta;
  bool watchdog_fired = false;
};

using Input = std::variant<FrameRead, TaskMissing, ResidueDropped>;

// Mark the slot Busy with this file, look up its task and serve it.
struct ServeFile {
  BeginFile begin;
};
// Write this frame back; `what` names it for the log.
struct Reply {
  enum class What : std::uint8_t { PoolPong, ResidueNack };
  What what = What::PoolPong;
  std::vector<std::uint8_t> frame;
};
// Nothing to answer; read the next frame. `malformed` holds why a ping was
// not answered; none for a residue EndFile.
struct ReadOn {
  std::optional<VarrowickError> malformed;
};
// A chunk header of a file that already ended here: read its data frame,
// at most `data_cap` bytes, drop it and come back with ResidueDropped.
struct DrainChunk {
  WorkerChunkMeta meta;
  std::uint32_t data_cap = 0;
};
// The peer's session is shutting down: the slot is Dead, the loop ends.
struct Close {};
// Write `end_file` (EndFile ok=false; empty when the task id does not
// encode, and a failed write changes nothing), then as Refuse.
struct RefuseFile {
  std::vector<std::uint8_t> end_file;
  VarrowickError error;
};
// The slot is Dead and the loop ends with `error`.
struct Refuse {
  VarrowickError error;
};

using Decision = std::variant<ServeFile, Reply, ReadOn, DrainChunk, Close, RefuseFile, Refuse>;

// What to do with `input`. A residue chunk's data frame is capped at the
// smaller of its header's length and `max_chunk_size`, the largest chunk
// size this receiver accepts.
[[nodiscard]] Decision interpret(const Input& input, std::uint64_t max_chunk_size);

}  // namespace varrowick::parallel_transfer::recv_idle
