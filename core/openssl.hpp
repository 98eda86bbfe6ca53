#pragma once
// Owning handles for OpenSSL objects and the one place that turns OpenSSL's
// error queue into text. OpenSSL failures are detected by return codes; the
// text only travels inside the error for people to read.

#include <memory>
#include <string>
#include <string_view>

#include <openssl/evp.h>
#include <openssl/x509.h>

namespace varrowick::openssl {

template <auto Free>
struct Deleter {
  template <class T>
  void operator()(T* p) const noexcept {
    Free(p);
  }
};

using PKey = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY_free>>;
using X509Ptr = std::unique_ptr<X509, Deleter<X509_free>>;

// The oldest error in this thread's OpenSSL error queue as text (or
// `fallback` when the queue is empty); the queue is cleared.
[[nodiscard]] std::string take_error_text(std::string_view fallback);

// Reads a DER certificate or a DER private key (PKCS#8 or traditional);
// null when the bytes are not one.
[[nodiscard]] X509Ptr certificate_from_der(const unsigned char* der, std::size_t size);
[[nodiscard]] PKey private_key_from_der(const unsigned char* der, std::size_t size);

}  // namespace varrowick::openssl
