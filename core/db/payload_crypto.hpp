#pragma once
// Encryption of stored payloads (message payloads and folder manifests).
//
// Stored form: "ENC:v1:" + Base64(nonce[12] || AES-256-GCM ciphertext ||
// tag[16]), no associated data, a fresh random nonce per value. Values
// without the "ENC:" prefix are plain text and read as they are, so plain
// and encrypted rows live side by side. A value that cannot be read back
// becomes the corrupted marker, so one damaged row never breaks a listing.
//
// Stateless and safe on any number of threads at once: every call sets up its
// own cipher context from the key. Nothing here logs a key or any content.

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"

namespace varrowick::db {

using PayloadKey = std::array<std::uint8_t, 32>;

// What every reader of an encrypted column gets for a value it cannot read.
inline constexpr std::string_view kCorruptedMarker = R"({"__corrupted__":true})";

inline constexpr std::size_t kGcmNonceLength = 12;
inline constexpr std::size_t kGcmTagLength = 16;

// AES-256-GCM without associated data: the ciphertext followed by the tag.
[[nodiscard]] Result<std::vector<std::uint8_t>> aes256_gcm_seal(const PayloadKey& key,
                                                                std::span<const std::uint8_t, kGcmNonceLength> nonce,
                                                                std::span<const std::uint8_t> plaintext);
// The plaintext, or none when the tag does not verify (wrong key, altered
// data, input shorter than a tag) or the cipher fails.
[[nodiscard]] std::optional<std::vector<std::uint8_t>> aes256_gcm_open(
    const PayloadKey& key, std::span<const std::uint8_t, kGcmNonceLength> nonce, std::span<const std::uint8_t> sealed);

// Without a key: the plain text unchanged. With a key: the stored form, or
// an error when the cipher fails (the value is then not written in the
// clear behind the caller's back).
[[nodiscard]] Result<std::string> encrypt_payload(const std::optional<PayloadKey>& key, std::string_view plain);

// The plain text, or the corrupted marker; never fails. Failures are logged
// at warning level on "varrowick_core::db" without any content.
[[nodiscard]] std::string decrypt_payload(const std::optional<PayloadKey>& key, std::string_view stored);

}  // namespace varrowick::db
