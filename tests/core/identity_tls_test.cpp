#include <gtest/gtest.h>

#include "core/identity.hpp"
#include "tests/support/tls_pair.hpp"

namespace varrowick {
namespace {

Identity make_identity(std::string_view name) {
  auto id = Identity::generate_with_id("device_" + std::string(name), name);
  EXPECT_TRUE(id) << id.error().display();
  return *id;
}

std::shared_ptr<TlsContext> acceptor_of(const Identity& id) {
  auto ctx = id.tls_acceptor();
  EXPECT_TRUE(ctx) << ctx.error().display();
  return *ctx;
}

std::shared_ptr<TlsContext> connector_of(const Identity& id, int max_version = TLS1_3_VERSION) {
  auto ctx = id.tls_connector();
  EXPECT_TRUE(ctx) << ctx.error().display();
  SSL_CTX_set_max_proto_version((*ctx)->native_handle(), max_version);
  return *ctx;
}

class MutualTls : public ::testing::TestWithParam<int> {};

TEST_P(MutualTls, EachSideSeesTheOthersFingerprint) {
  const Identity server = make_identity("server");
  const Identity client = make_identity("client");
  boost::asio::io_context io;
  auto pair = test::connect_tls_pair(io, *acceptor_of(server), *connector_of(client, GetParam()));
  ASSERT_TRUE(pair.ok()) << pair.server_error.message() << " / " << pair.client_error.message();
  EXPECT_EQ(SSL_version(pair.client->native_handle()), GetParam());
  EXPECT_EQ(identity::peer_fingerprint(pair.server->native_handle()), client.fingerprint);
  EXPECT_EQ(identity::peer_fingerprint(pair.client->native_handle()), server.fingerprint);
}

TEST_P(MutualTls, PeerWithoutTheCertificatesKeyFails) {
  const Identity victim = make_identity("victim");
  const Identity honest = make_identity("honest");
  const Identity forged = test::impersonate(victim);
  // Every local check passes: only the handshake signature gives it away.
  ASSERT_TRUE(identity::check_key_matches_certificate(forged.cert_der, forged.key_der));
  boost::asio::io_context io;

  auto forged_client = test::connect_tls_pair(io, *acceptor_of(honest), *connector_of(forged, GetParam()));
  EXPECT_FALSE(forged_client.server) << "server accepted a client that lacks its key";
  EXPECT_TRUE(forged_client.server_error);
  EXPECT_FALSE(forged_client.timed_out);

  auto forged_server = test::connect_tls_pair(io, *acceptor_of(forged), *connector_of(honest, GetParam()));
  EXPECT_FALSE(forged_server.client) << "client accepted a server that lacks its key";
  EXPECT_TRUE(forged_server.client_error);
  EXPECT_FALSE(forged_server.timed_out);
}

TEST_P(MutualTls, ServerRequiresAClientCertificate) {
  const Identity server = make_identity("server");
  boost::asio::ssl::context bare(boost::asio::ssl::context::tls_client);
  SSL_CTX_set_verify(bare.native_handle(), SSL_VERIFY_NONE, nullptr);
  SSL_CTX_set_max_proto_version(bare.native_handle(), GetParam());
  boost::asio::io_context io;
  auto pair = test::connect_tls_pair(io, *acceptor_of(server), bare);
  EXPECT_FALSE(pair.server);
  EXPECT_TRUE(pair.server_error);
  EXPECT_FALSE(pair.timed_out);
}

INSTANTIATE_TEST_SUITE_P(Versions, MutualTls, ::testing::Values(TLS1_3_VERSION, TLS1_2_VERSION),
                         [](const auto& info) { return info.param == TLS1_3_VERSION ? "Tls13" : "Tls12"; });

TEST(TlsContexts, RefuseAKeyThatIsNotTheCertificates) {
  Identity a = make_identity("a");
  const Identity b = make_identity("b");
  a.key_der = b.key_der;
  for (const auto& ctx : {a.tls_acceptor(), a.tls_connector()}) {
    ASSERT_FALSE(ctx);
    EXPECT_EQ(ctx.error().kind(), ErrorKind::TlsHandshakeFailed);
  }
  a.cert_der = {0x30, 0x00};
  EXPECT_FALSE(a.tls_connector());
}

}  // namespace
}  // namespace varrowick
