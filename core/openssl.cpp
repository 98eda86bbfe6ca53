/*
 * Parses DER bytes into owning handles, null on failure; the reason stays in OpenSSL's per-thread
 * error queue until take_error_text collects it.
 */
#include "core/openssl.hpp"

#include <climits>

#include <openssl/err.h>

namespace varrowick::openssl {

std::string take_error_text(std::string_view fallback) {
  const unsigned long code = ERR_get_error();
  std::string text(fallback);
  if (code != 0) {
    char buffer[256];
    ERR_error_string_n(code, buffer, sizeof buffer);
    text = buffer;
  }
  // Entries left behind would be blamed for a later, unrelated failure.
  ERR_clear_error();
  return text;
}

X509Ptr certificate_from_der(const unsigned char* der, std::size_t size) {
  // d2i_X509 takes a long; this refusal queues no error.
  if (size > static_cast<std::size_t>(LONG_MAX)) return nullptr;
  // d2i_X509 advances p, so der keeps the start.
  const unsigned char* p = der;
  X509Ptr cert(d2i_X509(nullptr, &p, static_cast<long>(size)));
  // Trailing bytes after the certificate mean these were not one certificate.
  if (cert && p != der + size) cert.reset();
  return cert;
}

PKey private_key_from_der(const unsigned char* der, std::size_t size) {
  if (size > static_cast<std::size_t>(LONG_MAX)) return nullptr;
  const unsigned char* p = der;
  return PKey(d2i_AutoPrivateKey(nullptr, &p, static_cast<long>(size)));
}

}  // namespace varrowick::openssl
