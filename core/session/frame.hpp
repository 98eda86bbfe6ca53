#pragma once
// Frames over TLS streams: the one message unit of every peer connection.
//
//   offset 0  4 bytes       payload length, unsigned 32-bit big-endian
//   offset 4  length bytes  payload, opaque here
//
// No type byte, version or checksum; frames follow one another directly.
// What a payload means (handshake, envelope, control tag, chunk data) is the
// layer above's business. A length of 0 is a valid, empty frame.
//
// Caps: a reader refuses an announced length above the cap its caller gives
// (`MAX_FRAME_LEN` for session and slot traffic, `HANDSHAKE_FRAME_CAP` for the
// first frame of a connection) before it reads a payload byte, and it grows
// its buffer as bytes arrive rather than allocating what the peer announced,
// so a peer that announces 64 MiB and sends nothing costs 64 KiB. A writer
// refuses a payload above `MAX_FRAME_LEN` before it writes a byte.
//
// Failures are `error::Io`: "early eof" when the stream ends inside a frame,
// "frame too large" for a refused length, otherwise the TLS or socket error.
// After any failure, or after a caller abandons an operation part-way (a
// time-out, a cancellation), the stream stands inside a frame and must not be
// used for frames again. No operation has a time-out of its own: callers bound
// them (see core/limits.hpp).
//
// Threading: `TlsStream`, `TlsReader` and `TlsWriter` share one TLS connection
// and one strand. Asio's ssl::stream allows one read and one write in flight
// at the same time only when every operation on it runs on one strand, so
// every operation here is started on, and runs entirely on, that strand, from
// whatever executor the calling coroutine uses; the caller resumes on its own
// executor. Callers must still keep to one read and one write at a time: the
// session's receive loop is the only reader of its `TlsReader`, and every
// writer holds the session's async mutex around its `TlsWriter` for the whole
// `write_frame` call, so frames never interleave.
//
// Piece callbacks run on the stream's strand while the caller is suspended in
// the operation; they must be quick.
//
// Borrowed arguments (payload bytes, callbacks) must stay alive until the
// awaited operation has completed.

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/strand.hpp>

#include "core/error.hpp"
#include "core/limits.hpp"

namespace varrowick {

// The frame codec, plain code over bytes.
namespace frame {

inline constexpr std::size_t HEADER_LEN = 4;
// The first step of a growing read buffer, and the smallest.
inline constexpr std::size_t MIN_READ_STEP = 65'536;

[[nodiscard]] std::array<std::uint8_t, HEADER_LEN> encode_header(std::uint32_t length);
[[nodiscard]] std::uint32_t decode_header(std::span<const std::uint8_t, HEADER_LEN> header);

// The header for a payload of `payload_len` bytes, or "frame too large" when
// it exceeds `cap` (itself clamped to `MAX_FRAME_LEN`).
[[nodiscard]] Result<std::array<std::uint8_t, HEADER_LEN>> header_for(std::size_t payload_len,
                                                                      std::uint32_t cap = MAX_FRAME_LEN);

// Succeeds when an announced length fits `cap` (which is itself clamped to
// `MAX_FRAME_LEN`); otherwise "frame too large".
[[nodiscard]] Result<void> check_length(std::uint32_t length, std::uint32_t cap);

// How many bytes to read next into a buffer that holds `have` of `total`
// payload bytes: the buffer at most doubles per step, so what is allocated
// never runs far ahead of what the peer has actually sent.
[[nodiscard]] std::size_t next_read_step(std::size_t have, std::size_t total);

// A piece size of 0 counts as 1.
[[nodiscard]] constexpr std::size_t effective_piece_size(std::size_t piece) { return piece == 0 ? 1 : piece; }

}  // namespace frame

// Called with the byte count of each payload piece just read or written.
using PieceCallback = std::function<void(std::size_t)>;

using TlsSocketStream = boost::asio::ssl::stream<boost::asio::ip::tcp::socket>;

class TlsReader;
class TlsWriter;

// One established TLS connection over TCP, after the handshake. Used by one
// task at a time until split.
class TlsStream {
 public:
  enum class Form {
    Client,  // this device dialled
    Server,  // the peer dialled
  };

  // Takes over a stream whose TLS handshake has completed.
  TlsStream(TlsSocketStream stream, Form form);

  [[nodiscard]] Form form() const;
  // Fingerprint of the first certificate the peer presented (read once, at
  // construction); none when it presented none. Safe from any thread.
  [[nodiscard]] const std::optional<std::string>& peer_cert_fingerprint() const;

  [[nodiscard]] boost::asio::awaitable<Result<std::vector<std::uint8_t>>> read_frame(std::uint32_t cap = MAX_FRAME_LEN);
  // The two halves of read_frame, for a reader that looks at a frame's
  // length before it decides where the payload goes (a buffer of its own, or
  // nowhere). `read_frame_length` reads the length prefix only, refused above
  // `cap`; `read_payload` then reads exactly `out.size()` payload bytes into
  // `out`, calling `on_piece` (when given) after each piece of `piece_size`
  // bytes. Until the whole payload has been read the stream stands inside the
  // frame. The writers here put a frame's length inside one TLS record (at
  // its start, or right behind the leading frame written with it), so it
  // arrives whole or not at all: a wait on `read_frame_length` abandoned
  // before it completed leaves the stream between frames.
  [[nodiscard]] boost::asio::awaitable<Result<std::uint32_t>> read_frame_length(std::uint32_t cap = MAX_FRAME_LEN);
  [[nodiscard]] boost::asio::awaitable<Result<void>> read_payload(std::span<std::uint8_t> out,
                                                                  std::size_t piece_size = 0,
                                                                  const PieceCallback* on_piece = nullptr);
  // Returns once the whole frame has been handed to the socket.
  [[nodiscard]] boost::asio::awaitable<Result<void>> write_frame(std::span<const std::uint8_t> payload);
  [[nodiscard]] boost::asio::awaitable<Result<void>> write_frame(std::string_view payload);
  [[nodiscard]] boost::asio::awaitable<Result<void>> write_frame_with_progress(std::span<const std::uint8_t> payload,
                                                                               std::size_t piece_size,
                                                                               const PieceCallback& on_piece);
  // `lead` as one frame and `payload` as the next, in one operation on the
  // strand: the two headers and `lead` go out together in one TLS record,
  // then the payload straight from the caller's buffer, `on_piece` called
  // after each of its pieces (as above; `lead` is not counted). On the wire
  // the same as the two frames written one after the other.
  [[nodiscard]] boost::asio::awaitable<Result<void>> write_frames_with_progress(std::span<const std::uint8_t> lead,
                                                                                std::span<const std::uint8_t> payload,
                                                                                std::size_t piece_size,
                                                                                const PieceCallback& on_piece);

  // The two halves share the connection; it closes when both are gone.
  [[nodiscard]] std::pair<TlsReader, TlsWriter> into_split() &&;

  // Keeps `held` until the connection is closed, whoever owns the stream or
  // its halves by then (a place counted against a peer's bounds). One at a
  // time: a second replaces the first.
  void hold_while_open(std::shared_ptr<const void> held);

  struct Shared;

 private:
  std::shared_ptr<Shared> shared_;
};

// The read half. Owned by one task (a session's receive loop).
class TlsReader {
 public:
  [[nodiscard]] TlsStream::Form form() const;
  [[nodiscard]] const std::optional<std::string>& peer_cert_fingerprint() const;
  [[nodiscard]] boost::asio::awaitable<Result<std::vector<std::uint8_t>>> read_frame(std::uint32_t cap = MAX_FRAME_LEN);

 private:
  friend class TlsStream;
  explicit TlsReader(std::shared_ptr<TlsStream::Shared> shared) : shared_(std::move(shared)) {}
  std::shared_ptr<TlsStream::Shared> shared_;
};

// The write half. Shared by a session's senders behind an async mutex.
class TlsWriter {
 public:
  [[nodiscard]] TlsStream::Form form() const;
  [[nodiscard]] const std::optional<std::string>& peer_cert_fingerprint() const;
  [[nodiscard]] boost::asio::awaitable<Result<void>> write_frame(std::span<const std::uint8_t> payload);
  [[nodiscard]] boost::asio::awaitable<Result<void>> write_frame(std::string_view payload);

 private:
  friend class TlsStream;
  explicit TlsWriter(std::shared_ptr<TlsStream::Shared> shared) : shared_(std::move(shared)) {}
  std::shared_ptr<TlsStream::Shared> shared_;
};

}  // namespace varrowick
