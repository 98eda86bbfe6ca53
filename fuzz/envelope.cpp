// Tagged control envelopes: the worker-slot file markers and liveness probe,
// and the session's pause, resume and manifest-applied messages.
#include "core/envelope.hpp"
#include "fuzz/fuzz.hpp"

using namespace varrowick;

namespace {

// A record that decodes encodes to a payload that decodes to it again.
template <class Decode, class Encode>
void round_trip(std::span<const std::uint8_t> body, Decode decode, Encode encode) {
  // The body comes without its tag byte. A refused body is a legal outcome and ends the check
  // quietly; from here on a failure is a broken property.
  auto record = decode(body);
  if (!record) return;
  auto written = encode(*record);
  fuzz::require(written.has_value(), "a decoded envelope encodes");
  // The encoder writes the tag as well, while decode expects the bytes after it, so the tag has to
  // come off before the second decode.
  auto tagged = envelope::split_tag(*written);
  fuzz::require(tagged.has_value(), "an encoded envelope has its tag");
  auto again = decode(tagged->rest);
  fuzz::require(again.has_value(), "an encoded envelope decodes");
  fuzz::require(*again == *record, "an envelope survives encoding and decoding");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto tagged = envelope::split_tag(fuzz::bytes(data, size));
  if (!tagged) return 0;
  const auto body = tagged->rest;
  switch (tagged->tag) {
    case envelope::TAG_BEGIN_FILE:
      // The lambda turns the member encode into a plain callable, so records with members and the
      // free encode_pause and encode_resume go through one template.
      round_trip(body, BeginFile::decode_after_tag, [](const BeginFile& r) { return r.encode(); });
      break;
    case envelope::TAG_END_FILE:
      round_trip(body, EndFile::decode_after_tag, [](const EndFile& r) { return r.encode(); });
      break;
    case envelope::TAG_MANIFEST_APPLIED:
      round_trip(body, ManifestApplied::decode_after_tag, [](const ManifestApplied& r) { return r.encode(); });
      break;
    case envelope::TAG_PAUSE:
      round_trip(body, envelope::decode_pause, envelope::encode_pause);
      break;
    case envelope::TAG_RESUME:
      round_trip(body, envelope::decode_resume, envelope::encode_resume);
      break;
    // Ping and pong share one body decoder, so both are checked by building a ping from the
    // decoded nonce. The tag of the input plays no part in the comparison.
    case envelope::TAG_POOL_PING:
    case envelope::TAG_POOL_PONG:
      if (auto nonce = envelope::decode_pool_ping_pong(body)) {
        const auto ping = envelope::build_pool_ping(*nonce);
        fuzz::require(ping.size() == envelope::POOL_PING_LEN, "a ping has its fixed length");
        // The subspan drops the tag byte that build_pool_ping put in front, leaving the body the
        // decoder takes.
        auto again = envelope::decode_pool_ping_pong(std::span(ping).subspan(1));
        fuzz::require(again && *again == *nonce, "a ping carries its nonce");
      }
      break;
    default:
      break;
  }
  return 0;
}
