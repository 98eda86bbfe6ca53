// The link preview commands against tiny HTTP servers on loopback. The
// guarded client gets a policy that allows exactly the one test server, so
// these cases say what the fetch does with redirects, statuses, types,
// sizes, stalls, schemes, proxies, cookies and credentials. The commands
// the window registers keep the public-address policy: through the
// dispatcher, every loopback and private form is refused before a socket
// exists, and the loopback servers see no connection.

#include <chrono>
#include <future>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <QBuffer>
#include <QByteArray>
#include <QColor>
#include <QImage>

#include <fmt/format.h>

#include "core/base64.hpp"
#include "core/identity.hpp"
#include "desktop/commands/dispatcher.hpp"
#include "desktop/link_preview/address_policy.hpp"
#include "desktop/link_preview/guarded_http.hpp"
#include "desktop/link_preview/link_preview.hpp"
#include "service/app/app_service.hpp"
#include "tests/desktop/link_preview/test_http_server.hpp"
#include "tests/desktop/scoped_env.hpp"
#include "tests/desktop/support/qt_app.hpp"
#include "tests/service/service_fixture.hpp"

namespace varrowick::desktop::link_preview {
namespace {

namespace ip = boost::asio::ip;
using desktop::test::html_response;
using desktop::test::http_response;
using desktop::test::HttpReply;
using desktop::test::HttpRequest;
using desktop::test::TestHttpServer;

// Allows exactly one address and port: the test server's.
class OneServerPolicy final : public AddressPolicy {
 public:
  explicit OneServerPolicy(const TestHttpServer& server)
      : address_(ip::make_address(server.address())), port_(server.port()) {}
  [[nodiscard]] std::optional<std::string> refusal(const ip::address& address, std::uint16_t port) const override {
    if (address == address_ && port == port_) return std::nullopt;
    return fmt::format("connection to {} port {} refused: not the test server", address.to_string(), port);
  }

 private:
  ip::address address_;
  std::uint16_t port_;
};

std::string picture_bytes(const QImage& image, const char* format) {
  QByteArray bytes;
  QBuffer buffer(&bytes);
  buffer.open(QIODevice::WriteOnly);
  image.save(&buffer, format);
  return bytes.toStdString();
}

QImage decode_data_url(const std::string& url, std::string_view prefix) {
  if (!url.starts_with(prefix)) return {};
  const auto bytes = base64::decode(std::string_view(url).substr(prefix.size()));
  if (!bytes) return {};
  return QImage::fromData(bytes->data(), static_cast<int>(bytes->size()));
}

const std::string PAGE =
    R"(<html><head><meta property="og:title" content="Served page">)"
    R"(<meta name="description" content="A page &amp; its head"><meta property="og:image" content="/img.png">)"
    R"(<meta property="og:site_name" content="Loopback"></head><body>hello</body></html>)";

// One server with a route per case.
class LinkPreviewFetchTest : public ::testing::Test {
 protected:
  LinkPreviewFetchTest() {
    desktop::test::qt_app();
    QImage clear(40, 20, QImage::Format_ARGB32);
    clear.fill(QColor(10, 200, 30, 100));
    QImage opaque(1000, 500, QImage::Format_RGB32);
    opaque.fill(QColor(200, 40, 40));
    routes = {
        {"/page", {html_response(PAGE)}},
        {"/missing", {http_response(404, {{"Content-Type", "text/html"}}, "<title>Not here</title>")}},
        {"/json", {http_response(200, {{"Content-Type", "application/json; charset=UTF-8"}}, "{\"a\":1}")}},
        {"/xhtml", {html_response("<title>XHTML page</title>", "APPLICATION/XHTML+XML; Charset=UTF-8")}},
        {"/untyped", {html_response("<title>Untyped</title>", "")}},
        {"/big", {html_response("<title>Big</title>" + std::string(600 * 1024, 'x'))}},
        {"/stall", {"", true}},
        {"/stall-body", {"HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nContent-Length: 4096\r\n\r\n<title>", true}},
        {"/cookie", {http_response(302, {{"Location", "/check"}, {"Set-Cookie", "session=1; Path=/"}}, "")}},
        {"/check", {html_response(PAGE)}},
        {"/png", {http_response(200, {{"Content-Type", "image/png"}}, picture_bytes(clear, "PNG"))}},
        {"/jpeg", {http_response(200, {{"Content-Type", "Image/JPEG"}}, picture_bytes(opaque, "JPEG"))}},
        {"/picture-as-html", {http_response(200, {{"Content-Type", "text/html"}}, picture_bytes(clear, "PNG"))}},
        {"/huge-picture",
         {http_response(200, {{"Content-Type", "image/png"}}, std::string(PREVIEW_IMAGE_LIMIT + 1, 'p'))}},
        {"/broken-picture", {http_response(200, {{"Content-Type", "image/png"}}, "not a png at all")}},
    };
    // Every redirect status curl follows; a 300 starts the chain of six.
    const int statuses[] = {301, 302, 303, 307, 308, 300};
    for (int hops = 1; hops <= 6; ++hops) {
      routes["/r/" + std::to_string(hops)] = {
          http_response(statuses[hops - 1], {{"Location", "/r/" + std::to_string(hops - 1)}}, "")};
    }
    routes["/not-modified"] = {http_response(304, {}, "")};
    routes["/r/0"] = {html_response(PAGE)};
  }

  HttpReply route(const HttpRequest& request) {
    const auto found = routes.find(request.target);
    if (found == routes.end()) return {http_response(404, {}, "")};
    return found->second;
  }

  std::map<std::string, HttpReply> routes;
  TestHttpServer server{"127.0.0.1", [this](const HttpRequest& request) { return route(request); }};
  GuardedHttpClient client{std::make_shared<OneServerPolicy>(server)};
};

TEST_F(LinkPreviewFetchTest, APageGivesItsRecordInKeyOrderWithTheRequestAsSpecified) {
  const auto record = fetch_link_preview(client, server.url("/page"));
  ASSERT_TRUE(record) << record.error();
  EXPECT_EQ(record->dump(), fmt::format(R"({{"url":"{}","title":"Served page","description":"A page & its head",)"
                                        R"("image_url":"/img.png","site_name":"Loopback"}})",
                                        server.url("/page")));

  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1U);
  const std::string& head = requests[0].head;
  EXPECT_TRUE(head.starts_with("GET /page HTTP/1.1\r\n")) << head;
  EXPECT_NE(head.find(fmt::format("\r\nUser-Agent: {}\r\n", USER_AGENT)), std::string::npos) << head;
  EXPECT_EQ(USER_AGENT.size(), 128U);
  EXPECT_NE(head.find("\r\nAccept: text/html,application/xhtml+xml\r\n"), std::string::npos) << head;
}

TEST_F(LinkPreviewFetchTest, FiveRedirectsAreFollowedAndASixthFails) {
  const auto five = fetch_link_preview(client, server.url("/r/5"));
  ASSERT_TRUE(five) << five.error();
  EXPECT_EQ(five->at("final_url"), server.url("/r/0"));
  EXPECT_EQ(five->at("title"), "Served page");

  const auto six = fetch_link_preview(client, server.url("/r/6"));
  ASSERT_FALSE(six);
  EXPECT_TRUE(six.error().starts_with("request failed: ")) << six.error();
  EXPECT_NE(six.error().find("redirect"), std::string::npos) << six.error();

  // A redirect is held to the same rules as the first address.
  const std::string host = fmt::format("127.0.0.1:{}", server.port());
  routes["/to-ftp"] = {http_response(302, {{"Location", "ftp://" + host + "/page"}}, "")};
  routes["/to-user"] = {http_response(302, {{"Location", "http://user:secret@" + host + "/page"}}, "")};
  for (const char* path : {"/to-ftp", "/to-user"}) {
    SCOPED_TRACE(path);
    const std::size_t before = server.requests().size();
    const auto refused = fetch_link_preview(client, server.url(path));
    ASSERT_FALSE(refused);
    EXPECT_TRUE(refused.error().starts_with("request failed: ")) << refused.error();
    EXPECT_EQ(server.requests().size(), before + 1);
  }
}

TEST_F(LinkPreviewFetchTest, StatusAndTypeDecideBeforeTheBody) {
  struct Case {
    const char* path;
    std::optional<std::string> error;  // none: a record with this title
    const char* title = nullptr;
  };
  const Case cases[] = {
      {"/missing", "HTTP 404"},
      {"/not-modified", "HTTP 304"},
      {"/json", "non-HTML response: application/json; charset=UTF-8"},
      {"/xhtml", std::nullopt, "XHTML page"},
      {"/untyped", std::nullopt, "Untyped"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    const auto record = fetch_link_preview(client, server.url(c.path));
    if (c.error) {
      ASSERT_FALSE(record);
      EXPECT_EQ(record.error(), *c.error);
    } else {
      ASSERT_TRUE(record) << record.error();
      EXPECT_EQ(record->dump(), fmt::format(R"({{"url":"{}","title":"{}"}})", server.url(c.path), c.title));
    }
  }
}

TEST_F(LinkPreviewFetchTest, ABodyOverTheLimitIsCutThereAndStillParsed) {
  FetchRequest request;
  request.url = server.url("/big");
  request.accept = "text/html";
  request.body_limit = PAGE_BODY_LIMIT;
  const auto response = client.get(request);
  ASSERT_TRUE(response) << response.error().text;
  EXPECT_EQ(response->body.size(), 524'288U);
  EXPECT_TRUE(response->body.starts_with("<title>Big</title>xxx"));

  const auto record = fetch_link_preview(client, server.url("/big"));
  ASSERT_TRUE(record) << record.error();
  EXPECT_EQ(record->at("title"), "Big");
}

TEST_F(LinkPreviewFetchTest, AStalledServerEndsTheCallAfterTheTimeOut) {
  struct Case {
    const char* path;
    const char* prefix;
  };
  // Silent before the answer, then silent in the middle of the body.
  const Case cases[] = {{"/stall", "request failed: "}, {"/stall-body", "body read failed: "}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    const auto started = std::chrono::steady_clock::now();
    const auto record = fetch_link_preview(client, server.url(c.path));
    const auto took = std::chrono::steady_clock::now() - started;
    ASSERT_FALSE(record);
    EXPECT_TRUE(record.error().starts_with(c.prefix)) << record.error();
    EXPECT_NE(record.error().find("timed out"), std::string::npos) << record.error();
    EXPECT_GE(took, FETCH_TIMEOUT - std::chrono::milliseconds(200));
    EXPECT_LT(took, FETCH_TIMEOUT + std::chrono::seconds(5));
  }
}

TEST_F(LinkPreviewFetchTest, OnlyHttpAndHttpsAddressesAreFetched) {
  const std::string host = fmt::format("127.0.0.1:{}", server.port());
  const std::string spaced = "  HTTP://" + host + "/page \t";
  const auto record = fetch_link_preview(client, spaced);
  ASSERT_TRUE(record) << record.error();
  EXPECT_EQ(record->at("url"), spaced);
  EXPECT_EQ(record->at("final_url"), server.url("/page"));
  ASSERT_EQ(server.connections_seen(), 1U);

  using namespace std::string_literals;
  const auto with_nul = fetch_link_preview(client, server.url("/page") + "\0/elsewhere"s);
  ASSERT_FALSE(with_nul);
  EXPECT_EQ(with_nul.error(), "request failed: the address holds a NUL character");
  ASSERT_EQ(server.connections_seen(), 1U);

  // Capitals and spaces pass the check; TLS then fails against this plain server.
  const auto https = fetch_link_preview(client, " HTTPS://" + host + "/page ");
  ASSERT_FALSE(https);
  EXPECT_TRUE(https.error().starts_with("request failed: ")) << https.error();
  ASSERT_EQ(server.connections_seen(), 2U);

  const std::vector<std::string> refused_urls = {"ftp://" + host + "/page", host + "/page", "file:///etc/hostname", ""};
  for (const std::string& refused : refused_urls) {
    SCOPED_TRACE(refused);
    const auto answer = fetch_link_preview(client, refused);
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error(), "Only http(s) URLs are supported");
    EXPECT_EQ(fetch_link_preview_image(client, refused).error(), "Only http(s) URLs are supported");
  }
  EXPECT_EQ(server.connections_seen(), 2U);
}

TEST_F(LinkPreviewFetchTest, AServerCertificateOutsideTheSystemRootsIsRefused) {
  auto identity = Identity::generate("tls-test");
  ASSERT_TRUE(identity) << identity.error().debug();
  auto context = identity->tls_acceptor();
  ASSERT_TRUE(context) << context.error().debug();
  TestHttpServer tls("127.0.0.1", {}, (*context)->native_handle());
  GuardedHttpClient tls_client{std::make_shared<OneServerPolicy>(tls)};
  const auto record = fetch_link_preview(tls_client, fmt::format("https://127.0.0.1:{}/page", tls.port()));
  ASSERT_FALSE(record);
  EXPECT_TRUE(record.error().starts_with("request failed: SSL certificate problem")) << record.error();
}

TEST_F(LinkPreviewFetchTest, ARedirectToAnotherServerIsRefusedBeforeItsConnection) {
  TestHttpServer other("127.0.0.2", [](const HttpRequest&) { return HttpReply{html_response(PAGE)}; });
  routes["/away"] = {http_response(302, {{"Location", other.url("/page")}}, "")};
  const auto record = fetch_link_preview(client, server.url("/away"));
  ASSERT_FALSE(record);
  EXPECT_EQ(record.error(),
            fmt::format("request failed: connection to 127.0.0.2 port {} refused: not the test server", other.port()));
  EXPECT_EQ(other.connections_seen(), 0U);
}

TEST_F(LinkPreviewFetchTest, NoProxyNoCookiesNoCredentials) {
  TestHttpServer proxy("127.0.0.1", [](const HttpRequest&) { return HttpReply{html_response(PAGE)}; });
  const std::string proxy_url = proxy.url("");
  const varrowick::test::ScopedEnv http_proxy("http_proxy", proxy_url.c_str());
  const varrowick::test::ScopedEnv https_proxy("HTTPS_PROXY", proxy_url.c_str());
  const varrowick::test::ScopedEnv all_proxy("ALL_PROXY", proxy_url.c_str());

  // Through the proxy the policy would have refused the proxy's port.
  const auto record = fetch_link_preview(client, server.url("/cookie"));
  ASSERT_TRUE(record) << record.error();
  EXPECT_EQ(proxy.connections_seen(), 0U);
  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 2U);
  EXPECT_EQ(requests[1].target, "/check");
  EXPECT_EQ(requests[1].head.find("Cookie:"), std::string::npos) << requests[1].head;

  const std::size_t before = server.connections_seen();
  const auto credentials =
      fetch_link_preview(client, fmt::format("http://user:secret@127.0.0.1:{}/page", server.port()));
  ASSERT_FALSE(credentials);
  EXPECT_EQ(credentials.error(), "request failed: an address with a user name or password is not fetched");
  EXPECT_EQ(server.connections_seen(), before);
}

TEST_F(LinkPreviewFetchTest, APictureComesBackReencodedAsADataUrl) {
  const auto png = fetch_link_preview_image(client, server.url("/png"));
  ASSERT_TRUE(png) << png.error();
  const QImage clear = decode_data_url(png->get<std::string>(), "data:image/png;base64,");
  EXPECT_EQ(clear.size(), QSize(40, 20));
  EXPECT_TRUE(clear.hasAlphaChannel());

  const auto jpeg = fetch_link_preview_image(client, server.url("/jpeg"));
  ASSERT_TRUE(jpeg) << jpeg.error();
  const QImage opaque = decode_data_url(jpeg->get<std::string>(), "data:image/jpeg;base64,");
  EXPECT_EQ(opaque.size(), QSize(PREVIEW_IMAGE_MAX_SIDE, PREVIEW_IMAGE_MAX_SIDE / 2));

  struct Case {
    const char* path;
    std::string error;
  };
  const Case cases[] = {
      {"/picture-as-html", "unsupported picture type: text/html"},
      {"/untyped", "unsupported picture type: none"},
      {"/huge-picture", "picture larger than 8388608 bytes"},
      {"/broken-picture", "picture could not be decoded"},
      {"/missing", "HTTP 404"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    const auto answer = fetch_link_preview_image(client, server.url(c.path));
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error(), c.error);
  }
}

// The commands as the window registers them.
class LinkPreviewCommandsTest : public varrowick::test::ServiceFixture {
 protected:
  LinkPreviewCommandsTest() : service(make_service()), dispatcher(service, registry, gate) {
    add_link_preview_commands(dispatcher);
  }

  // The error text of a call that must fail.
  std::string refusal_of(std::string_view name, const std::string& url) {
    std::promise<std::pair<bool, std::string>> promise;
    auto answered = promise.get_future();
    dispatcher.dispatch(name, json::Value{{"url", url}}.dump(), [&promise](bool ok, std::string json) {
      promise.set_value({ok, std::move(json)});
    });
    if (answered.wait_for(std::chrono::seconds(20)) != std::future_status::ready) return "no answer";
    const auto [ok, json] = answered.get();
    if (ok) return "answered " + json;
    return json::Value::parse(json).get<std::string>();
  }

  std::shared_ptr<AppService> service;
  commands::CommandRegistry registry;
  PluginGate gate;
  Dispatcher dispatcher;
};

TEST_F(LinkPreviewCommandsTest, TheWindowsCommandsRefuseEveryNonPublicAddressBeforeConnecting) {
  const auto page = [](const HttpRequest&) { return HttpReply{html_response(PAGE)}; };
  TestHttpServer v4("127.0.0.1", page);
  TestHttpServer v6("::1", page);
  struct Case {
    std::string url;
    std::string refused;  // the address as the refusal names it
  };
  const std::string v4_port = std::to_string(v4.port());
  const std::string v6_port = std::to_string(v6.port());
  const std::vector<Case> cases = {
      {"http://127.0.0.1:" + v4_port + "/", "127.0.0.1"},
      {"http://localhost:" + v4_port + "/", ""},
      {"http://[::1]:" + v6_port + "/", "::1"},
      {"http://[::ffff:127.0.0.1]:" + v4_port + "/", "::ffff:127.0.0.1"},
      {"https://10.0.0.1/", "10.0.0.1"},
      {"http://172.16.0.1/", "172.16.0.1"},
      {"http://192.168.1.1/", "192.168.1.1"},
      {"http://169.254.169.254/latest/meta-data/", "169.254.169.254"},
      {"http://100.64.0.1/", "100.64.0.1"},
      {"http://[fd00::1]/", "fd00::1"},
  };
  EXPECT_TRUE(dispatcher.knows("fetch_link_preview"));
  EXPECT_TRUE(dispatcher.knows("fetch_link_preview_image"));
  for (const char* command : {"fetch_link_preview", "fetch_link_preview_image"}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(command) + " " + c.url);
      const std::string text = refusal_of(command, c.url);
      EXPECT_TRUE(text.starts_with("request failed: connection to " + c.refused)) << text;
      EXPECT_NE(text.find("previews are fetched only from public addresses"), std::string::npos) << text;
    }
  }
  EXPECT_EQ(v4.connections_seen(), 0U);
  EXPECT_EQ(v6.connections_seen(), 0U);
}

}  // namespace
}  // namespace varrowick::desktop::link_preview
