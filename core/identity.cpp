/*
 * Makes, stores and loads the key, self-signed certificate and device id that form a device's
 * identity, and builds TLS contexts from them. `load_or_create` takes a preset, reads three files,
 * or generates a set and saves it; each way ends in `assemble`, which hashes the certificate into
 * the fingerprint. Key and certificate are DER in memory and PEM on disk. The verify callback of
 * the contexts accepts whatever certificate a peer shows, so a peer is told apart by
 * `peer_fingerprint`. The database key is derived from the private key, so a new identity also
 * means a new database key.
 */
#include "core/identity.hpp"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <ctime>
#include <mutex>

#include <fcntl.h>
#include <unistd.h>

#include <fmt/format.h>
#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/hmac.h>
#include <openssl/x509v3.h>
#include <boost/system/system_error.hpp>

#include "core/atomic_file.hpp"
#include "core/base64.hpp"
#include "core/log.hpp"
#include "core/openssl.hpp"
#include "core/utf8.hpp"

namespace varrowick {

namespace fs = std::filesystem;

namespace {

// Mixed into the database key; changing it would make every stored history
// unreadable, so it is the same in every installation.
constexpr std::string_view DB_KEY_LABEL = "quibble-kv-sealant-tag-r7x";

// The message of the keyed hash that turns the machine id into a device id:
// the machine id is a secret of the machine and never leaves it as it is.
constexpr std::string_view DEVICE_ID_HMAC_MESSAGE = "varrowick-device-id";

// Both ends of the validity are fixed, so the device's clock plays no part in the dates written
// into a certificate.
constexpr const char* NOT_BEFORE = "19750101000000Z";
constexpr const char* NOT_AFTER = "40960101000000Z";

// A longer machine id file is refused by `read_whole_file`, and `derive_device_id` then falls back
// to a random id.
constexpr std::size_t MAX_MACHINE_ID_BYTES = 4096;
// Identity files are a few hundred bytes; anything this large is not ours.
constexpr std::size_t MAX_IDENTITY_FILE_BYTES = 1 << 20;

std::shared_ptr<spdlog::logger> identity_logger() {
  static const auto instance = log::get("varrowick_core::identity");
  return instance;
}

// The result is an `unexpected`, so one helper serves functions returning a `Result` of different
// value types.
tl::unexpected<VarrowickError> tls_failure(std::string_view fallback) {
  return fail(error::TlsHandshakeFailed{openssl::take_error_text(fallback)});
}

// Two lowercase digits per byte, high half first: 0xAF becomes "af". Fingerprints and device ids
// are compared as text, so the case must stay as it is.
std::string hex(const unsigned char* data, std::size_t size) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(size * 2);
  for (std::size_t i = 0; i < size; ++i) {
    out += digits[data[i] >> 4];
    out += digits[data[i] & 0x0f];
  }
  return out;
}

// Hashes `a` followed directly by `b`, with no separator or length between them. An empty `b` adds
// nothing, so the one-argument call is the plain SHA-256 of `a`.
std::array<unsigned char, 32> sha256(std::span<const unsigned char> a, std::span<const unsigned char> b = {}) {
  std::array<unsigned char, 32> digest{};
  std::unique_ptr<EVP_MD_CTX, openssl::Deleter<EVP_MD_CTX_free>> ctx(EVP_MD_CTX_new());
  unsigned int size = 0;
  // These calls fail only without memory or without SHA-256 itself.
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1 ||
      EVP_DigestUpdate(ctx.get(), a.data(), a.size()) != 1 || EVP_DigestUpdate(ctx.get(), b.data(), b.size()) != 1 ||
      EVP_DigestFinal_ex(ctx.get(), digest.data(), &size) != 1) {
    std::abort();
  }
  return digest;
}

// Gives a view into `text`, so the string behind it must outlive the result. For "  ab\n" the
// first kept index is 2 and the last is 3, which gives length 2; text of white space alone gives
// an empty view.
std::string_view trim(std::string_view text) {
  constexpr std::string_view space = " \t\n\r\f\v";
  const auto first = text.find_first_not_of(space);
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(space) - first + 1);
}

// Changes A to Z only and ignores the locale, so the same UUID gives the same device id under any
// language setting.
std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// Reads a whole file of at most `cap` bytes. Errors are `error::Io`.
Result<std::string> read_whole_file(const fs::path& path, std::size_t cap) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return tl::unexpected(VarrowickError::io_from_errno(errno, "reading " + path.string()));
  std::string content;
  char buffer[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      // Saved before `close`, which may set errno itself and hide the reason the read failed.
      const int err = errno;
      ::close(fd);
      return tl::unexpected(VarrowickError::io_from_errno(err, "reading " + path.string()));
    }
    // Checked before appending, so `content` never grows past `cap`. With a cap of 4096, a file of
    // exactly 4096 bytes is accepted and one of 4097 fails with EFBIG.
    if (content.size() + static_cast<std::size_t>(n) > cap) {
      ::close(fd);
      return tl::unexpected(VarrowickError::io_from_errno(EFBIG, "reading " + path.string()));
    }
    content.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return content;
}

// The platform part of the device id, or none when the machine offers none.
std::optional<std::string> platform_device_id(const DeviceIdSource& source) {
#ifdef __APPLE__
  (void)source;
  // A fixed command line; its exit status and error output do not matter.
  FILE* pipe = ::popen("ioreg -rd1 -c IOPlatformExpertDevice", "r");
  if (pipe == nullptr) return std::nullopt;
  std::string output;
  char buffer[4096];
  std::size_t n = 0;
  while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0 && output.size() < (1u << 20)) output.append(buffer, n);
  ::pclose(pipe);
  const auto uuid = identity::parse_ioreg_platform_uuid(output);
  if (!uuid) return std::nullopt;
  return identity::device_id_from_platform_uuid(*uuid);
#else
  const auto content = read_whole_file(source.machine_id_path, MAX_MACHINE_ID_BYTES);
  if (!content) return std::nullopt;
  // The line ending of the file must not enter the hash, or the id would change with the file's
  // formatting. The view points into `content`, which lives until the hash is done.
  const std::string_view machine_id = trim(*content);
  if (machine_id.empty()) return std::nullopt;
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int mac_size = 0;
  // The machine id is the HMAC key and the fixed label is the message. Changing either side, or
  // the number of bytes kept below, would give the same machine another device id.
  if (HMAC(EVP_sha256(), machine_id.data(), static_cast<int>(machine_id.size()),
           reinterpret_cast<const unsigned char*>(DEVICE_ID_HMAC_MESSAGE.data()), DEVICE_ID_HMAC_MESSAGE.size(), mac,
           &mac_size) == nullptr ||
      mac_size < 16) {
    // The caller goes on with a random id, so the failure is dropped here and its entries do not
    // stay in this thread's OpenSSL error queue.
    ERR_clear_error();
    return std::nullopt;
  }
  // Half of the 32-byte MAC is kept: 16 bytes make 32 hex digits after the prefix.
  return "device_" + hex(mac, 16);
#endif
}

// Given a null `out`, i2d_X509 allocates the buffer itself, and it has to be freed here once
// copied. An empty vector means the encoding failed; callers must check for it.
std::vector<std::uint8_t> certificate_der(X509* cert) {
  unsigned char* out = nullptr;
  const int size = i2d_X509(cert, &out);
  if (size <= 0) return {};
  std::vector<std::uint8_t> der(out, out + size);
  OPENSSL_free(out);
  return der;
}

// Encodes the key as unencrypted PKCS#8, the form that goes under the "PRIVATE KEY" label and that
// `derive_db_key` hashes.
Result<std::vector<std::uint8_t>> pkcs8_der(EVP_PKEY* key) {
  std::unique_ptr<PKCS8_PRIV_KEY_INFO, openssl::Deleter<PKCS8_PRIV_KEY_INFO_free>> info(EVP_PKEY2PKCS8(key));
  if (!info) return tls_failure("cannot encode the private key");
  unsigned char* out = nullptr;
  const int size = i2d_PKCS8_PRIV_KEY_INFO(info.get(), &out);
  if (size <= 0) return tls_failure("cannot encode the private key");
  std::vector<std::uint8_t> der(out, out + size);
  // The temporary buffer holds the private key, so it is wiped as well as freed.
  OPENSSL_clear_free(out, static_cast<std::size_t>(size));
  return der;
}

// Serial number: the first 20 bytes of SHA-256 over the raw public key,
// most significant bit cleared so that the DER INTEGER stays positive.
Result<void> set_serial(X509* cert, EVP_PKEY* key) {
  unsigned char* raw = nullptr;
  const std::size_t raw_size = EVP_PKEY_get1_encoded_public_key(key, &raw);
  if (raw_size == 0) return tls_failure("cannot read the public key");
  auto digest = sha256({raw, raw_size});
  OPENSSL_free(raw);
  // A first byte of 0xE3 becomes 0x63. Without this, DER would put a zero byte in front to keep
  // the number positive, making 21 bytes where X.509 allows a serial at most 20.
  digest[0] &= 0x7f;
  std::unique_ptr<BIGNUM, openssl::Deleter<BN_free>> bn(BN_bin2bn(digest.data(), 20, nullptr));
  // A failed `BN_bin2bn` passes through as a null serial, so the single check below covers both
  // allocations.
  std::unique_ptr<ASN1_INTEGER, openssl::Deleter<ASN1_INTEGER_free>> serial(bn ? BN_to_ASN1_INTEGER(bn.get(), nullptr)
                                                                               : nullptr);
  if (!serial || X509_set_serialNumber(cert, serial.get()) != 1) return tls_failure("cannot set the serial number");
  return {};
}

// Puts the device id into the certificate as its one DNS name. Ownership moves step by step:
// `name` takes over `text`, then `names` takes over `name`, and each error path frees just what
// has not yet been handed over.
Result<void> set_subject_alt_name(X509* cert, std::string_view dns_name) {
  std::unique_ptr<GENERAL_NAMES, openssl::Deleter<GENERAL_NAMES_free>> names(sk_GENERAL_NAME_new_null());
  GENERAL_NAME* name = GENERAL_NAME_new();
  ASN1_IA5STRING* text = ASN1_IA5STRING_new();
  if (!names || name == nullptr || text == nullptr ||
      ASN1_STRING_set(text, dns_name.data(), static_cast<int>(dns_name.size())) != 1) {
    // Nothing is joined yet, so both parts are freed separately. The OpenSSL free functions accept
    // null, which covers the case where only one allocation failed.
    GENERAL_NAME_free(name);
    ASN1_IA5STRING_free(text);
    return tls_failure("cannot build the subject alternative name");
  }
  // From here `name` owns `text`; freeing `text` separately after this would free it twice.
  GENERAL_NAME_set0_value(name, GEN_DNS, text);
  if (sk_GENERAL_NAME_push(names.get(), name) <= 0) {
    GENERAL_NAME_free(name);
    return tls_failure("cannot build the subject alternative name");
  }
  // The extension holds an encoded copy, so `names` can still be freed on return.
  if (X509_add1_ext_i2d(cert, NID_subject_alt_name, names.get(), 0, X509V3_ADD_DEFAULT) != 1) {
    return tls_failure("cannot add the subject alternative name");
  }
  return {};
}

// Fills in the fields and signs them with the same key whose public half the certificate carries.
// The caller keeps ownership of `key`.
Result<std::vector<std::uint8_t>> self_signed_certificate(EVP_PKEY* key, std::string_view device_id,
                                                          std::string_view device_name) {
  openssl::X509Ptr cert(X509_new());
  if (!cert || X509_set_version(cert.get(), X509_VERSION_3) != 1) return tls_failure("cannot start the certificate");
  if (auto r = set_serial(cert.get(), key); !r) return tl::unexpected(r.error());

  // The common name is set as a UTF8String directly (not through OpenSSL's
  // string-type table, which also caps it at 64 characters).
  X509_NAME* subject = X509_get_subject_name(cert.get());
  // The -1 and 0 append the name as a new entry of its own. `subject` points inside the
  // certificate and must not be freed; the issuer is set to a copy of it, as a self-signed
  // certificate needs.
  if (X509_NAME_add_entry_by_NID(subject, NID_commonName, V_ASN1_UTF8STRING,
                                 reinterpret_cast<const unsigned char*>(device_name.data()),
                                 static_cast<int>(device_name.size()), -1, 0) != 1 ||
      X509_set_issuer_name(cert.get(), subject) != 1) {
    return tls_failure("cannot set the certificate names");
  }
  // Given as GeneralizedTime text; OpenSSL stores each date in the form
  // RFC 5280 asks for (UTCTime for 1975, GeneralizedTime for 4096).
  if (ASN1_TIME_set_string_X509(X509_getm_notBefore(cert.get()), NOT_BEFORE) != 1 ||
      ASN1_TIME_set_string_X509(X509_getm_notAfter(cert.get()), NOT_AFTER) != 1) {
    return tls_failure("cannot set the certificate validity");
  }
  if (X509_set_pubkey(cert.get(), key) != 1) return tls_failure("cannot set the certificate key");
  if (auto r = set_subject_alt_name(cert.get(), device_id); !r) return tl::unexpected(r.error());
  // Signing comes last because the signature covers the fields set above; a change made after it
  // would leave the signature invalid.
  if (X509_sign(cert.get(), key, EVP_sha256()) <= 0) return tls_failure("cannot sign the certificate");
  auto der = certificate_der(cert.get());
  if (der.empty()) return tls_failure("cannot encode the certificate");
  return der;
}

// Sixteen characters: eight digits of date, a T, six digits of time and a Z. Two calls within one
// second give the same text, which `move_aside` has to allow for.
std::string utc_stamp() {
  const std::time_t now = std::time(nullptr);
  std::tm tm{};
  gmtime_r(&now, &tm);
  char buffer[32];
  std::strftime(buffer, sizeof buffer, "%Y%m%dT%H%M%SZ", &tm);
  return buffer;
}

// Moves the identity files still present into a new `replaced-<time>` folder
// beside them, so that a key which may still decrypt stored history is kept.
Result<void> move_aside(const fs::path& dir, const std::vector<std::string_view>& present,
                        const std::vector<std::string_view>& missing) {
  const std::string base = std::string(identity::REPLACED_DIR_PREFIX) + utc_stamp();
  fs::path target;
  std::error_code ec;
  for (int n = 1;; ++n) {
    target = dir / (n == 1 ? base : fmt::format("{}-{}", base, n));
    // False without an error means the folder already exists, so the next name is tried: the base,
    // then base-2, then base-3. Files of an earlier replacement are thus never overwritten.
    if (fs::create_directory(target, ec)) break;
    if (ec) return tl::unexpected(VarrowickError::io(ec, "creating " + target.string()));
  }
  for (std::string_view name : present) {
    fs::rename(dir / name, target / name, ec);
    // Files already moved stay in the new folder. The next `load_or_create` sees an incomplete set
    // again and moves the rest into another folder.
    if (ec) return tl::unexpected(VarrowickError::io(ec, "moving " + (dir / name).string()));
  }
  // The renames changed both directories, so both are synced before a new identity is written in
  // place of the old one.
  if (auto r = sync_directory(target); !r) return r;
  if (auto r = sync_directory(dir); !r) return r;
  identity_logger()->warn(
      "Identity incomplete (missing: {}); moved the remaining identity files to {} and making a new identity",
      fmt::join(missing, ", "), target.filename().string());
  return {};
}

// A new run's identity from its parts: the fingerprint follows from the
// certificate, the instance id is new.
Identity assemble(std::string device_id, std::string_view device_name, std::vector<std::uint8_t> cert_der,
                  std::vector<std::uint8_t> key_der) {
  Identity id;
  id.device_id = std::move(device_id);
  id.device_name = std::string(device_name);
  // Must run before `cert_der` is moved from on the next line.
  id.fingerprint = identity::compute_fingerprint(cert_der);
  id.cert_der = std::move(cert_der);
  id.key_der = std::move(key_der);
  id.instance_id = Uuid::new_v4();
  return id;
}

// Shared by the preset and the stored files, so both get the same checks. `pem_to_key_der` serves
// for the certificate too, since it does not look at which label a block has.
Result<Identity> from_pem_texts(std::string device_id, std::string_view device_name, std::string_view cert_pem,
                                std::string_view key_pem) {
  auto cert = identity::pem_to_key_der(cert_pem);
  if (!cert) return tl::unexpected(cert.error());
  auto key = identity::pem_to_key_der(key_pem);
  if (!key) return tl::unexpected(key.error());
  if (auto r = identity::check_key_matches_certificate(*cert, *key); !r) return tl::unexpected(r.error());
  return assemble(std::move(device_id), device_name, std::move(*cert), std::move(*key));
}

int accept_any_certificate(int /*preverified*/, X509_STORE_CTX* /*store*/) {
  // Peers are self-signed and known by fingerprint, which the session layer
  // checks after the handshake. The handshake signature is verified by TLS
  // regardless of this answer.
  return 1;
}

// Builds a context for either side of a connection; only `method` and `verify_mode` differ. Errors
// come back as `TlsHandshakeFailed`, and the exception of the context's constructor is turned into
// the same kind.
Result<std::shared_ptr<TlsContext>> make_context(const Identity& id, TlsContext::method method, int verify_mode) {
  identity::ensure_crypto_provider();
  std::shared_ptr<TlsContext> context;
  try {
    context = std::make_shared<TlsContext>(method);
  } catch (const boost::system::system_error& e) {
    return fail(error::TlsHandshakeFailed{openssl::take_error_text(e.code().message())});
  }
  SSL_CTX* native = context->native_handle();
  // Both limits are inclusive: TLS 1.2 and 1.3 are offered, nothing older.
  if (SSL_CTX_set_min_proto_version(native, TLS1_2_VERSION) != 1 ||
      SSL_CTX_set_max_proto_version(native, TLS1_3_VERSION) != 1) {
    return tls_failure("cannot set the TLS versions");
  }
  // OpenSSL takes the length as an int, so the size is checked before the cast.
  if (id.cert_der.size() > static_cast<std::size_t>(INT_MAX) ||
      SSL_CTX_use_certificate_ASN1(native, static_cast<int>(id.cert_der.size()), id.cert_der.data()) != 1) {
    return tls_failure("the TLS layer refused the certificate");
  }
  openssl::PKey key = openssl::private_key_from_der(id.key_der.data(), id.key_der.size());
  // The certificate has to be in the context already, because the check compares this key with it.
  // The context takes its own reference to the key, so `key` may go at the end of this function.
  if (!key || SSL_CTX_use_PrivateKey(native, key.get()) != 1 || SSL_CTX_check_private_key(native) != 1) {
    return tls_failure("the TLS layer refused the private key");
  }
  // The callback decides about a certificate that was sent; `verify_mode` decides whether one is
  // asked for and whether its absence ends the handshake.
  SSL_CTX_set_verify(native, verify_mode, &accept_any_certificate);
  return context;
}

}  // namespace

Result<Identity> Identity::generate(std::string_view device_name, const DeviceIdSource& source) {
  return generate_with_id(identity::derive_device_id(source), device_name);
}

// Makes a fresh key on every call, so two calls with the same id still give different fingerprints
// and database keys. Nothing is written to disk; the caller saves the result if it is to last.
Result<Identity> Identity::generate_with_id(std::string device_id, std::string_view device_name) {
  openssl::PKey key(EVP_EC_gen("P-256"));
  if (!key) return tls_failure("cannot generate a P-256 key");
  auto cert = self_signed_certificate(key.get(), device_id, device_name);
  if (!cert) return tl::unexpected(cert.error());
  auto key_der = pkcs8_der(key.get());
  if (!key_der) return tl::unexpected(key_der.error());
  // `device_id` is moved only now, since the certificate needed it above.
  return assemble(std::move(device_id), device_name, std::move(*cert), std::move(*key_der));
}

// With a preset the disk is not touched. Otherwise a full set of three files is loaded, a partial
// set is moved aside and replaced, and an empty folder gets a new identity. `device_name` is the
// caller's on every run and is not read back, so it may differ from the common name in an older
// certificate.
Result<Identity> Identity::load_or_create(const fs::path& data_dir, std::string_view device_name,
                                          const std::optional<PresetIdentity>& preset, const DeviceIdSource& source) {
  if (preset) return from_pem_texts(preset->device_id, device_name, preset->cert_pem, preset->key_pem);

  const fs::path dir = data_dir / identity::IDENTITY_DIR;
  std::vector<std::string_view> present;
  std::vector<std::string_view> missing;
  for (std::string_view name : {identity::CERT_FILE, identity::KEY_FILE, identity::DEVICE_ID_FILE}) {
    // A file whose check fails counts as missing.
    std::error_code ec;
    (fs::exists(dir / name, ec) && !ec ? present : missing).push_back(name);
  }

  // A full set that cannot be read or parsed is returned as an error and not replaced, so damage
  // to one file does not silently give the device a new identity.
  if (missing.empty()) {
    auto cert_pem = read_whole_file(dir / identity::CERT_FILE, MAX_IDENTITY_FILE_BYTES);
    if (!cert_pem) return tl::unexpected(cert_pem.error());
    auto key_pem = read_whole_file(dir / identity::KEY_FILE, MAX_IDENTITY_FILE_BYTES);
    if (!key_pem) return tl::unexpected(key_pem.error());
    auto device_id = read_whole_file(dir / identity::DEVICE_ID_FILE, MAX_IDENTITY_FILE_BYTES);
    if (!device_id) return tl::unexpected(device_id.error());
    return from_pem_texts(std::string(trim(*device_id)), device_name, *cert_pem, *key_pem);
  }

  if (!present.empty()) {
    if (auto r = move_aside(dir, present, missing); !r) return tl::unexpected(r.error());
  }
  auto id = generate(device_name, source);
  if (!id) return id;
  if (auto r = id->save_to_files(dir); !r) return tl::unexpected(r.error());
  return id;
}

Result<void> Identity::save_to_files(const fs::path& identity_dir) const {
  std::error_code ec;
  fs::create_directories(identity_dir, ec);
  if (ec) return tl::unexpected(VarrowickError::io(ec, "creating " + identity_dir.string()));
  // `device_id` marks a complete set: take it away first and write it last,
  // so a crash part-way never leaves a certificate beside a key of another
  // identity that would be loaded as one.
  const fs::path device_id_path = identity_dir / identity::DEVICE_ID_FILE;
  // Removing a file that does not exist is no error, so a first save passes here.
  if (fs::remove(device_id_path, ec); ec) {
    return tl::unexpected(VarrowickError::io(ec, "removing " + device_id_path.string()));
  }
  const std::string cert_pem = identity::encode_pem("CERTIFICATE", cert_der);
  std::string key_pem = identity::encode_pem("PRIVATE KEY", key_der);
  // `and_then` stops at the first failure, so `device_id` is written only after both the
  // certificate and the key. The key alone is given mode 0600, for its owner only.
  auto written = write_file_atomically(identity_dir / identity::CERT_FILE, cert_pem, 0666)
                     .and_then([&] { return write_file_atomically(identity_dir / identity::KEY_FILE, key_pem, 0600); })
                     .and_then([&] { return write_file_atomically(device_id_path, device_id, 0666); })
                     .and_then([&] { return sync_directory(identity_dir); });
  // Runs whether or not the writes succeeded, which is why their result is held in `written` and
  // not returned directly.
  OPENSSL_cleanse(key_pem.data(), key_pem.size());
  return written;
}

// A client that sends no certificate fails the handshake, so an accepted peer has a fingerprint to
// check.
Result<std::shared_ptr<TlsContext>> Identity::tls_acceptor() const {
  return make_context(*this, TlsContext::tls_server, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT);
}

// The server's certificate goes through the same accepting callback, so the connecting side too
// has to compare the fingerprint afterwards.
Result<std::shared_ptr<TlsContext>> Identity::tls_connector() const {
  return make_context(*this, TlsContext::tls_client, SSL_VERIFY_PEER);
}

// Hashes the exact DER bytes of the key followed by the label. The same key in another encoding
// would give another database key, so `key_der` must be kept byte for byte through saving and
// loading.
std::array<std::uint8_t, 32> Identity::derive_db_key() const {
  return sha256(key_der, {reinterpret_cast<const unsigned char*>(DB_KEY_LABEL.data()), DB_KEY_LABEL.size()});
}

namespace identity {

// Covers the whole certificate, signature included, and gives 64 hex digits. Signing again with
// the same key would therefore still change the fingerprint, so the stored certificate has to be
// reused.
std::string compute_fingerprint(std::span<const std::uint8_t> der) {
  const auto digest = sha256(der);
  return hex(digest.data(), digest.size());
}

std::string encode_pem(std::string_view label, std::span<const std::uint8_t> der) {
  const std::string body = base64::encode(der);
  std::string out = fmt::format("-----BEGIN {}-----\r\n", label);
  // 100 bytes of DER make 136 base64 characters, written as lines of 64, 64 and 8. `append` cuts
  // the last piece short by itself.
  for (std::size_t i = 0; i < body.size(); i += 64) {
    out.append(body, i, 64);
    out += "\r\n";
  }
  out += fmt::format("-----END {}-----\r\n", label);
  return out;
}

namespace {

// The body of a PEM block as bytes: lines of standard base64 with padding.
std::optional<std::vector<std::uint8_t>> decode_pem_body(std::string_view body) {
  std::string joined;
  joined.reserve(body.size());
  for (char c : body) {
    if (c != ' ' && c != '\t' && c != '\r' && c != '\n') joined += c;
  }
  // Padding may not be left out: "QUJDRA==" has 8 characters and passes, while "QUJDRA" has 6 and
  // is refused.
  if (joined.size() % 4 != 0) return std::nullopt;
  return base64::decode(joined);
}

// The line starting at `pos`, without its line ending; `pos` moves past it.
std::string_view next_line(std::string_view text, std::size_t& pos) {
  const std::size_t end = text.find('\n', pos);
  std::string_view line = text.substr(pos, end == std::string_view::npos ? std::string_view::npos : end - pos);
  // Always moves forward while `pos` is inside the text, so the loops of the callers end. In
  // "ab\r\ncd" the first call returns "ab" and sets `pos` to 4; the second returns "cd" and sets
  // it to 6, the size.
  pos = end == std::string_view::npos ? text.size() : end + 1;
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return line;
}

tl::unexpected<VarrowickError> pem_failure(std::string_view reason) {
  return fail(error::TlsHandshakeFailed{fmt::format("PEM: {}", reason)});
}

}  // namespace

// Returns the decoded body of the first block, whatever its label, and ignores what follows it.
// Whether the bytes are a key or a certificate is left to `check_key_matches_certificate`.
Result<std::vector<std::uint8_t>> pem_to_key_der(std::string_view pem) {
  constexpr std::string_view begin = "-----BEGIN ";
  constexpr std::string_view end = "-----END ";
  constexpr std::string_view dashes = "-----";
  std::size_t pos = 0;
  while (pos < pem.size()) {
    std::string_view line = next_line(pem, pos);
    if (!line.starts_with(begin)) continue;  // explanatory text before the block
    line.remove_prefix(begin.size());
    if (!line.ends_with(dashes)) return pem_failure("malformed BEGIN line");
    const std::string_view label = line.substr(0, line.size() - dashes.size());
    const std::size_t body_start = pos;
    while (pos < pem.size()) {
      // Taken before `next_line` moves `pos`, so that the body below ends just before the END
      // line.
      const std::size_t line_start = pos;
      std::string_view body_line = next_line(pem, pos);
      if (!body_line.starts_with(end)) continue;
      body_line.remove_prefix(end.size());
      if (!body_line.ends_with(dashes) || body_line.substr(0, body_line.size() - dashes.size()) != label) {
        return pem_failure("BEGIN and END labels differ");
      }
      auto bytes = decode_pem_body(pem.substr(body_start, line_start - body_start));
      if (!bytes) return pem_failure("invalid base64 in the block");
      return *std::move(bytes);
    }
    return pem_failure("no END line");
  }
  return pem_failure("no PEM block found");
}

std::optional<std::string> parse_ioreg_platform_uuid(std::string_view raw_output) {
  const std::string text = utf8::lossy(raw_output);
  const std::string_view output = text;
  std::size_t pos = 0;
  while (pos < output.size()) {
    const std::string_view line = next_line(output, pos);
    if (line.find("IOPlatformUUID") == std::string_view::npos) continue;
    // Pieces between double quotes: the fourth piece follows the third quote.
    std::size_t quote = 0;
    std::size_t start = 0;
    int quotes = 0;
    // In `"IOPlatformUUID" = "AB-12"` the first two quotes enclose the key and the third opens the
    // value, so `start` ends up at the A. A line with fewer than three quotes is skipped.
    while (quotes < 3 && (quote = line.find('"', start)) != std::string_view::npos) {
      ++quotes;
      start = quote + 1;
    }
    if (quotes < 3) continue;
    const std::size_t close = line.find('"', start);
    // Without a closing quote the rest of the line is taken. The result is a copy because `text`
    // ends with this function.
    return std::string(line.substr(start, close == std::string_view::npos ? std::string_view::npos : close - start));
  }
  return std::nullopt;
}

// Drops the hyphens and lowers the case: "AB-12" becomes "device_ab12".
std::string device_id_from_platform_uuid(std::string_view uuid) {
  std::string out = "device_";
  for (char c : ascii_lower(uuid)) {
    if (c != '-') out += c;
  }
  return out;
}

// The random fallback differs on every call, so such an id stays the same between runs only
// because `load_or_create` saves it and reads it back.
std::string derive_device_id(const DeviceIdSource& source) {
  if (auto id = platform_device_id(source)) return *id;
  return "device_" + Uuid::new_v4().to_string();
}

// Parses both parts, then compares the public key in the certificate with the one belonging to the
// private key. This catches files of two identities that have come to lie side by side.
Result<void> check_key_matches_certificate(std::span<const std::uint8_t> cert_der,
                                           std::span<const std::uint8_t> key_der) {
  const auto cert = openssl::certificate_from_der(cert_der.data(), cert_der.size());
  if (!cert) return tls_failure("cert.pem does not hold an X.509 certificate");
  const auto key = openssl::private_key_from_der(key_der.data(), key_der.size());
  if (!key) return tls_failure("key.pem does not hold a private key");
  if (X509_check_private_key(cert.get(), key.get()) != 1) {
    // The message below is fixed text, so the queued mismatch entry is cleared and cannot show up
    // in the text of a later failure.
    ERR_clear_error();
    return fail(error::TlsHandshakeFailed{"the identity key does not match the identity certificate"});
  }
  return {};
}

// Hashes the peer's certificate just as `assemble` hashes the local one, so the two sides' values
// can be compared as text. None means there is no connection, no certificate from the peer, or one
// that cannot be encoded.
std::optional<std::string> peer_fingerprint(const SSL* ssl) {
  if (ssl == nullptr) return std::nullopt;
  openssl::X509Ptr cert(SSL_get1_peer_certificate(ssl));
  if (!cert) return std::nullopt;
  const auto der = certificate_der(cert.get());
  if (der.empty()) return std::nullopt;
  return compute_fingerprint(der);
}

// Safe to call repeatedly and from several threads: `call_once` runs the setup once and makes the
// others wait for it.
void ensure_crypto_provider() {
  static std::once_flag once;
  std::call_once(once,
                 [] { OPENSSL_init_ssl(OPENSSL_INIT_LOAD_SSL_STRINGS | OPENSSL_INIT_LOAD_CRYPTO_STRINGS, nullptr); });
}

Result<void> create_with_id_unless_present(const std::filesystem::path& data_dir, const std::string& device_id,
                                           std::string_view device_name) {
  const std::filesystem::path dir = data_dir / IDENTITY_DIR;
  std::error_code ec;
  // Only the `device_id` file is looked at, since `save_to_files` writes it last. An existing
  // identity is kept even if its id differs from the one asked for.
  if (std::filesystem::exists(dir / DEVICE_ID_FILE, ec)) return {};
  auto made = Identity::generate_with_id(device_id, device_name);
  if (!made) return tl::unexpected(std::move(made.error()));
  return made->save_to_files(dir);
}

}  // namespace identity

}  // namespace varrowick
