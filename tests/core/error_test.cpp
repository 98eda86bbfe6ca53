#include "core/error.hpp"

#include <cerrno>

#include <gtest/gtest.h>
#include <boost/asio/error.hpp>
#include <boost/asio/ssl/error.hpp>

namespace varrowick {
namespace {

using namespace error;

TEST(VarrowickError, DisplayTexts) {
  struct Case {
    VarrowickError error;
    std::string_view text;
  };
  const Case cases[] = {
      {DiscoveryTimeout{}, "Discovery timeout"},
      {PortUnavailable{42425}, "Port unavailable: 42425"},
      {ChunkVerifyFailed{"task_a", 7}, "Chunk verification failed: task=task_a, chunk=7"},
      {InsufficientDiskSpace{100, 50}, "Insufficient disk space: need 100 bytes, have 50"},
      {TooManyConcurrentTasks{5, 4}, "Too many concurrent transfer tasks: current=5, limit=4"},
      {FrameIoTimeout{"task_b", "chunk_meta"}, "Frame I/O timeout on task=task_b kind=chunk_meta"},
      {SourceFileChanged{"/tmp/a.bin", "size changed"},
       "Source file changed during transfer: /tmp/a.bin (size changed)"},
      {InvalidStateTransition{"Pending", "PausedPeer"}, "Invalid state transition: Pending -> PausedPeer"},
      {PauseTimeout{}, "Transfer paused beyond timeout window (24h)"},
      {Database{1, "no such table: x"}, "Database error: no such table: x"},
      {Json{"unexpected end"}, "JSON error: unexpected end"},
      {Protocol{"bad tag"}, "Protocol error: bad tag"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.error.display(), c.text);
}

TEST(VarrowickError, DebugRendering) {
  EXPECT_EQ(VarrowickError(Cancelled{}).debug(), "Cancelled");
  EXPECT_EQ(VarrowickError(TaskNotFound{"task_1"}).debug(), "TaskNotFound(\"task_1\")");
  EXPECT_EQ(VarrowickError(ChunkAckTimeout{"t", 3}).debug(), "ChunkAckTimeout { task_id: \"t\", chunk_index: 3 }");
}

TEST(VarrowickError, StreamDeadAndRetriableClassification) {
  struct Case {
    std::string_view name;
    VarrowickError error;
    bool stream_dead;
    bool retriable;
  };
  const Case cases[] = {
      {"close_notify text",
       VarrowickError::io(std::error_code{}, "peer closed connection without sending TLS close_notify"), true, false},
      {"peer closed text", VarrowickError::io(std::make_error_code(std::errc::io_error), "Peer Closed"), true, false},
      {"reset in capitals", VarrowickError::io(std::error_code{}, "CONNECTION RESET by remote"), true, false},
      {"unexpected eof", VarrowickError::io(make_unexpected_eof(), "whatever"), true, false},
      {"asio eof", VarrowickError::io(boost::system::error_code(boost::asio::error::eof)), true, false},
      {"tls truncated", VarrowickError::io(boost::system::error_code(boost::asio::ssl::error::stream_truncated)), true,
       false},
      {"ECONNRESET", VarrowickError::io_from_errno(ECONNRESET), true, false},
      {"EPIPE", VarrowickError::io_from_errno(EPIPE), true, false},
      {"ECONNABORTED", VarrowickError::io_from_errno(ECONNABORTED), true, false},
      {"ENOTCONN", VarrowickError::io_from_errno(ENOTCONN), true, false},
      {"asio reset", VarrowickError::io(boost::system::error_code(boost::asio::error::connection_reset)), true, false},
      {"timed out", VarrowickError::io(std::make_error_code(std::errc::timed_out), "read"), false, true},
      {"protocol with reset text", Protocol{"connection reset"}, false, false},
      {"frame timeout", FrameIoTimeout{"t", "chunk_data"}, false, true},
      {"ack timeout", ChunkAckTimeout{"t", 1}, false, true},
      {"verify failed", ChunkVerifyFailed{"t", 1}, false, false},
      {"cancelled", Cancelled{}, false, false},
      {"database", Database{5, "database is locked"}, false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.error.is_stream_dead(), c.stream_dead) << c.name;
    EXPECT_EQ(c.error.is_retriable_chunk_error(), c.retriable) << c.name;
  }
}

TEST(VarrowickError, SourceKeepsWrappedIoError) {
  EXPECT_FALSE(VarrowickError(TaskNotFound{"x"}).source().has_value());
  const auto err = VarrowickError::io_from_errno(ECONNRESET, "write");
  ASSERT_TRUE(err.source().has_value());
  EXPECT_EQ(err.source()->value(), ECONNRESET);
  EXPECT_EQ(io_kind(*err.source()), IoKind::ConnectionReset);
  EXPECT_EQ(err.kind(), ErrorKind::Io);
}

TEST(VarrowickError, ResultCarriesError) {
  auto f = []() -> Result<int> { return fail(TextTooLong{}); };
  const auto r = f();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), ErrorKind::TextTooLong);
}

}  // namespace
}  // namespace varrowick
