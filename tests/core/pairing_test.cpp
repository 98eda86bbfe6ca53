/*
 * Checks the JSON text of pairing payloads and the links made from it. sample() fixes each field
 * except the name, so expected text can be written out literally, and data_of() leads a link back
 * to its JSON by cutting off the prefix and undoing the base64. The tests go from the JSON alone,
 * to the link around it, to names that need escaping or repair on the way.
 */
#include "core/pairing.hpp"

#include <set>
#include <string>

#include <gtest/gtest.h>

#include "core/base64.hpp"

namespace varrowick {
namespace {

QrPayload sample(std::string name) {
  QrPayload payload;
  payload.ip = "192.168.1.20";
  payload.port = 42425;
  payload.device_id = "device_0f3c";
  payload.name = std::move(name);
  payload.platform = "linux";
  payload.fingerprint = std::string(64, 'a');
  // Given in upper case on purpose: the expected JSON has it in lower case, so the key-order test
  // covers that conversion too.
  payload.instance_id = *Uuid::parse("0F8FAD5B-D9CB-469F-A165-70867728950E");
  payload.issued_at = 1765773000;
  return payload;
}

// The JSON bytes that the link's data part decodes to.
std::string data_of(const std::string& link) {
  EXPECT_TRUE(link.starts_with(pairing::LINK_PREFIX)) << link;
  const std::string data = link.substr(pairing::LINK_PREFIX.size());
  // A link must not need percent-escapes: `+` and `/` belong to the standard alphabet and `=` is
  // padding.
  EXPECT_EQ(data.find_first_of("=+/"), std::string::npos) << data;
  const auto decoded = base64::decode(data, base64::Alphabet::UrlSafe);
  EXPECT_TRUE(decoded) << data;
  return decoded ? std::string(decoded->begin(), decoded->end()) : std::string();
}

TEST(Pairing, RecordHasAllKeysInOrder) {
  EXPECT_EQ(sample("").to_json(),
            R"({"v":1,"ip":"192.168.1.20","port":42425,"device_id":"device_0f3c","name":"","platform":"linux",)"
            R"("fingerprint":"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa",)"
            R"("instance_id":"0f8fad5b-d9cb-469f-a165-70867728950e","issued_at":1765773000})");
}

TEST(Pairing, LinkCarriesTheJsonBytesWithoutPadding) {
  // Names of three consecutive lengths give JSON of every length modulo 3.
  std::set<std::size_t> remainders;
  // `?`, `>` and `~` end in the six-bit values 63, 62 and 62. As three bytes in a row one of them
  // closes a base64 group, so this name yields a character in which the two alphabets differ.
  for (const std::string name : {"desk", "desk1", "desk12", "Büro \"Ost\" ?>~", "\xE6\xA1\x8C\xE9\x9D\xA2"}) {
    const QrPayload payload = sample(name);
    const std::string json = payload.to_json();
    remainders.insert(json.size() % 3);
    const std::string link = pairing::build(payload);
    EXPECT_EQ(data_of(link), json) << name;
    EXPECT_EQ(link, std::string(pairing::LINK_PREFIX) +
                        base64::encode(json, base64::Alphabet::UrlSafe, base64::Padding::Unpadded));
  }
  EXPECT_EQ(remainders.size(), 3u);
}

TEST(Pairing, TextsAreEscapedOrWrittenAsUtf8) {
  // The name holds two quotes, a backslash and a line feed. Each becomes a two-character JSON
  // escape, while `ü` stays as its UTF-8 bytes.
  const std::string json = data_of(pairing::build(sample("Büro \"Ost\"\\\n")));
  EXPECT_NE(json.find(R"("name":"Büro \"Ost\"\\\n")"), std::string::npos) << json;
  // A host name that is not UTF-8 still gives a link.
  const std::string replaced = data_of(pairing::build(sample("pc\xFF")));
  // The lone byte FF is replaced by U+FFFD, which is EF BF BD in UTF-8.
  EXPECT_NE(replaced.find("\"name\":\"pc\xEF\xBF\xBD\""), std::string::npos) << replaced;
}

}  // namespace
}  // namespace varrowick
