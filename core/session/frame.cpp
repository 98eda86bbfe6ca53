#include "core/session/frame.hpp"

#include <algorithm>

#include <fmt/format.h>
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
        peer_fingerprint(identity::peer_fingerprint(stream.native_handle())) {}

  TlsSocketStream stream;
  // Every operation on `stream` runs here; see the header.
  asio::strand<asio::any_io_executor> strand;
  const Form form;
  const std::optional<std::string> peer_fingerprint;
};

namespace {

constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

VarrowickError read_failure(const boost::system::error_code& ec) {
  if (ec == asio::error::eof || ec == asio::ssl::error::stream_truncated) return VarrowickError::io(ec, "early eof");
  return VarrowickError::io(ec, "frame read");
}

// Runs on the strand.
asio::awaitable<Result<std::uint32_t>> read_length_on_strand(std::shared_ptr<TlsStream::Shared> shared,
                                                             std::uint32_t cap) {
  std::array<std::uint8_t, frame::HEADER_LEN> header{};
  if (auto [ec, n] = co_await asio::async_read(shared->stream, asio::buffer(header), use_tuple); ec) {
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
    if (auto [ec, n] = co_await asio::async_read(shared->stream, asio::buffer(out.data() + have, step), use_tuple);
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
    if (auto [ec, n] = co_await asio::async_read(shared->stream, asio::buffer(payload.data() + have, step), use_tuple);
        ec) {
      co_return tl::unexpected(read_failure(ec));
    }
  }
  co_return payload;
}

// Runs on the strand. `on_piece` is null for a plain write.
asio::awaitable<Result<void>> write_on_strand(std::shared_ptr<TlsStream::Shared> shared,
                                              std::array<std::uint8_t, frame::HEADER_LEN> header,
                                              std::span<const std::uint8_t> payload, std::size_t piece_size,
                                              const PieceCallback* on_piece) {
  if (on_piece == nullptr) {
    // The TLS layer turns each buffer into records of its own; header and
    // payload need not arrive together.
    const std::array<asio::const_buffer, 2> buffers = {asio::buffer(header),
                                                       asio::buffer(payload.data(), payload.size())};
    if (auto [ec, n] = co_await asio::async_write(shared->stream, buffers, use_tuple); ec) {
      co_return tl::unexpected(VarrowickError::io(ec, "frame write"));
    }
    co_return Result<void>{};
  }
  if (auto [ec, n] = co_await asio::async_write(shared->stream, asio::buffer(header), use_tuple); ec) {
    co_return tl::unexpected(VarrowickError::io(ec, "frame write"));
  }
  const std::size_t piece = frame::effective_piece_size(piece_size);
  for (std::size_t offset = 0; offset < payload.size(); offset += piece) {
    const std::size_t step = std::min(piece, payload.size() - offset);
    if (auto [ec, n] =
            co_await asio::async_write(shared->stream, asio::buffer(payload.data() + offset, step), use_tuple);
        ec) {
      co_return tl::unexpected(VarrowickError::io(ec, "frame write"));
    }
    (*on_piece)(step);
  }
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

asio::awaitable<Result<void>> write(std::shared_ptr<TlsStream::Shared> shared, std::span<const std::uint8_t> payload,
                                    std::size_t piece_size, const PieceCallback* on_piece) {
  // Checked before anything is written, so a refused payload leaves the
  // stream usable.
  auto header = frame::header_for(payload.size());
  if (!header) co_return tl::unexpected(header.error());
  co_return co_await on_strand(shared, write_on_strand(shared, *header, payload, piece_size, on_piece));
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
  return write(shared_, payload, 0, nullptr);
}

asio::awaitable<Result<void>> TlsStream::write_frame(std::string_view payload) {
  return write(shared_, as_bytes(payload), 0, nullptr);
}

asio::awaitable<Result<void>> TlsStream::write_frame_with_progress(std::span<const std::uint8_t> payload,
                                                                   std::size_t piece_size,
                                                                   const PieceCallback& on_piece) {
  return write(shared_, payload, piece_size, &on_piece);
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
  return write(shared_, payload, 0, nullptr);
}

asio::awaitable<Result<void>> TlsWriter::write_frame(std::string_view payload) {
  return write(shared_, as_bytes(payload), 0, nullptr);
}

}  // namespace varrowick
