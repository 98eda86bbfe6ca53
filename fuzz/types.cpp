// The shared value types as they cross a session: device records and
// message envelopes, and the words of their enumerations.
#include "core/types.hpp"
#include "fuzz/fuzz.hpp"

using namespace varrowick;

namespace {

// Record needs a static parse that takes text, a serialize that returns a string, and equality.
// Text that parse refuses ends the check without a failure.
template <class Record>
void round_trip(std::string_view text) {
  auto record = Record::parse(text);
  if (!record) return;
  const std::string written = record->serialize();
  // The empty test must come first, because front on an empty string is undefined.
  fuzz::require(!written.empty() && written.front() == '{', "a record is written as a JSON object");
  auto again = Record::parse(written);
  fuzz::require(again.has_value(), "a read record reads again once written");
  fuzz::require(*again == *record, "a record survives writing and reading");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto text = fuzz::text(data, size);
  round_trip<DeviceInfo>(text);
  round_trip<MessageEnvelope>(text);
  if (auto platform = platform_from_word(text)) {
    // The word must match byte for byte, so a reader that accepted another spelling or letter case
    // of a platform would fail here.
    fuzz::require(to_string(*platform) == text, "a platform word is the platform's own");
  }
  if (auto type = message_type_from_word(text)) {
    fuzz::require(to_string(*type) == text, "a message type word is the type's own");
  }
  return 0;
}
