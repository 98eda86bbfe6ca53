/*
 * Turns payload text into a prefixed string for storage and back again. encrypt_payload() draws a
 * nonce, has aes256_gcm_seal() encrypt, and joins prefix and Base64. decrypt_payload() picks a
 * route by prefix and passes the Base64 body to decrypt_v1(), which splits off the nonce and calls
 * aes256_gcm_open(). A failed write is an error, while a failed read logs a warning and gives
 * kCorruptedMarker. Changing the prefixes or the byte order of the body would make stored rows
 * unreadable.
 */
#include "core/db/payload_crypto.hpp"

#include <openssl/evp.h>

#include <memory>

#include "core/base64.hpp"
#include "core/db/db_log.hpp"
#include "core/db/sqlite.hpp"
#include "core/db/text.hpp"
#include "core/uuid.hpp"

namespace varrowick::db {

namespace {

constexpr std::string_view kPrefixV1 = "ENC:v1:";
constexpr std::string_view kPrefix = "ENC:";

struct CipherCtxDeleter {
  void operator()(EVP_CIPHER_CTX* ctx) const { EVP_CIPHER_CTX_free(ctx); }
};
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CipherCtxDeleter>;

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// "v" + digits + ":" right after "ENC:": the digits, else none.
std::optional<std::string_view> version_digits(std::string_view after_prefix) {
  if (after_prefix.empty() || after_prefix.front() != 'v') return std::nullopt;
  std::size_t end = 1;
  while (end < after_prefix.size() && is_digit(after_prefix[end])) ++end;
  // Turns down "v:" (no digit, so end is still 1), "v2" (no colon before the end) and "v2x". For
  // "v12:abc" the loop stops at end 3 and the result is "12".
  if (end == 1 || end >= after_prefix.size() || after_prefix[end] != ':') return std::nullopt;
  return after_prefix.substr(1, end - 1);
}

std::string decrypt_v1(const std::optional<PayloadKey>& key, std::string_view body) {
  const auto& logger = db_logger();
  if (!key) {
    logger->warn("decrypt_payload: ENC payload but no key configured");
    return std::string(kCorruptedMarker);
  }
  // Stored bodies are always padded; an unpadded one is not ours.
  auto decoded = body.size() % 4 == 0 ? base64::decode(body) : std::nullopt;
  if (!decoded) {
    logger->warn("decrypt_payload: base64 decode failed");
    return std::string(kCorruptedMarker);
  }
  // Nonce plus one byte is enough for the split below. A body of 13 to 27 bytes passes here and is
  // refused by aes256_gcm_open(), because the part after the nonce is shorter than a tag.
  if (decoded->size() < kGcmNonceLength + 1) {
    logger->warn("decrypt_payload: ciphertext too short ({} bytes, need ≥13)", decoded->size());
    return std::string(kCorruptedMarker);
  }
  const std::span<const std::uint8_t> all(*decoded);
  auto plain = aes256_gcm_open(*key, all.first<kGcmNonceLength>(), all.subspan(kGcmNonceLength));
  if (!plain) {
    logger->warn("decrypt_payload: AES-GCM verification failed (possible tampering or key mismatch)");
    return std::string(kCorruptedMarker);
  }
  std::string text(plain->begin(), plain->end());
  // A matching tag shows that the bytes are the ones sealed, not that they are text.
  if (!is_valid_utf8(text)) {
    logger->warn("decrypt_payload: decrypted bytes are not valid UTF-8");
    return std::string(kCorruptedMarker);
  }
  return text;
}

}  // namespace

Result<std::vector<std::uint8_t>> aes256_gcm_seal(const PayloadKey& key,
                                                  std::span<const std::uint8_t, kGcmNonceLength> nonce,
                                                  std::span<const std::uint8_t> plaintext) {
  const auto failed = [] { return tl::unexpected(sqlite_error(SQLITE_ERROR, "payload encryption failed")); };
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  // EVP takes lengths as int. The 16 spare bytes keep the sealed result within INT32_MAX, the
  // largest input aes256_gcm_open() accepts.
  if (!ctx || plaintext.size() > static_cast<std::size_t>(INT32_MAX - 16)) return failed();
  // GCM ciphertext is as long as its plaintext: 5 bytes in give 21 out, with the tag starting at
  // offset 5.
  std::vector<std::uint8_t> out(plaintext.size() + kGcmTagLength);
  int produced = 0;
  int final_len = 0;
  // EVP needs this order: cipher, nonce length, then key and nonce. The tag exists only after the
  // final call.
  if (EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(kGcmNonceLength), nullptr) != 1 ||
      EVP_EncryptInit_ex(ctx.get(), nullptr, nullptr, key.data(), nonce.data()) != 1 ||
      EVP_EncryptUpdate(ctx.get(), out.data(), &produced, plaintext.data(), static_cast<int>(plaintext.size())) != 1 ||
      EVP_EncryptFinal_ex(ctx.get(), out.data() + produced, &final_len) != 1 ||
      static_cast<std::size_t>(produced + final_len) != plaintext.size() ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, static_cast<int>(kGcmTagLength),
                          out.data() + plaintext.size()) != 1) {
    return failed();
  }
  return out;
}

std::optional<std::vector<std::uint8_t>> aes256_gcm_open(const PayloadKey& key,
                                                         std::span<const std::uint8_t, kGcmNonceLength> nonce,
                                                         std::span<const std::uint8_t> sealed) {
  // Comes before the subtraction, which would wrap around for an input shorter than the tag.
  if (sealed.size() < kGcmTagLength || sealed.size() > static_cast<std::size_t>(INT32_MAX)) return std::nullopt;
  const std::size_t length = sealed.size() - kGcmTagLength;
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  if (!ctx) return std::nullopt;
  std::vector<std::uint8_t> out(length);
  // The tag is only read by EVP, but the control call takes a non-const
  // pointer.
  std::array<std::uint8_t, kGcmTagLength> tag{};
  std::copy(sealed.begin() + static_cast<std::ptrdiff_t>(length), sealed.end(), tag.begin());
  int produced = 0;
  int final_len = 0;
  // The update call writes plaintext that is not yet verified. The expected tag must be set before
  // the final call, which compares it, so `out` is returned only when the whole chain succeeds.
  if (EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(kGcmNonceLength), nullptr) != 1 ||
      EVP_DecryptInit_ex(ctx.get(), nullptr, nullptr, key.data(), nonce.data()) != 1 ||
      EVP_DecryptUpdate(ctx.get(), out.data(), &produced, sealed.data(), static_cast<int>(length)) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(kGcmTagLength), tag.data()) != 1 ||
      EVP_DecryptFinal_ex(ctx.get(), out.data() + produced, &final_len) != 1) {
    return std::nullopt;
  }
  out.resize(static_cast<std::size_t>(produced + final_len));
  return out;
}

Result<std::string> encrypt_payload(const std::optional<PayloadKey>& key, std::string_view plain) {
  if (!key) return std::string(plain);
  std::array<std::uint8_t, kGcmNonceLength> nonce{};
  random_bytes(nonce.data(), nonce.size());
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(plain.data());
  auto sealed = aes256_gcm_seal(*key, nonce, std::span(bytes, plain.size()));
  if (!sealed) {
    db_logger()->warn("encrypt_payload: AES-GCM encryption failed; the write is refused");
    return tl::unexpected(std::move(sealed).error());
  }
  std::vector<std::uint8_t> body;
  body.reserve(nonce.size() + sealed->size());
  // The nonce goes first because decrypt_v1() cuts after 12 bytes. A 5-byte text makes a body of
  // 12 + 5 + 16 = 33 bytes, or 44 Base64 characters, 51 with the prefix.
  body.insert(body.end(), nonce.begin(), nonce.end());
  body.insert(body.end(), sealed->begin(), sealed->end());
  return std::string(kPrefixV1) + base64::encode(body);
}

std::string decrypt_payload(const std::optional<PayloadKey>& key, std::string_view stored) {
  // Tested before kPrefix, which also matches "ENC:v1:". In the other order version_digits() would
  // find "1" and report the current version as unknown.
  if (stored.starts_with(kPrefixV1)) return decrypt_v1(key, stored.substr(kPrefixV1.size()));
  if (!stored.starts_with(kPrefix)) return std::string(stored);
  const std::string_view rest = stored.substr(kPrefix.size());
  // Base64 has no colon, so a version tag cannot be confused with an unversioned body.
  if (auto digits = version_digits(rest)) {
    db_logger()->warn("decrypt_payload: unknown ENC version prefix v{}", *digits);
    return std::string(kCorruptedMarker);
  }
  // The older unversioned form of the same layout.
  return decrypt_v1(key, rest);
}

}  // namespace varrowick::db
