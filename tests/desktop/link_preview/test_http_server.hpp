#pragma once
// A tiny HTTP/1.1 server on one loopback address for the link preview
// tests: a thread that accepts, one thread per connection that reads the
// request head, asks the handler and writes its bytes, then closes (or
// holds the connection open without a word until the server stops, for the
// time-out cases). It records every connection and request head.
//
// With a TLS context the server speaks HTTPS: each connection starts with
// the server's side of the handshake (a failed handshake ends it).
//
// `connections_seen` answers how many connections reached the server
// before the call: it connects a probe of its own and waits until the
// accept loop took it, and the accept queue is first in, first out.

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

using SSL_CTX = struct ssl_ctx_st;

namespace varrowick::desktop::test {

struct HttpRequest {
  std::string target;  // as on the request line
  std::string head;    // the whole head, request line included
};

struct HttpReply {
  std::string bytes;   // written as they stand
  bool stall = false;  // then keep the connection open, silent
};

using HttpHandler = std::function<HttpReply(const HttpRequest&)>;

// A complete response with Content-Length and "Connection: close"; a
// header with an empty value is left out (no Content-Type at all).
[[nodiscard]] std::string http_response(int status, std::vector<std::pair<std::string, std::string>> headers,
                                        std::string_view body);
[[nodiscard]] std::string html_response(std::string_view body, std::string_view content_type = "text/html");

class TestHttpServer {
 public:
  // `address` is an IPv4 or IPv6 literal ("127.0.0.1", "127.0.0.2", "::1");
  // the port is chosen by the system.
  TestHttpServer(std::string address, HttpHandler handler, SSL_CTX* tls = nullptr);
  ~TestHttpServer();
  TestHttpServer(const TestHttpServer&) = delete;
  TestHttpServer& operator=(const TestHttpServer&) = delete;

  [[nodiscard]] std::uint16_t port() const { return port_; }
  [[nodiscard]] const std::string& address() const { return address_; }
  // "http://127.0.0.1:<port>" + path ("http://[::1]:<port>" for IPv6).
  [[nodiscard]] std::string url(std::string_view path = "/") const;

  [[nodiscard]] std::size_t connections_seen();
  [[nodiscard]] std::vector<HttpRequest> requests() const;

 private:
  void accept_loop();
  void serve(int fd);

  std::string address_;
  HttpHandler handler_;
  SSL_CTX* tls_;
  int listener_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stopping_{false};
  mutable std::mutex mutex_;
  std::vector<std::uint16_t> peer_ports_;  // every accepted connection, probes included
  std::size_t probes_ = 0;
  std::vector<HttpRequest> requests_;
  std::vector<std::thread> workers_;
  std::thread acceptor_;
};

}  // namespace varrowick::desktop::test
