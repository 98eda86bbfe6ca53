#pragma once
// The device identity: a stable device id, a self-signed certificate with its
// ECDSA P-256 key, the certificate's fingerprint, and an instance id that is
// new at every start. It is made on the first start, kept in three files in
// `<data dir>/identity/` ("cert.pem", "key.pem" 0600, "device_id") and loaded
// from them afterwards. From it come the two TLS configurations of every peer
// connection (mutual authentication: the listener requires a client
// certificate) and the 32-byte key of the database's payload encryption.
//
// Trust: the TLS configurations accept any certificate chain, whatever its
// names, issuer or dates. TLS itself still checks the handshake signature
// against the presented certificate's key, so a peer must hold the key of the
// certificate it shows; who the peer is gets decided afterwards from
// `peer_fingerprint` (trust on first use, pinned in the database).
//
// Files are written crash-safely: each one atomically, `device_id` last as the
// mark of a complete set. When a set is incomplete and a new identity has to
// be made, the files still present are moved to `identity/replaced-<time>/`
// rather than overwritten, since the old key decrypts the stored history.
//
// Owner: the application service loads it once at start; afterwards it is
// read-only and shared by every task. All calls block (file I/O, key
// generation) and belong at start-up, not on a network executor.

#include <array>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <openssl/ssl.h>
#include <boost/asio/ssl/context.hpp>

#include "core/error.hpp"
#include "core/uuid.hpp"

namespace varrowick {

// An identity supplied whole by the caller instead of the files.
struct PresetIdentity {
  std::string device_id;
  std::string cert_pem;
  std::string key_pem;
};

// Where the stable part of a generated device id comes from. On macOS it is
// the platform UUID that `ioreg` reports; elsewhere a keyed hash of the
// machine id (the machine id itself is never broadcast). Injectable for tests.
struct DeviceIdSource {
  std::filesystem::path machine_id_path = "/etc/machine-id";
};

using TlsContext = boost::asio::ssl::context;

struct Identity {
  // "device_" + 32 lowercase hexadecimal digits, or, as fallback,
  // "device_" + a random hyphenated version-4 UUID.
  std::string device_id;
  // The name passed in at load or generation; not kept in the files.
  std::string device_name;
  // 64 lowercase hexadecimal digits: SHA-256 of `cert_der`.
  std::string fingerprint;
  std::vector<std::uint8_t> cert_der;
  std::vector<std::uint8_t> key_der;  // PKCS#8
  // New at every load or generation: tells one run of the program from the next.
  Uuid instance_id;

  // Loads `data_dir/identity`, or makes and saves a new identity when a file
  // is missing. With a preset nothing is read or written.
  [[nodiscard]] static Result<Identity> load_or_create(const std::filesystem::path& data_dir,
                                                       std::string_view device_name,
                                                       const std::optional<PresetIdentity>& preset = std::nullopt,
                                                       const DeviceIdSource& source = {});
  // A new identity; writes nothing.
  [[nodiscard]] static Result<Identity> generate(std::string_view device_name, const DeviceIdSource& source = {});
  // A new identity with a given device id; writes nothing.
  [[nodiscard]] static Result<Identity> generate_with_id(std::string device_id, std::string_view device_name);

  // Writes the three files into `identity_dir` (created with its parents).
  [[nodiscard]] Result<void> save_to_files(const std::filesystem::path& identity_dir) const;

  // Fresh TLS configurations (TLS 1.2 and 1.3, own certificate and key,
  // any peer certificate accepted). The server form requires a client
  // certificate. Share them read-only; errors are `TlsHandshakeFailed`.
  [[nodiscard]] Result<std::shared_ptr<TlsContext>> tls_acceptor() const;
  [[nodiscard]] Result<std::shared_ptr<TlsContext>> tls_connector() const;

  // SHA-256 over `key_der` and a fixed label: the same at every start for as
  // long as key.pem is unchanged.
  [[nodiscard]] std::array<std::uint8_t, 32> derive_db_key() const;
};

namespace identity {

inline constexpr std::string_view IDENTITY_DIR = "identity";
inline constexpr std::string_view CERT_FILE = "cert.pem";
inline constexpr std::string_view KEY_FILE = "key.pem";
inline constexpr std::string_view DEVICE_ID_FILE = "device_id";
// Prefix of the folders that hold an incomplete identity set moved aside.
inline constexpr std::string_view REPLACED_DIR_PREFIX = "replaced-";

// Gives `data_dir` an identity with the chosen device id when it has none
// yet (test programs run side by side on one machine); an existing one is
// kept as it is.
[[nodiscard]] Result<void> create_with_id_unless_present(const std::filesystem::path& data_dir,
                                                         const std::string& device_id, std::string_view device_name);

// SHA-256 of `der` as 64 lowercase hexadecimal digits.
[[nodiscard]] std::string compute_fingerprint(std::span<const std::uint8_t> der);

// PEM (RFC 7468): BEGIN line, standard base64 in 64-character lines, END
// line; every line ends with CR LF.
[[nodiscard]] std::string encode_pem(std::string_view label, std::span<const std::uint8_t> der);

// The bytes of the first PEM block in `pem` (text before it is skipped, CR
// allowed, the label is not checked). No block, labels that differ, or bad
// base64: `TlsHandshakeFailed`.
[[nodiscard]] Result<std::vector<std::uint8_t>> pem_to_key_der(std::string_view pem);

// The platform UUID in the output of `ioreg -rd1 -c IOPlatformExpertDevice`:
// the text after the third double quote of the first line that names
// "IOPlatformUUID" and has at least three double quotes.
[[nodiscard]] std::optional<std::string> parse_ioreg_platform_uuid(std::string_view output);

// "device_" + the UUID lowercased with its dashes removed.
[[nodiscard]] std::string device_id_from_platform_uuid(std::string_view uuid);

// The stable device id of this machine, or the random fallback.
[[nodiscard]] std::string derive_device_id(const DeviceIdSource& source);

// Fails with `TlsHandshakeFailed` unless `cert_der` is a certificate whose
// public key belongs to `key_der`.
[[nodiscard]] Result<void> check_key_matches_certificate(std::span<const std::uint8_t> cert_der,
                                                         std::span<const std::uint8_t> key_der);

// The fingerprint of the first certificate the peer presented on an
// established connection; none when it presented none.
[[nodiscard]] std::optional<std::string> peer_fingerprint(const SSL* ssl);

// Process-wide TLS library set-up, at most once; safe from any thread.
void ensure_crypto_provider();

}  // namespace identity

}  // namespace varrowick
