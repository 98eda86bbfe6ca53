#include "tests/desktop/link_preview/test_http_server.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <stdexcept>

#include <openssl/ssl.h>

namespace varrowick::desktop::test {

namespace {

constexpr int POLL_MS = 20;
constexpr std::size_t MAX_HEAD = 64 * 1024;

bool is_v6(const std::string& address) { return address.find(':') != std::string::npos; }

// Socket address of `address`:`port`, with its length.
std::pair<sockaddr_storage, socklen_t> socket_address(const std::string& address, std::uint16_t port) {
  sockaddr_storage storage{};
  if (is_v6(address)) {
    auto* in6 = reinterpret_cast<sockaddr_in6*>(&storage);
    in6->sin6_family = AF_INET6;
    in6->sin6_port = htons(port);
    if (::inet_pton(AF_INET6, address.c_str(), &in6->sin6_addr) != 1) throw std::runtime_error("bad address");
    return {storage, sizeof(sockaddr_in6)};
  }
  auto* in = reinterpret_cast<sockaddr_in*>(&storage);
  in->sin_family = AF_INET;
  in->sin_port = htons(port);
  if (::inet_pton(AF_INET, address.c_str(), &in->sin_addr) != 1) throw std::runtime_error("bad address");
  return {storage, sizeof(sockaddr_in)};
}

std::uint16_t port_of(const sockaddr_storage& storage) {
  if (storage.ss_family == AF_INET6) return ntohs(reinterpret_cast<const sockaddr_in6*>(&storage)->sin6_port);
  return ntohs(reinterpret_cast<const sockaddr_in*>(&storage)->sin_port);
}

bool readable(int fd, const std::atomic<bool>& stopping) {
  while (!stopping) {
    pollfd entry{fd, POLLIN, 0};
    const int ready = ::poll(&entry, 1, POLL_MS);
    if (ready > 0) return true;
    if (ready < 0) return false;
  }
  return false;
}

}  // namespace

std::string http_response(int status, std::vector<std::pair<std::string, std::string>> headers, std::string_view body) {
  std::string out = "HTTP/1.1 " + std::to_string(status) + " Test\r\n";
  for (const auto& [name, value] : headers) {
    if (!value.empty()) out += name + ": " + value + "\r\n";
  }
  out += "Content-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n";
  out += body;
  return out;
}

std::string html_response(std::string_view body, std::string_view content_type) {
  return http_response(200, {{"Content-Type", std::string(content_type)}}, body);
}

TestHttpServer::TestHttpServer(std::string address, HttpHandler handler, SSL_CTX* tls)
    : address_(std::move(address)), handler_(std::move(handler)), tls_(tls) {
  const int family = is_v6(address_) ? AF_INET6 : AF_INET;
  listener_ = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listener_ < 0) throw std::runtime_error("socket failed");
  const int on = 1;
  ::setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  if (family == AF_INET6) ::setsockopt(listener_, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on);
  auto [bind_to, length] = socket_address(address_, 0);
  if (::bind(listener_, reinterpret_cast<sockaddr*>(&bind_to), length) != 0 || ::listen(listener_, 64) != 0) {
    ::close(listener_);
    throw std::runtime_error("cannot listen on " + address_);
  }
  sockaddr_storage bound{};
  socklen_t bound_length = sizeof bound;
  ::getsockname(listener_, reinterpret_cast<sockaddr*>(&bound), &bound_length);
  port_ = port_of(bound);
  acceptor_ = std::thread([this] { accept_loop(); });
}

TestHttpServer::~TestHttpServer() {
  stopping_ = true;
  acceptor_.join();
  for (std::thread& worker : workers_) worker.join();
  ::close(listener_);
}

std::string TestHttpServer::url(std::string_view path) const {
  const std::string host = is_v6(address_) ? "[" + address_ + "]" : address_;
  return "http://" + host + ":" + std::to_string(port_) + std::string(path);
}

void TestHttpServer::accept_loop() {
  while (readable(listener_, stopping_)) {
    sockaddr_storage peer{};
    socklen_t length = sizeof peer;
    const int fd = ::accept4(listener_, reinterpret_cast<sockaddr*>(&peer), &length, SOCK_CLOEXEC);
    if (fd < 0) continue;
    std::lock_guard lock(mutex_);
    peer_ports_.push_back(port_of(peer));
    workers_.emplace_back([this, fd] { serve(fd); });
  }
}

void TestHttpServer::serve(int fd) {
  if (tls_ != nullptr) {
    // The handshake and nothing after it: no client here trusts this
    // server's certificate.
    SSL* ssl = SSL_new(tls_);
    SSL_set_fd(ssl, fd);
    SSL_accept(ssl);
    SSL_free(ssl);
    ::close(fd);
    return;
  }
  std::string head;
  char buffer[4096];
  while (head.find("\r\n\r\n") == std::string::npos && head.size() < MAX_HEAD && readable(fd, stopping_)) {
    const ssize_t got = ::recv(fd, buffer, sizeof buffer, 0);
    if (got <= 0) break;
    head.append(buffer, static_cast<std::size_t>(got));
    // A TLS hello to this plain server: hang up at once.
    if (head.front() == '\x16') break;
  }
  const std::size_t end = head.find("\r\n\r\n");
  if (end != std::string::npos) {
    head.resize(end + 4);
    HttpRequest request;
    const std::size_t space = head.find(' ');
    request.target = head.substr(space + 1, head.find(' ', space + 1) - space - 1);
    request.head = head;
    {
      std::lock_guard lock(mutex_);
      requests_.push_back(request);
    }
    const HttpReply reply = handler_(request);
    std::size_t sent = 0;
    while (sent < reply.bytes.size()) {
      const ssize_t wrote = ::send(fd, reply.bytes.data() + sent, reply.bytes.size() - sent, MSG_NOSIGNAL);
      if (wrote <= 0) break;
      sent += static_cast<std::size_t>(wrote);
    }
    if (reply.stall) {
      while (!stopping_) std::this_thread::sleep_for(std::chrono::milliseconds(POLL_MS));
    }
  }
  ::close(fd);
}

std::size_t TestHttpServer::connections_seen() {
  const int family = is_v6(address_) ? AF_INET6 : AF_INET;
  const int probe = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  auto [to, length] = socket_address(address_, port_);
  if (probe < 0 || ::connect(probe, reinterpret_cast<sockaddr*>(&to), length) != 0) {
    throw std::runtime_error("probe cannot connect");
  }
  sockaddr_storage local{};
  socklen_t local_length = sizeof local;
  ::getsockname(probe, reinterpret_cast<sockaddr*>(&local), &local_length);
  const std::uint16_t probe_port = port_of(local);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  std::size_t seen = 0;
  bool found = false;
  while (!found && std::chrono::steady_clock::now() < deadline) {
    {
      std::lock_guard lock(mutex_);
      // The last one: an earlier connection may have had the same port.
      const auto at = std::find(peer_ports_.rbegin(), peer_ports_.rend(), probe_port);
      if (at != peer_ports_.rend()) {
        found = true;
        seen = static_cast<std::size_t>(peer_ports_.rend() - at - 1) - probes_;
        ++probes_;
      }
    }
    if (!found) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ::close(probe);
  if (!found) throw std::runtime_error("probe not accepted");
  return seen;
}

std::vector<HttpRequest> TestHttpServer::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

}  // namespace varrowick::desktop::test
