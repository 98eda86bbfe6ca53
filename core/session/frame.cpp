#include "core/session/frame.hpp"

#include <algorithm>

#include <fmt/format.h>
#include <openssl/ssl.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "core/identity.hpp"

namespace varrowick {

namespace asio = boost::asio;

namespace frame {

std::array<std::uint8_t, HEADER_LEN> encode_header(std::uint32_t length) {
  return {static_cast<std::uint8_t>(length >> 24), static_cast<std::uint8_t>(length >> 16),
          static_cast<std::uint8_t>(length >> 8), static_cast<std::uint8_t>(length)};
}

std::uint32_t decode_header(std::span<const std::uint8_t, HEADER_LEN> header) {
  return (std::uint32_t{header[0]} << 24) | (std::uint32_t{header[1]} << 16) | (std::uint32_t{header[2]} << 8) |
         std::uint32_t{header[3]};
}

Result<std::array<std::uint8_t, HEADER_LEN>> header_for(std::size_t payload_len, std::uint32_t cap) {
  const std::uint32_t limit = std::min(cap, MAX_FRAME_LEN);
  if (payload_len > limit) {
    return tl::unexpected(
        VarrowickError::io(std::make_error_code(std::errc::message_size),
                           fmt::format("frame too large to send ({} bytes, limit {})", payload_len, limit)));
  }
  return encode_header(static_cast<std::uint32_t>(payload_len));
}

Result<void> check_length(std::uint32_t length, std::uint32_t cap) {
  const std::uint32_t limit = std::min(cap, MAX_FRAME_LEN);
  if (length > limit) {
    return tl::unexpected(VarrowickError::io(std::make_error_code(std::errc::bad_message),
                                             fmt::format("frame too large ({} bytes, limit {})", length, limit)));
  }
  return {};
}

std::size_t next_read_step(std::size_t have, std::size_t total) {
  if (have >= total) return 0;
  return std::min(total - have, std::max(MIN_READ_STEP, have));
}

}  // namespace frame

struct TlsStream::Shared {
  Shared(TlsSocketStream s, Form f)
      : stream(std::move(s)),
        strand(asio::make_strand(stream.get_executor())),
        form(f),
        peer_fingerprint(identity::peer_fingerprint(stream.native_handle())) {
    // Asio has OpenSSL free a connection's record buffers whenever they run
    // empty: for a run of data frames a free and a fresh allocation per TLS
    // record, on both ends. A frame connection keeps them (about 34 KiB).
    SSL_clear_mode(stream.native_handle(), SSL_MODE_RELEASE_BUFFERS);
  }

  // Declared first, so it goes after the connection has closed.
  std::shared_ptr<const void> held;
  TlsSocketStream stream;
  // Every operation on `stream` runs here; see the header.
  asio::strand<asio::any_io_executor> strand;
  const Form form;
  const std::optional<std::string> peer_fingerprint;
};

namespace {

constexpr auto frame_use_tuple = asio::as_tuple(asio::use_awaitable);

VarrowickError read_failure(const boost::system::error_code& ec) {
  if (ec == asio::error::eof || ec == asio::ssl::error::stream_truncated) return VarrowickError::io(ec, "early eof");
  return VarrowickError::io(ec, "frame read");
}

// Runs on the strand.
asio::awaitable<Result<std::uint32_t>> read_length_on_strand(std::shared_ptr<TlsStream::Shared> shared,
                                                             std::uint32_t cap) {
  std::array<std::uint8_t, frame::HEADER_LEN> header{};
  if (auto [ec, n] = co_await asio::async_read(shared->stream, asio::buffer(header), frame_use_tuple); ec) {
    co_return tl::unexpected(read_failure(ec));
  }
  const std::uint32_t length = frame::decode_header(header);
  if (auto ok = frame::check_length(length, cap); !ok) co_return tl::unexpected(ok.error());
  co_return length;
}

// Runs on the strand. `on_piece` is null for a read in one go.
asio::awaitable<Result<void>> read_payload_on_strand(std::shared_ptr<TlsStream::Shared> shared,
                                                     std::span<std::uint8_t> out, std::size_t piece_size,
                                                     const PieceCallback* on_piece) {
  const std::size_t piece = on_piece != nullptr ? frame::effective_piece_size(piece_size) : out.size();
  for (std::size_t have = 0; have < out.size();) {
    const std::size_t step = std::min(piece, out.size() - have);
    if (auto [ec, n] =
            co_await asio::async_read(shared->stream, asio::buffer(out.data() + have, step), frame_use_tuple);
        ec) {
      co_return tl::unexpected(read_failure(ec));
    }
    have += step;
    if (on_piece != nullptr) (*on_piece)(step);
  }
  co_return Result<void>{};
}

// Runs on the strand.
asio::awaitable<Result<std::vector<std::uint8_t>>> read_on_strand(std::shared_ptr<TlsStream::Shared> shared,
                                                                  std::uint32_t cap) {
  auto announced = co_await read_length_on_strand(shared, cap);
  if (!announced) co_return tl::unexpected(std::move(announced.error()));
  const std::uint32_t length = *announced;

  std::vector<std::uint8_t> payload;
  while (payload.size() < length) {
    const std::size_t have = payload.size();
    const std::size_t step = frame::next_read_step(have, length);
    payload.resize(have + step);
    if (auto [ec, n] =
            co_await asio::async_read(shared->stream, asio::buffer(payload.data() + have, step), frame_use_tuple);
        ec) {
      co_return tl::unexpected(read_failure(ec));
    }
  }
  co_return payload;
}

// What goes before a frame's payload: its length header and, when a short
// frame leads it (a chunk's meta before the chunk's data), that frame whole.
struct FrameHead {
  std::array<std::uint8_t, frame::HEADER_LEN> lead_header{};
  std::optional<std::span<const std::uint8_t>> lead;  // the leading frame's payload
  std::array<std::uint8_t, frame::HEADER_LEN> header{};

  [[nodiscard]] std::size_t size() const { return frame::HEADER_LEN + (lead ? frame::HEADER_LEN + lead->size() : 0); }
};

// Asio's TLS stream hands one contiguous buffer to each TLS write: a
// sequence of buffers is first copied together, up to this many bytes.
constexpr std::size_t TLS_LINEARISE_BYTES = 8192;
// The most one write takes at a time (Asio's own default; the TLS layer
// makes a record of at most 16 KiB of it per call anyway).
constexpr std::size_t MAX_WRITE = 65'536;

// How much the next write of one frame may take, from what is written so
// far. A frame that fits the TLS layer's joining copy goes in one write (one
// record); a longer one sends its head alone first and then its payload
// straight from the caller's buffer, never past the end of a progress
// piece, so that each piece is told as soon as it is written.
class PiecewiseWrite {
 public:
  PiecewiseWrite(std::size_t head, std::size_t payload, std::size_t piece, const PieceCallback* on_piece)
      : head_(head),
        whole_(head + payload <= TLS_LINEARISE_BYTES),
        piece_(frame::effective_piece_size(piece)),
        on_piece_(on_piece) {}

  std::size_t operator()(const boost::system::error_code& ec, std::size_t written) {
    if (ec) return 0;
    if (written < head_) return whole_ ? MAX_WRITE : head_ - written;
    if (on_piece_ == nullptr) return MAX_WRITE;
    const std::size_t done = written - head_;
    while (told_ + piece_ <= done) tell(piece_);
    return std::min<std::size_t>(MAX_WRITE, piece_ - done % piece_);
  }

  // Once the whole payload is written: the pieces not told yet, the last
  // one possibly short.
  void finish(std::size_t payload) {
    if (on_piece_ == nullptr) return;
    while (told_ < payload) tell(std::min(piece_, payload - told_));
  }

 private:
  void tell(std::size_t step) {
    told_ += step;
    (*on_piece_)(step);
  }

  std::size_t head_;
  bool whole_;
  std::size_t piece_;
  const PieceCallback* on_piece_;
  std::size_t told_ = 0;
};

// Runs on the strand. `on_piece` is null for a plain write. Either way the
// frame's length header starts a TLS record, and no payload byte of a long
// frame is copied before the TLS layer encrypts it.
asio::awaitable<Result<void>> write_on_strand(std::shared_ptr<TlsStream::Shared> shared, FrameHead head,
                                              std::span<const std::uint8_t> payload, std::size_t piece_size,
                                              const PieceCallback* on_piece) {
  std::array<asio::const_buffer, 4> buffers{};
  std::size_t count = 0;
  if (head.lead) {
    buffers[count++] = asio::buffer(head.lead_header);
    buffers[count++] = asio::buffer(head.lead->data(), head.lead->size());
  }
  buffers[count++] = asio::buffer(head.header);
  buffers[count++] = asio::buffer(payload.data(), payload.size());
  PiecewiseWrite pieces(head.size(), payload.size(), piece_size, on_piece);
  auto [ec, n] =
      co_await asio::async_write(shared->stream, std::span(buffers.data(), count), std::ref(pieces), frame_use_tuple);
  if (ec) co_return tl::unexpected(VarrowickError::io(ec, "frame write"));
  pieces.finish(payload.size());
  co_return Result<void>{};
}

// Runs `op` on the stream's strand, passing the caller's cancellation on to
// it. co_spawn could pass it on by itself, but (Boost 1.81) it hands the
// signal over to the strand by address, and when the operation finishes
// before the handed-over signal runs (a cancellation from another thread
// that crosses a completing read), that address is already freed. Here the
// signal that reaches the operation is shared by the hand-over and is only
// emitted on the strand.
template <class T>
asio::awaitable<T> on_strand(std::shared_ptr<TlsStream::Shared> shared, asio::awaitable<T> op) {
  auto relay = std::make_shared<asio::cancellation_signal>();
  asio::cancellation_state state = co_await asio::this_coro::cancellation_state;
  asio::cancellation_slot caller = state.slot();
  if (caller.is_connected()) {
    caller.assign([relay, strand = shared->strand](asio::cancellation_type type) {
      asio::dispatch(strand, [relay, type] { relay->emit(type); });
    });
  }
  struct Detach {
    asio::cancellation_slot slot;
    ~Detach() {
      if (slot.is_connected()) slot.clear();
    }
  } detach{caller};
  co_return co_await asio::co_spawn(shared->strand, std::move(op),
                                    asio::bind_cancellation_slot(relay->slot(), asio::use_awaitable));
}

asio::awaitable<Result<std::vector<std::uint8_t>>> read(const std::shared_ptr<TlsStream::Shared>& shared,
                                                        std::uint32_t cap) {
  return on_strand(shared, read_on_strand(shared, cap));
}

// `lead`, when given, is written as a frame of its own before the one whose
// payload is `payload`.
asio::awaitable<Result<void>> write(std::shared_ptr<TlsStream::Shared> shared,
                                    std::optional<std::span<const std::uint8_t>> lead,
                                    std::span<const std::uint8_t> payload, std::size_t piece_size,
                                    const PieceCallback* on_piece) {
  // Checked before anything is written, so a refused payload leaves the
  // stream usable.
  FrameHead head;
  if (lead) {
    auto lead_header = frame::header_for(lead->size());
    if (!lead_header) co_return tl::unexpected(lead_header.error());
    head.lead_header = *lead_header;
    head.lead = lead;
  }
  auto header = frame::header_for(payload.size());
  if (!header) co_return tl::unexpected(header.error());
  head.header = *header;
  co_return co_await on_strand(shared, write_on_strand(shared, head, payload, piece_size, on_piece));
}

std::span<const std::uint8_t> as_bytes(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

}  // namespace

TlsStream::TlsStream(TlsSocketStream stream, Form form) : shared_(std::make_shared<Shared>(std::move(stream), form)) {}

TlsStream::Form TlsStream::form() const { return shared_->form; }

const std::optional<std::string>& TlsStream::peer_cert_fingerprint() const { return shared_->peer_fingerprint; }

asio::awaitable<Result<std::vector<std::uint8_t>>> TlsStream::read_frame(std::uint32_t cap) {
  return read(shared_, cap);
}

asio::awaitable<Result<std::uint32_t>> TlsStream::read_frame_length(std::uint32_t cap) {
  return on_strand(shared_, read_length_on_strand(shared_, cap));
}

asio::awaitable<Result<void>> TlsStream::read_payload(std::span<std::uint8_t> out, std::size_t piece_size,
                                                      const PieceCallback* on_piece) {
  return on_strand(shared_, read_payload_on_strand(shared_, out, piece_size, on_piece));
}

asio::awaitable<Result<void>> TlsStream::write_frame(std::span<const std::uint8_t> payload) {
  return write(shared_, std::nullopt, payload, 0, nullptr);
}

asio::awaitable<Result<void>> TlsStream::write_frame(std::string_view payload) {
  return write(shared_, std::nullopt, as_bytes(payload), 0, nullptr);
}

asio::awaitable<Result<void>> TlsStream::write_frame_with_progress(std::span<const std::uint8_t> payload,
                                                                   std::size_t piece_size,
                                                                   const PieceCallback& on_piece) {
  return write(shared_, std::nullopt, payload, piece_size, &on_piece);
}

asio::awaitable<Result<void>> TlsStream::write_frames_with_progress(std::span<const std::uint8_t> lead,
                                                                    std::span<const std::uint8_t> payload,
                                                                    std::size_t piece_size,
                                                                    const PieceCallback& on_piece) {
  return write(shared_, lead, payload, piece_size, &on_piece);
}

void TlsStream::hold_while_open(std::shared_ptr<const void> held) {
  if (shared_) shared_->held = std::move(held);
}

std::pair<TlsReader, TlsWriter> TlsStream::into_split() && {
  auto shared = std::move(shared_);
  return {TlsReader(shared), TlsWriter(shared)};
}

TlsStream::Form TlsReader::form() const { return shared_->form; }

const std::optional<std::string>& TlsReader::peer_cert_fingerprint() const { return shared_->peer_fingerprint; }

asio::awaitable<Result<std::vector<std::uint8_t>>> TlsReader::read_frame(std::uint32_t cap) {
  return read(shared_, cap);
}

TlsStream::Form TlsWriter::form() const { return shared_->form; }

const std::optional<std::string>& TlsWriter::peer_cert_fingerprint() const { return shared_->peer_fingerprint; }

asio::awaitable<Result<void>> TlsWriter::write_frame(std::span<const std::uint8_t> payload) {
  return write(shared_, std::nullopt, payload, 0, nullptr);
}

asio::awaitable<Result<void>> TlsWriter::write_frame(std::string_view payload) {
  return write(shared_, std::nullopt, as_bytes(payload), 0, nullptr);
}

}  // namespace varrowick
