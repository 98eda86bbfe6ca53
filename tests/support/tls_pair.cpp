/*
 * Makes real TLS connections within one process. connect_tls_pair joins two sockets over loopback
 * and runs both handshakes on the caller's io_context; connect_tls_stream_pair feeds it the
 * contexts of two identities and wraps the sockets as frame streams. impersonate works on keys
 * alone: it joins one key's public half to another's private scalar, giving an identity whose
 * handshake signature does not match its certificate.
 */
#include "tests/support/tls_pair.hpp"

#include <stdexcept>

#include <gtest/gtest.h>
#include <openssl/core_names.h>
#include <openssl/param_build.h>
#include <boost/asio/strand.hpp>

#include "core/openssl.hpp"

namespace varrowick::test {

namespace asio = boost::asio;
using asio::ip::tcp;

TlsPairOutcome connect_tls_pair(asio::io_context& io, asio::ssl::context& server_context,
                                asio::ssl::context& client_context, std::chrono::milliseconds deadline) {
  TlsPairOutcome outcome;
  tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  auto server = std::make_unique<SslStream>(tcp::socket(asio::make_strand(io)), server_context);
  auto client = std::make_unique<SslStream>(tcp::socket(asio::make_strand(io)), client_context);
  // Counts sides, not operations: each side takes off one, either when its accept or connect fails
  // or when its handshake ends. At 0 no handler that refers to these locals is left.
  int pending = 2;
  bool server_ok = false;
  bool client_ok = false;

  // Runs one side's handshake once its TCP connection is up. A failed side
  // closes its socket so that the other side, still waiting for handshake
  // bytes, finishes too.
  auto handshake = [&](SslStream& stream, asio::ssl::stream_base::handshake_type type, boost::system::error_code& error,
                       bool& ok) {
    // `type` is a by-value parameter, gone by the time the handler runs, so it is copied; the
    // others refer to objects that outlive the run.
    return [&, type](boost::system::error_code ec) {
      if (ec) {
        error = ec;
        --pending;
        return;
      }
      stream.async_handshake(type, [&](boost::system::error_code hec) {
        error = hec;
        ok = !hec;
        if (hec) stream.next_layer().close();
        --pending;
      });
    };
  };
  acceptor.async_accept(server->next_layer(),
                        handshake(*server, asio::ssl::stream_base::server, outcome.server_error, server_ok));
  // The acceptor already listens, so the connection can be made whichever handler runs first;
  // local_endpoint gives the port the system chose.
  client->next_layer().async_connect(
      acceptor.local_endpoint(), handshake(*client, asio::ssl::stream_base::client, outcome.client_error, client_ok));

  // An io_context that stopped earlier, for instance by running out of work, would return at once
  // without this.
  io.restart();
  const auto until = std::chrono::steady_clock::now() + deadline;
  // One handler per turn, so `pending` is looked at after each; 0 means the deadline passed or the
  // context stopped.
  while (pending > 0 && io.run_one_until(until) > 0) {
  }
  if (pending > 0) {
    // Cancel what is left and let its handlers run: they refer to locals.
    outcome.timed_out = true;
    boost::system::error_code ignored;
    acceptor.close(ignored);
    server->next_layer().close(ignored);
    client->next_layer().close(ignored);
    while (pending > 0 && io.run_one_for(std::chrono::seconds(5)) > 0) {
    }
    // A side that finished in time has just had its socket closed too, so neither is handed out.
    server_ok = client_ok = false;
  }
  // Running out of work stops the context again; the caller gets it back ready to run.
  io.restart();
  if (server_ok) outcome.server = std::move(server);
  if (client_ok) outcome.client = std::move(client);
  return outcome;
}

Identity impersonate(const Identity& victim) {
  using openssl::Deleter;
  auto fail = [](const char* what) -> Identity { throw std::runtime_error(what); };
  const openssl::PKey victim_key = openssl::private_key_from_der(victim.key_der.data(), victim.key_der.size());
  const openssl::PKey other(EVP_EC_gen("P-256"));
  if (!victim_key || !other) return fail("cannot read or make keys");
  unsigned char* public_point = nullptr;
  // OpenSSL allocates the encoded point and the caller must free it; a size of 0 means failure.
  const std::size_t public_size = EVP_PKEY_get1_encoded_public_key(victim_key.get(), &public_point);
  struct OpenSslFree {
    void operator()(unsigned char* p) const { OPENSSL_free(p); }
  };
  std::unique_ptr<unsigned char, OpenSslFree> point_owner(public_point);
  BIGNUM* scalar = nullptr;
  if (public_size == 0 || EVP_PKEY_get_bn_param(other.get(), OSSL_PKEY_PARAM_PRIV_KEY, &scalar) != 1) {
    return fail("cannot take the key apart");
  }
  // Clears the private scalar's memory before freeing it.
  std::unique_ptr<BIGNUM, Deleter<BN_clear_free>> scalar_owner(scalar);
  std::unique_ptr<OSSL_PARAM_BLD, Deleter<OSSL_PARAM_BLD_free>> builder(OSSL_PARAM_BLD_new());
  // The builder may keep pointers to the point and the scalar instead of copies, so both must live
  // until OSSL_PARAM_BLD_to_param has run. "prime256v1" is OpenSSL's name for P-256, the curve of
  // `other`.
  if (!builder || OSSL_PARAM_BLD_push_utf8_string(builder.get(), OSSL_PKEY_PARAM_GROUP_NAME, "prime256v1", 0) != 1 ||
      OSSL_PARAM_BLD_push_octet_string(builder.get(), OSSL_PKEY_PARAM_PUB_KEY, public_point, public_size) != 1 ||
      OSSL_PARAM_BLD_push_BN(builder.get(), OSSL_PKEY_PARAM_PRIV_KEY, scalar) != 1) {
    return fail("cannot describe the forged key");
  }
  std::unique_ptr<OSSL_PARAM, Deleter<OSSL_PARAM_free>> params(OSSL_PARAM_BLD_to_param(builder.get()));
  std::unique_ptr<EVP_PKEY_CTX, Deleter<EVP_PKEY_CTX_free>> ctx(EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr));
  EVP_PKEY* forged_raw = nullptr;
  // The import takes both halves as given and does not check that the scalar yields the public
  // point, which is what lets the mismatched pair through.
  if (!params || !ctx || EVP_PKEY_fromdata_init(ctx.get()) != 1 ||
      EVP_PKEY_fromdata(ctx.get(), &forged_raw, EVP_PKEY_KEYPAIR, params.get()) != 1) {
    return fail("cannot build the forged key");
  }
  const openssl::PKey forged(forged_raw);
  std::unique_ptr<PKCS8_PRIV_KEY_INFO, Deleter<PKCS8_PRIV_KEY_INFO_free>> info(EVP_PKEY2PKCS8(forged.get()));
  unsigned char* der = nullptr;
  // With `der` null, the encoder allocates the buffer itself and returns its length; a failed
  // conversion gives 0 and a failed encoding a negative number.
  const int der_size = info ? i2d_PKCS8_PRIV_KEY_INFO(info.get(), &der) : 0;
  if (der_size <= 0) return fail("cannot encode the forged key");
  // Only the key and the instance id change; everything else stays the victim's.
  Identity copy = victim;
  copy.key_der.assign(der, der + der_size);
  OPENSSL_free(der);
  copy.instance_id = Uuid::new_v4();
  return copy;
}

std::optional<TlsStreamPair> connect_tls_stream_pair(boost::asio::io_context& io, const Identity& server,
                                                     const Identity& client) {
  auto acceptor = server.tls_acceptor();
  auto connector = client.tls_connector();
  if (!acceptor || !connector) {
    ADD_FAILURE() << "TLS configuration failed";
    return std::nullopt;
  }
  auto pair = connect_tls_pair(io, **acceptor, **connector);
  if (!pair.ok()) {
    // A side that succeeded reports its error code's success message, so the text shows which end
    // failed.
    ADD_FAILURE() << "TLS handshake failed: server " << pair.server_error.message() << ", client "
                  << pair.client_error.message();
    return std::nullopt;
  }
  // As session sockets should have it: without TCP_NODELAY the first frame the
  // server writes waits some 40 ms behind its TLS session tickets (Nagle
  // against the client's delayed acknowledgement), which skews timing-bound tests.
  pair.server->next_layer().set_option(boost::asio::ip::tcp::no_delay(true));
  pair.client->next_layer().set_option(boost::asio::ip::tcp::no_delay(true));
  // The client comes first here, while connect_tls_pair takes the server's context first.
  return TlsStreamPair{TlsStream(std::move(*pair.client), TlsStream::Form::Client),
                       TlsStream(std::move(*pair.server), TlsStream::Form::Server)};
}

}  // namespace varrowick::test
