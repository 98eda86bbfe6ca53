// The frame length prefix and the caps and read steps that follow from it.
#include <algorithm>

#include "core/session/frame.hpp"
#include "fuzz/fuzz.hpp"

using namespace varrowick;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::Draw draw(fuzz::bytes(data, size));
  std::array<std::uint8_t, frame::HEADER_LEN> header{};
  for (auto& byte : header) byte = draw.number<std::uint8_t>();
  const std::uint32_t cap = draw.number<std::uint32_t>();
  const auto have = draw.number<std::uint32_t>();

  const std::uint32_t length = frame::decode_header(header);
  fuzz::require(frame::encode_header(length) == header, "a header encodes back to its bytes");

  const bool fits = frame::check_length(length, cap).has_value();
  fuzz::require(fits == (length <= std::min(cap, MAX_FRAME_LEN)), "a length passes exactly when under both caps");
  const auto announced = frame::header_for(length);
  fuzz::require(announced.has_value() == (length <= MAX_FRAME_LEN), "a writer refuses exactly the oversize frames");
  if (announced) fuzz::require(*announced == header, "the writer's header is the reader's");

  // The buffer of a frame being read grows by steps that never pass the
  // announced length and never more than double what has arrived.
  const std::size_t step = frame::next_read_step(have, length);
  if (have >= length) {
    fuzz::require(step == 0, "no step once the payload is whole");
  } else {
    fuzz::require(step >= 1 && step <= length - have, "a step stays inside the payload");
    fuzz::require(step <= std::max<std::size_t>(frame::MIN_READ_STEP, have), "a step at most doubles the buffer");
  }
  return 0;
}
