#pragma once
// The one error type of the core. Every fallible core call returns
// `Result<T>`: its value or a `VarrowickError`. A `VarrowickError` holds exactly
// one of the payload records below (a tagged union); `kind()` names which, and
// the display text is fixed per kind because it reaches logs and the user.
//
// Wrapped errors keep what the layer below said: SQLite's result code and
// message, the I/O error's `std::error_code` (its kind is read from the code,
// never from the English text) and the JSON reader's message.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <type_traits>
#include <utility>
#include <variant>

#include <boost/system/error_code.hpp>
#include <tl/expected.hpp>

namespace varrowick {

namespace error {

// One line per kind: the table reads as a list.
// clang-format off
struct DiscoveryTimeout {};
struct DeviceUnreachable { std::string message; };
struct PortUnavailable { std::uint16_t port = 0; };
struct TlsHandshakeFailed { std::string message; };
struct PairingRejected {};
struct TaskNotFound { std::string task_id; };
struct ChunkVerifyFailed { std::string task_id; std::uint64_t chunk_index = 0; };
struct RecvWatchdogInterrupted { std::string task_id; std::uint64_t chunk_index = 0; };
struct FileWriteFailed { std::string message; };
// SQLite's extended result code and its message.
struct Database { int code = 0; std::string message; };
// An I/O failure: the code says what kind it is; `message` adds context and
// may be empty, in which case the code's own message is shown.
struct Io { std::error_code code; std::string message; };
struct Json { std::string message; };
struct SessionNotReady {};
struct InvalidStateTransition { std::string from; std::string to; };
struct Cancelled {};
struct PauseTimeout {};
struct NetworkUnstableTimeout { std::string task_id; };
struct TextTooLong {};
struct InsufficientDiskSpace { std::uint64_t needed = 0; std::uint64_t available = 0; };
struct TooManyConcurrentTasks { std::uint32_t current = 0; std::uint32_t limit = 0; };
// `frame_kind` is a constant chosen by the raising code ("chunk_meta", ...).
struct FrameIoTimeout { std::string task_id; std::string_view frame_kind; };
struct ChunkAckTimeout { std::string task_id; std::uint64_t chunk_index = 0; };
struct SourceFileChanged { std::string file_path; std::string reason; };
struct FolderManifestNotReady { std::string task_id; };
struct PoolPingTimeout {};
struct PoolPingProtocol { std::string message; };
struct Protocol { std::string message; };
// clang-format on

// The kinds of I/O failure that the transfer code tells apart.
enum class IoKind {
  ConnectionReset,
  ConnectionAborted,
  NotConnected,
  BrokenPipe,
  UnexpectedEof,
  TimedOut,
  NotFound,
  PermissionDenied,
  AlreadyExists,
  Other,
};

// Classifies an error code by its category and value (errno values through
// std::errc, Asio's misc and SSL errors).
[[nodiscard]] IoKind io_kind(const std::error_code& code);

// The display text of a wrapped I/O error.
[[nodiscard]] std::string io_display(const Io& io);

// True when the I/O error shows that the stream it came from is gone.
[[nodiscard]] bool is_stream_dead_io_error(const Io& io);

// An error code of kind UnexpectedEof for code that finds a stream ended early
// without an OS error to report.
[[nodiscard]] std::error_code make_unexpected_eof();

}  // namespace error

enum class ErrorKind {
  DiscoveryTimeout,
  DeviceUnreachable,
  PortUnavailable,
  TlsHandshakeFailed,
  PairingRejected,
  TaskNotFound,
  ChunkVerifyFailed,
  RecvWatchdogInterrupted,
  FileWriteFailed,
  Database,
  Io,
  Json,
  SessionNotReady,
  InvalidStateTransition,
  Cancelled,
  PauseTimeout,
  NetworkUnstableTimeout,
  TextTooLong,
  InsufficientDiskSpace,
  TooManyConcurrentTasks,
  FrameIoTimeout,
  ChunkAckTimeout,
  SourceFileChanged,
  FolderManifestNotReady,
  PoolPingTimeout,
  PoolPingProtocol,
  Protocol,
};

class VarrowickError {
 public:
  // Alternatives in the order of `ErrorKind`.
  using Payload =
      std::variant<error::DiscoveryTimeout, error::DeviceUnreachable, error::PortUnavailable, error::TlsHandshakeFailed,
                   error::PairingRejected, error::TaskNotFound, error::ChunkVerifyFailed,
                   error::RecvWatchdogInterrupted, error::FileWriteFailed, error::Database, error::Io, error::Json,
                   error::SessionNotReady, error::InvalidStateTransition, error::Cancelled, error::PauseTimeout,
                   error::NetworkUnstableTimeout, error::TextTooLong, error::InsufficientDiskSpace,
                   error::TooManyConcurrentTasks, error::FrameIoTimeout, error::ChunkAckTimeout,
                   error::SourceFileChanged, error::FolderManifestNotReady, error::PoolPingTimeout,
                   error::PoolPingProtocol, error::Protocol>;

  template <class T>
  requires std::is_constructible_v<Payload, T&&> &&
      (!std::is_same_v<std::remove_cvref_t<T>, VarrowickError>)VarrowickError(T&& payload)
      : payload_(std::forward<T>(payload)) {}  // NOLINT: implicit by design

  // Shorthands for the wrapped kinds.
  [[nodiscard]] static VarrowickError io(std::error_code code, std::string message = {});
  // Asio's codes: end of stream and a TLS stream cut without close_notify
  // become UnexpectedEof; the rest keep their category.
  [[nodiscard]] static VarrowickError io(const boost::system::error_code& code, std::string message = {});
  [[nodiscard]] static VarrowickError io_from_errno(int errno_value, std::string message = {});

  [[nodiscard]] ErrorKind kind() const noexcept { return static_cast<ErrorKind>(payload_.index()); }
  [[nodiscard]] const Payload& payload() const noexcept { return payload_; }

  template <class T>
  [[nodiscard]] const T* as() const noexcept {
    return std::get_if<T>(&payload_);
  }

  // The fixed English text shown to users and written to logs.
  [[nodiscard]] std::string display() const;
  // Variant name with its fields, for logs.
  [[nodiscard]] std::string debug() const;

  // The wrapped error's code for `Io` (and an SQLite code for `Database`
  // through `as<error::Database>()`); none for every other kind.
  [[nodiscard]] std::optional<std::error_code> source() const;

  [[nodiscard]] bool is_stream_dead() const;
  [[nodiscard]] bool is_retriable_chunk_error() const;

  friend bool operator==(const VarrowickError& a, const VarrowickError& b) {
    return a.display() == b.display() && a.kind() == b.kind();
  }

 private:
  Payload payload_;
};

[[nodiscard]] std::string_view kind_name(ErrorKind kind);

template <class T>
using Result = tl::expected<T, VarrowickError>;

// `return fail(error::Protocol{"..."});` inside a function returning Result<T>.
template <class E>
[[nodiscard]] tl::unexpected<VarrowickError> fail(E&& e) {
  return tl::unexpected<VarrowickError>(VarrowickError(std::forward<E>(e)));
}

}  // namespace varrowick
