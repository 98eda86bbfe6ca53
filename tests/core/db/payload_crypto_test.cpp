// Payload encryption: the AES-GCM primitive against published vectors, the
// stored form, and every kind of stored text a reader may meet.

#include <gtest/gtest.h>

#include "core/base64.hpp"
#include "core/db/payload_crypto.hpp"
#include "tests/core/db/db_test_support.hpp"
#include "tests/support/bytes.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/temp_dir.hpp"

namespace varrowick {
namespace {

using test::bytes;

using test::must;

std::vector<std::uint8_t> hex(std::string_view text) {
  std::vector<std::uint8_t> out;
  for (std::size_t i = 0; i + 1 < text.size(); i += 2)
    out.push_back(static_cast<std::uint8_t>(std::stoi(std::string(text.substr(i, 2)), nullptr, 16)));
  return out;
}

// AES-256 cases without associated data from McGrew and Viega, "The Galois/
// Counter Mode of Operation (GCM)", test cases 13 to 15.
TEST(AesGcm, MatchesPublishedVectors) {
  struct Vector {
    std::string_view key, iv, plaintext, ciphertext, tag;
  };
  const Vector vectors[] = {
      {"0000000000000000000000000000000000000000000000000000000000000000", "000000000000000000000000", "", "",
       "530f8afbc74536b9a963b4f1c4cb738b"},
      {"0000000000000000000000000000000000000000000000000000000000000000", "000000000000000000000000",
       "00000000000000000000000000000000", "cea7403d4d606b6e074ec5d3baf39d18", "d0d1c8a799996bf0265b98b5d48ab919"},
      {"feffe9928665731c6d6a8f9467308308feffe9928665731c6d6a8f9467308308", "cafebabefacedbaddecaf888",
       "d9313225f88406e5a55909c5aff5269a86a7a9531534f7da2e4c303d8a318a721c3c0c95956809532fcf0e2449a6b525b16aedf5aa0de65"
       "7ba637b391aafd255",
       "522dc1f099567d07f47f37a32a84427d643a8cdcbfe5c0c97598a2bd2555d1aa8cb08e48590dbb3da7b08b1056828838c5f61e6393ba7a0"
       "abcc9f662898015ad",
       "b094dac5d93471bdec1a502270e3cc6c"},
  };
  for (const auto& v : vectors) {
    db::PayloadKey key{};
    const auto key_bytes = hex(v.key);
    std::copy(key_bytes.begin(), key_bytes.end(), key.begin());
    const auto iv = hex(v.iv);
    const std::span<const std::uint8_t, db::kGcmNonceLength> nonce(iv.data(), db::kGcmNonceLength);
    auto expected = hex(v.ciphertext);
    const auto tag = hex(v.tag);
    expected.insert(expected.end(), tag.begin(), tag.end());

    EXPECT_EQ(must(db::aes256_gcm_seal(key, nonce, hex(v.plaintext))), expected) << v.ciphertext;
    EXPECT_EQ(db::aes256_gcm_open(key, nonce, expected), hex(v.plaintext));
    auto altered = expected;
    altered.back() ^= 1;
    EXPECT_EQ(db::aes256_gcm_open(key, nonce, altered), std::nullopt);
  }
}

class PayloadCryptoTest : public ::testing::Test {
 protected:
  test::TempDir dir_;
  std::shared_ptr<Database> keyed_ = must(Database::open_encrypted(dir_ / "keyed.db", test::kTestKey));
  std::shared_ptr<Database> other_key_ = must(Database::open_encrypted(dir_ / "other.db", test::kOtherKey));
  std::shared_ptr<Database> keyless_ = must(Database::open_with_key(dir_ / "plain.db", std::nullopt));
};

TEST_F(PayloadCryptoTest, RoundTripsAnyText) {
  for (const std::string& plain :
       {std::string(), std::string("x"), std::string(R"({"text":"héllo ✓ 你好"})"), std::string(10000, 'a')}) {
    const std::string stored = must(keyed_->encrypt_payload(plain));
    EXPECT_TRUE(stored.starts_with("ENC:v1:"));
    EXPECT_EQ(stored.size(), 7 + 4 * ((plain.size() + 28 + 2) / 3));
    EXPECT_EQ(keyed_->decrypt_payload(stored), plain);
    EXPECT_NE(must(keyed_->encrypt_payload(plain)), stored) << "a fresh nonce per value";
  }
}

TEST_F(PayloadCryptoTest, WithoutAKeyValuesStayPlain) {
  EXPECT_EQ(must(keyless_->encrypt_payload(R"({"text":"abc"})")), R"({"text":"abc"})");
  test::LogCapture logs;
  EXPECT_EQ(keyless_->decrypt_payload(must(keyed_->encrypt_payload("secret"))), db::kCorruptedMarker);
  EXPECT_TRUE(logs.contains("decrypt_payload: ENC payload but no key configured", spdlog::level::warn));
}

TEST_F(PayloadCryptoTest, ReadsEveryStoredForm) {
  const std::string sealed = must(keyed_->encrypt_payload(R"({"text":"abc"})"));
  const std::string body = sealed.substr(7);
  std::vector<std::uint8_t> thirteen(13, 7);
  std::array<std::uint8_t, 12> nonce{};
  const std::string bad_utf8 = "ENC:v1:" + [&] {
    auto ct = must(db::aes256_gcm_seal(test::kTestKey, nonce, bytes("\xff\xfe")));
    ct.insert(ct.begin(), nonce.begin(), nonce.end());
    return base64::encode(ct);
  }();

  struct Case {
    std::string stored;
    std::string expected;
    std::string warning;  // empty: nothing logged
  };
  const std::string marker(db::kCorruptedMarker);
  const Case cases[] = {
      {R"({"text":"abc"})", R"({"text":"abc"})", ""},
      {"", "", ""},
      {"enc:v1:" + body, "enc:v1:" + body, ""},
      {"ENC", "ENC", ""},
      {sealed, R"({"text":"abc"})", ""},
      {"ENC:" + body, R"({"text":"abc"})", ""},  // the older unversioned form
      {"ENC:", marker, "ciphertext too short (0 bytes, need ≥13)"},
      {"ENC:v1:", marker, "ciphertext too short (0 bytes, need ≥13)"},
      {"ENC:v2:" + body, marker, "unknown ENC version prefix v2"},
      {"ENC:v10:", marker, "unknown ENC version prefix v10"},
      {"ENC:v:abc", marker, "base64 decode failed"},
      {"ENC:vx" + body, marker, "base64 decode failed"},
      {"ENC:v1:" + body.substr(0, body.size() - 1), marker, "base64 decode failed"},
      {"ENC:v1:" + base64::encode(thirteen), marker, "AES-GCM verification failed"},
      {must(other_key_->encrypt_payload("x")), marker, "AES-GCM verification failed"},
      {bad_utf8, marker, "decrypted bytes are not valid UTF-8"},
  };
  for (const auto& c : cases) {
    test::LogCapture logs;
    EXPECT_EQ(keyed_->decrypt_payload(c.stored), c.expected) << c.stored;
    if (c.warning.empty()) {
      EXPECT_TRUE(logs.lines().empty()) << c.stored;
    } else {
      EXPECT_TRUE(logs.contains("decrypt_payload: " + c.warning, spdlog::level::warn)) << c.stored;
    }
    // Nothing of the value reaches the log.
    for (const auto& line : logs.lines()) EXPECT_EQ(line.text.find("abc"), std::string::npos) << line.text;
  }
}

}  // namespace
}  // namespace varrowick
