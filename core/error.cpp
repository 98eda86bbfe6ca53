/*
 * Turns failures into error values, classifies them and renders them as text. I/O failures enter
 * through the `io` builders, which bring Asio's end-of-stream codes and errno values to one
 * `std::error_code` form that `io_kind` can sort. The retry and stream-dead queries build on that
 * sorting. The two text renderings each visit the payload variant, and the kind name comes from a
 * table indexed by the variant's position, so variant, enum and table must keep the same order.
 * The only shared state is one immutable error category.
 */
#include "core/error.hpp"

#include <fmt/format.h>
#include <boost/asio/error.hpp>
#include <boost/asio/ssl/error.hpp>

namespace varrowick {

namespace {

// Category for end of input found without an OS error. Value 1 is its one defined code; the
// category keeps it apart from errno 1, which means something else.
class IoCategory final : public std::error_category {
 public:
  const char* name() const noexcept override { return "varrowick.io"; }
  std::string message(int value) const override { return value == 1 ? "unexpected end of input" : "unknown I/O error"; }
};

// Error categories compare by address, so codes made in `make_unexpected_eof` and tested in
// `io_kind` must refer to this one instance. Initialisation of the local static is thread-safe and
// happens on first use.
const IoCategory& io_category() {
  static const IoCategory category;
  return category;
}

// Adds the quotes and nothing else: characters inside the text are not escaped, so the result is
// meant for reading, not for parsing back.
std::string in_quotes(std::string_view text) { return fmt::format("\"{}\"", text); }

}  // namespace

namespace error {

std::error_code make_unexpected_eof() { return {1, io_category()}; }

// Comparison with `std::errc` goes through the code's own category, which maps its values to
// portable conditions. A code whose category has no such mapping ends as `Other`.
IoKind io_kind(const std::error_code& code) {
  // Needs its own test: this category maps to no `std::errc` value, so without it the code would
  // fall through to `Other`.
  if (code.category() == io_category() && code.value() == 1) return IoKind::UnexpectedEof;
  // A zero value means no error in whatever category, as in an `Io` that carries only a message.
  if (!code) return IoKind::Other;
  if (code == std::errc::connection_reset) return IoKind::ConnectionReset;
  if (code == std::errc::connection_aborted) return IoKind::ConnectionAborted;
  if (code == std::errc::not_connected) return IoKind::NotConnected;
  if (code == std::errc::broken_pipe) return IoKind::BrokenPipe;
  if (code == std::errc::timed_out) return IoKind::TimedOut;
  if (code == std::errc::no_such_file_or_directory) return IoKind::NotFound;
  // Two separate conditions, EACCES and EPERM in errno terms, share one kind.
  if (code == std::errc::permission_denied || code == std::errc::operation_not_permitted)
    return IoKind::PermissionDenied;
  if (code == std::errc::file_exists) return IoKind::AlreadyExists;
  return IoKind::Other;
}

// Context comes first, then the code's text: message "read" with a connection reset gives "read: "
// followed by the platform's wording. With a zero code the message stands alone, and may be empty.
std::string io_display(const Io& io) {
  if (!io.code) return io.message;
  if (io.message.empty()) return io.code.message();
  return fmt::format("{}: {}", io.message, io.code.message());
}

// Decides by kind first and by wording second. A code that `io_kind` cannot place, such as one
// from a TLS library, can still count as dead through its text.
bool is_stream_dead_io_error(const Io& io) {
  switch (io_kind(io.code)) {
    case IoKind::ConnectionReset:
    case IoKind::ConnectionAborted:
    case IoKind::NotConnected:
    case IoKind::BrokenPipe:
    case IoKind::UnexpectedEof:
      return true;
    // Every other kind, `TimedOut` included, goes on to the text search rather than being ruled
    // out here.
    default:
      break;
  }
  // Searches the combined text, so a phrase in the caller's context message counts as much as one
  // in the code's own message.
  std::string text = io_display(io);
  // Lowers ASCII letters only, independent of locale. The phrases below must therefore be written
  // in lower case: "Broken pipe" becomes "broken pipe" and matches.
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  for (std::string_view needle :
       {"close_notify", "peer closed", "connection closed", "connection reset", "broken pipe"}) {
    if (text.find(needle) != std::string::npos) return true;
  }
  return false;
}

}  // namespace error

VarrowickError VarrowickError::io(std::error_code code, std::string message) {
  return VarrowickError(error::Io{code, std::move(message)});
}

VarrowickError VarrowickError::io(const boost::system::error_code& code, std::string message) {
  namespace asio_error = boost::asio::error;
  // Asio reports these two in categories of its own, which `io_kind` would sort as `Other`.
  // Replacing the code makes both count as a dead stream; the original code is dropped, the
  // message kept.
  if (code == asio_error::eof || code == boost::asio::ssl::error::stream_truncated) {
    return io(error::make_unexpected_eof(), std::move(message));
  }
  // The cast selects the `std::error_code` overload. Without it the call would resolve to this
  // same function and recurse without end.
  return io(static_cast<std::error_code>(code), std::move(message));
}

// Takes the errno value as an argument, so the caller must save it before another call can
// overwrite it.
VarrowickError VarrowickError::io_from_errno(int errno_value, std::string message) {
  return io(std::error_code(errno_value, std::system_category()), std::move(message));
}

// The returned view points into static storage and stays valid for the life of the program.
std::string_view kind_name(ErrorKind kind) {
  static constexpr std::string_view names[] = {
      "DiscoveryTimeout",
      "DeviceUnreachable",
      "PortUnavailable",
      "TlsHandshakeFailed",
      "PairingRejected",
      "TaskNotFound",
      "ChunkVerifyFailed",
      "RecvWatchdogInterrupted",
      "FileWriteFailed",
      "Database",
      "Io",
      "Json",
      "SessionNotReady",
      "InvalidStateTransition",
      "Cancelled",
      "PauseTimeout",
      "NetworkUnstableTimeout",
      "TextTooLong",
      "InsufficientDiskSpace",
      "TooManyConcurrentTasks",
      "FrameIoTimeout",
      "ChunkAckTimeout",
      "SourceFileChanged",
      "FolderManifestNotReady",
      "PoolPingTimeout",
      "PoolPingProtocol",
      "Protocol",
  };
  // Checks the count only. Two swapped names would still compile and mislabel both kinds.
  static_assert(std::size(names) == std::variant_size_v<VarrowickError::Payload>);
  // The index is not range-checked, so `kind` must be one of the declared enumerators.
  return names[static_cast<std::size_t>(kind)];
}

// `operator==` compares this text together with the kind, so rewording affects equality too, and a
// field not printed here, such as the `Database` code, plays no part in it.
std::string VarrowickError::display() const {
  using namespace error;
  // One overload per alternative: a payload type added to the variant without one here stops
  // `std::visit` from compiling.
  struct Visitor {
    std::string operator()(const DiscoveryTimeout&) const { return "Discovery timeout"; }
    std::string operator()(const DeviceUnreachable& e) const { return "Device unreachable: " + e.message; }
    std::string operator()(const PortUnavailable& e) const { return fmt::format("Port unavailable: {}", e.port); }
    std::string operator()(const TlsHandshakeFailed& e) const { return "TLS handshake failed: " + e.message; }
    std::string operator()(const PairingRejected&) const { return "Pairing rejected"; }
    std::string operator()(const TaskNotFound& e) const { return "Task not found: " + e.task_id; }
    std::string operator()(const ChunkVerifyFailed& e) const {
      return fmt::format("Chunk verification failed: task={}, chunk={}", e.task_id, e.chunk_index);
    }
    std::string operator()(const RecvWatchdogInterrupted& e) const {
      return fmt::format("Recv watchdog interrupted: task={}, chunk={}", e.task_id, e.chunk_index);
    }
    std::string operator()(const FileWriteFailed& e) const { return "File write failed: " + e.message; }
    std::string operator()(const error::Database& e) const { return "Database error: " + e.message; }
    std::string operator()(const Io& e) const { return "IO error: " + io_display(e); }
    std::string operator()(const Json& e) const { return "JSON error: " + e.message; }
    std::string operator()(const SessionNotReady&) const { return "Session not ready"; }
    std::string operator()(const InvalidStateTransition& e) const {
      return fmt::format("Invalid state transition: {} -> {}", e.from, e.to);
    }
    std::string operator()(const Cancelled&) const { return "Operation cancelled"; }
    // The 24h is fixed text; the payload carries no duration.
    std::string operator()(const PauseTimeout&) const { return "Transfer paused beyond timeout window (24h)"; }
    std::string operator()(const NetworkUnstableTimeout& e) const {
      return "Network unstable timeout for task " + e.task_id;
    }
    std::string operator()(const TextTooLong&) const { return "Text message too long"; }
    std::string operator()(const InsufficientDiskSpace& e) const {
      return fmt::format("Insufficient disk space: need {} bytes, have {}", e.needed, e.available);
    }
    std::string operator()(const TooManyConcurrentTasks& e) const {
      return fmt::format("Too many concurrent transfer tasks: current={}, limit={}", e.current, e.limit);
    }
    std::string operator()(const FrameIoTimeout& e) const {
      return fmt::format("Frame I/O timeout on task={} kind={}", e.task_id, e.frame_kind);
    }
    std::string operator()(const ChunkAckTimeout& e) const {
      return fmt::format("Chunk ACK timeout on task={} chunk={}", e.task_id, e.chunk_index);
    }
    std::string operator()(const SourceFileChanged& e) const {
      return fmt::format("Source file changed during transfer: {} ({})", e.file_path, e.reason);
    }
    std::string operator()(const FolderManifestNotReady& e) const {
      return "Folder manifest not ready for task " + e.task_id;
    }
    std::string operator()(const PoolPingTimeout&) const { return "Pool slot ping timed out"; }
    std::string operator()(const PoolPingProtocol& e) const { return "Pool slot ping protocol error: " + e.message; }
    std::string operator()(const Protocol& e) const { return "Protocol error: " + e.message; }
  };
  return std::visit(Visitor{}, payload_);
}

std::string VarrowickError::debug() const {
  using namespace error;
  const std::string_view name = kind_name(kind());
  // A local struct cannot use the enclosing function's variables, so the kind name is handed in as
  // a member.
  struct Visitor {
    std::string_view name;
    // Form for payloads shown as one bare string, for example `Json("bad token")`.
    std::string unnamed(const std::string& v) const { return fmt::format("{}({})", name, in_quotes(v)); }
    std::string operator()(const DiscoveryTimeout&) const { return std::string(name); }
    std::string operator()(const DeviceUnreachable& e) const { return unnamed(e.message); }
    std::string operator()(const PortUnavailable& e) const { return fmt::format("{}({})", name, e.port); }
    std::string operator()(const TlsHandshakeFailed& e) const { return unnamed(e.message); }
    std::string operator()(const PairingRejected&) const { return std::string(name); }
    std::string operator()(const TaskNotFound& e) const { return unnamed(e.task_id); }
    std::string operator()(const ChunkVerifyFailed& e) const {
      // Doubled braces print as single ones: task "a" and chunk 3 give `ChunkVerifyFailed {
      // task_id: "a", chunk_index: 3 }`.
      return fmt::format("{} {{ task_id: {}, chunk_index: {} }}", name, in_quotes(e.task_id), e.chunk_index);
    }
    std::string operator()(const RecvWatchdogInterrupted& e) const {
      return fmt::format("{} {{ task_id: {}, chunk_index: {} }}", name, in_quotes(e.task_id), e.chunk_index);
    }
    std::string operator()(const FileWriteFailed& e) const { return unnamed(e.message); }
    std::string operator()(const error::Database& e) const {
      // Includes the numeric code, which `display` leaves out.
      return fmt::format("{}({{ code: {}, message: {} }})", name, e.code, in_quotes(e.message));
    }
    std::string operator()(const Io& e) const {
      // The category name is needed to read the number, since equal values differ in meaning
      // between categories. An early end without context gives `Io({ category: varrowick.io, code:
      // 1, message: "unexpected end of input" })`.
      return fmt::format("{}({{ category: {}, code: {}, message: {} }})", name, e.code.category().name(),
                         e.code.value(), in_quotes(io_display(e)));
    }
    std::string operator()(const Json& e) const { return unnamed(e.message); }
    std::string operator()(const SessionNotReady&) const { return std::string(name); }
    std::string operator()(const InvalidStateTransition& e) const {
      return fmt::format("{} {{ from: {}, to: {} }}", name, in_quotes(e.from), in_quotes(e.to));
    }
    std::string operator()(const Cancelled&) const { return std::string(name); }
    std::string operator()(const PauseTimeout&) const { return std::string(name); }
    std::string operator()(const NetworkUnstableTimeout& e) const {
      return fmt::format("{} {{ task_id: {} }}", name, in_quotes(e.task_id));
    }
    std::string operator()(const TextTooLong&) const { return std::string(name); }
    std::string operator()(const InsufficientDiskSpace& e) const {
      return fmt::format("{} {{ needed: {}, available: {} }}", name, e.needed, e.available);
    }
    std::string operator()(const TooManyConcurrentTasks& e) const {
      return fmt::format("{} {{ current: {}, limit: {} }}", name, e.current, e.limit);
    }
    std::string operator()(const FrameIoTimeout& e) const {
      return fmt::format("{} {{ task_id: {}, frame_kind: {} }}", name, in_quotes(e.task_id), in_quotes(e.frame_kind));
    }
    std::string operator()(const ChunkAckTimeout& e) const {
      return fmt::format("{} {{ task_id: {}, chunk_index: {} }}", name, in_quotes(e.task_id), e.chunk_index);
    }
    std::string operator()(const SourceFileChanged& e) const {
      return fmt::format("{} {{ file_path: {}, reason: {} }}", name, in_quotes(e.file_path), in_quotes(e.reason));
    }
    std::string operator()(const FolderManifestNotReady& e) const { return unnamed(e.task_id); }
    std::string operator()(const PoolPingTimeout&) const { return std::string(name); }
    std::string operator()(const PoolPingProtocol& e) const { return unnamed(e.message); }
    std::string operator()(const Protocol& e) const { return unnamed(e.message); }
  };
  return std::visit(Visitor{name}, payload_);
}

// An `Io` yields its code even when that is zero, so a present result does not by itself prove an
// OS error.
std::optional<std::error_code> VarrowickError::source() const {
  if (const auto* io_error = as<error::Io>()) return io_error->code;
  return std::nullopt;
}

// Kinds other than `Io` are never dead streams here, whatever their message says.
bool VarrowickError::is_stream_dead() const {
  const auto* io_error = as<error::Io>();
  return io_error != nullptr && error::is_stream_dead_io_error(*io_error);
}

// Both timeouts qualify outright. An `Io` qualifies unless its stream is dead: a connection reset
// gives false, while a permission failure with no dead-stream phrase in its text gives true.
bool VarrowickError::is_retriable_chunk_error() const {
  switch (kind()) {
    case ErrorKind::FrameIoTimeout:
    case ErrorKind::ChunkAckTimeout:
      return true;
    case ErrorKind::Io:
      return !is_stream_dead();
    // A newly added kind is not retriable until it is listed above.
    default:
      return false;
  }
}

}  // namespace varrowick
