// Inbound worker slots handed over by the session layer, and slots this
// side dials back when the peer asks for them.
#include "service/app_service.hpp"

#include "core/log.hpp"

namespace varrowick {
namespace {
// The logger is looked up by name at each use, so this file holds no static logger that would
// depend on initialisation order.
auto logger() { return log::get("varrowick_service::api"); }
}  // namespace

// The strings are taken by value because the awaitable is lazy: the body first runs when awaited,
// and the coroutine frame then still owns its copies even if the caller's are gone.
boost::asio::awaitable<void> AppService::attach_pool_slot_stream(std::string session_id, std::string device_id,
                                                                 std::uint8_t slot_index, std::uint64_t stream_id) {
  // `slot_index` is an 8-bit unsigned value, which the formatter prints as a number: slot 3 reads
  // "3", not a control character.
  logger()->warn("slot {} of session {} ({}, stream {}) not attached yet", slot_index, session_id, device_id,
                 stream_id);
  // As the body's sole coroutine keyword, this makes the function a coroutine; without it, control
  // would run off the end with no awaitable returned.
  co_return;
}

boost::asio::awaitable<void> AppService::reattach_pool_slot_stream(std::string session_id, std::string device_id,
                                                                   std::uint8_t slot_index, std::uint64_t stream_id,
                                                                   std::uint64_t sender_generation) {
  logger()->warn("slot {} of session {} ({}, stream {}, generation {}) not reattached yet", slot_index, session_id,
                 device_id, stream_id, sender_generation);
  co_return;
}

// Both session ids are plain strings, so swapped arguments still compile: this side's id goes
// first, the peer's second. `slots` is a count, not a slot index.
boost::asio::awaitable<void> AppService::handle_peer_pool_slot_request(std::string local_session_id,
                                                                       std::string remote_session_id,
                                                                       std::uint32_t slots) {
  logger()->warn("reverse slots for session {} (peer's {}, {} slots) not dialled yet", local_session_id,
                 remote_session_id, slots);
  co_return;
}

}  // namespace varrowick
