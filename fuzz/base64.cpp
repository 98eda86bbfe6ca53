// Base64 in both alphabets, as stored values and links carry it.
#include "core/base64.hpp"
#include "fuzz/fuzz.hpp"

using namespace varrowick;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto input = fuzz::bytes(data, size);
  for (const auto alphabet : {base64::Alphabet::Standard, base64::Alphabet::UrlSafe}) {
    // Any text: what decodes is written back to the same bytes.
    if (auto decoded = base64::decode(fuzz::text(data, size), alphabet)) {
      for (const auto padding : {base64::Padding::Padded, base64::Padding::Unpadded}) {
        auto again = base64::decode(base64::encode(*decoded, alphabet, padding), alphabet);
        fuzz::require(again && *again == *decoded, "decoded bytes survive encoding and decoding");
      }
    }
    // The canonical decoder takes exactly the padded encoder's text.
    if (auto canonical = base64::decode_canonical(fuzz::text(data, size), alphabet)) {
      fuzz::require(base64::encode(*canonical, alphabet, base64::Padding::Padded) == fuzz::text(data, size),
                    "canonical text is the padded encoding of its bytes");
    }
    // Any bytes: encoding and decoding give them back.
    for (const auto padding : {base64::Padding::Padded, base64::Padding::Unpadded}) {
      const std::string text = base64::encode(input, alphabet, padding);
      auto back = base64::decode(text, alphabet);
      fuzz::require(back && std::equal(back->begin(), back->end(), input.begin(), input.end()),
                    "bytes survive encoding and decoding");
    }
  }
  return 0;
}
