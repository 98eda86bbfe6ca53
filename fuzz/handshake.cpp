// The first frame of every connection, read before the peer is known.
#include "core/session/handshake.hpp"
#include "fuzz/fuzz.hpp"

using namespace varrowick;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto frame = HandshakeFrame::parse(fuzz::bytes(data, size));
  if (!frame) return 0;
  const std::string written = frame->serialize();
  auto again = HandshakeFrame::parse(written);
  fuzz::require(again.has_value(), "a read handshake reads again once written");
  fuzz::require(*again == *frame, "a handshake survives writing and reading");
  // Equal frames could still be written differently, for example with another field order, so the
  // text is compared as well as the value.
  fuzz::require(again->serialize() == written, "writing a handshake is stable");
  return 0;
}
