/*
 * Runs one GET through libcurl and decides, inside curl's callbacks, whether a connection may
 * open, whether the final answer is wanted and how much of its body is kept. `get` puts a `Call`
 * on its stack and hands its address to the callbacks; they record why they stopped the transfer,
 * since curl itself reports only a general error code. After `curl_easy_perform` returns, `get`
 * reads these records in a fixed order. The transfer is synchronous, so the borrowed policy,
 * request and `Call` outlive the callbacks.
 */
#include "desktop/link_preview/guarded_http.hpp"

#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <mutex>
#include <utility>

#include <curl/curl.h>

namespace varrowick::desktop::link_preview {

namespace {

namespace ip = boost::asio::ip;

// curl's global setup must run before handles are made; the flag lets clients be built on several
// threads at the same time.
void init_curl_once() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

bool starts_with_nocase(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  return std::equal(prefix.begin(), prefix.end(), text.begin(), [](char a, char b) {
    const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    return lower(a) == lower(b);
  });
}

// Without blanks and line ends at either end.
std::string_view trim_header_value(std::string_view value) {
  const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  while (!value.empty() && blank(value.front())) value.remove_prefix(1);
  while (!value.empty() && blank(value.back())) value.remove_suffix(1);
  return value;
}

// What the address parser ignores around an address: C0 controls and space.
std::string_view trim_controls(std::string_view text) {
  const auto control = [](char c) { return static_cast<unsigned char>(c) <= 0x20; };
  while (!text.empty() && control(text.front())) text.remove_prefix(1);
  while (!text.empty() && control(text.back())) text.remove_suffix(1);
  return text;
}

std::optional<std::pair<ip::address, std::uint16_t>> endpoint_of(const curl_sockaddr& address) {
  if (address.family == AF_INET && address.addrlen >= sizeof(sockaddr_in)) {
    sockaddr_in in{};
    std::memcpy(&in, &address.addr, sizeof in);
    return std::pair{ip::address(ip::address_v4(ntohl(in.sin_addr.s_addr))), ntohs(in.sin_port)};
  }
  if (address.family == AF_INET6 && address.addrlen >= sizeof(sockaddr_in6)) {
    sockaddr_in6 in6{};
    std::memcpy(&in6, &address.addr, sizeof in6);
    ip::address_v6::bytes_type bytes{};
    std::memcpy(bytes.data(), &in6.sin6_addr, bytes.size());
    return std::pair{ip::address(ip::address_v6(bytes, in6.sin6_scope_id)), ntohs(in6.sin6_port)};
  }
  return std::nullopt;
}

// One call's state, shared with curl's callbacks on the calling thread.
struct Call {
  Call(const AddressPolicy& policy, const FetchRequest& request, CURL* handle)
      : policy(policy), request(request), handle(handle) {}

  const AddressPolicy& policy;
  const FetchRequest& request;
  CURL* handle;

  std::optional<std::string> refusal;  // the first connection the policy refused
  // The response whose header lines are arriving.
  bool has_location = false;
  std::optional<std::string> content_type;
  // The final response.
  std::optional<ResponseHead> head;
  std::optional<std::string> head_failure;
  std::string body;
  // `cut` marks a stop that counts as success, `too_large` one that fails the call; curl reports
  // the same write error for both.
  bool cut = false;
  bool too_large = false;
};

// curl calls this for each address it tries. CURL_SOCKET_BAD fails that attempt, and curl may go
// on to the next address of the name, so a refusal here does not yet settle the call.
curl_socket_t open_socket(void* user, curlsocktype purpose, curl_sockaddr* address) {
  Call& call = *static_cast<Call*>(user);
  std::optional<std::string> refused;
  const auto endpoint = endpoint_of(*address);
  if (purpose != CURLSOCKTYPE_IPCXN || !endpoint) {
    refused = "connection refused: not an IP connection";
  } else {
    refused = call.policy.refusal(endpoint->first, endpoint->second);
  }
  if (refused) {
    if (!call.refusal) call.refusal = std::move(refused);
    return CURL_SOCKET_BAD;
  }
  return ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
}

// Records the head of the response the call ends with and checks it.
bool record_head(Call& call) {
  long status = 0;
  curl_easy_getinfo(call.handle, CURLINFO_RESPONSE_CODE, &status);
  char* url = nullptr;
  curl_easy_getinfo(call.handle, CURLINFO_EFFECTIVE_URL, &url);
  call.head = ResponseHead{status, url != nullptr ? url : "", call.content_type};
  if (call.request.check_head) call.head_failure = call.request.check_head(*call.head);
  return !call.head_failure;
}

// At the blank line that ends a head: whether curl goes on after it, with
// an interim answer or a redirect it follows (any 3xx with a Location).
bool curl_goes_on(const Call& call) {
  long status = 0;
  curl_easy_getinfo(call.handle, CURLINFO_RESPONSE_CODE, &status);
  // Status 100 and a 302 with Location go on; a 304, or a 302 without Location, is the final
  // answer and goes to the head check.
  return status < 200 || (status >= 300 && status <= 399 && call.has_location);
}

// Gets one header line at a time, for every response of a redirect chain. Returning 0 for a line
// makes curl stop with a write error, which is how a failed head check ends the call before the
// body is read.
std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
  Call& call = *static_cast<Call*>(user);
  const std::size_t length = size * count;
  const std::string_view line(data, length);
  if (starts_with_nocase(line, "HTTP/")) {
    // A status line opens a new response: what an earlier redirect or interim answer sent must not
    // count for this one.
    call.has_location = false;
    call.content_type.reset();
  } else if (trim_header_value(line).empty()) {
    // The end of a head; trailers after the body end the same way.
    if (!call.head && !curl_goes_on(call) && !record_head(call)) return 0;
  } else if (const std::size_t colon = line.find(':'); colon != std::string_view::npos) {
    const std::string_view name = line.substr(0, colon);
    const std::string_view value = trim_header_value(line.substr(colon + 1));
    // The size test turns the prefix test into equality, so a longer name that starts the same way
    // does not match; a repeated header keeps the first value.
    if (starts_with_nocase(name, "content-type") && name.size() == 12 && !call.content_type) {
      call.content_type = std::string(value);
    } else if (starts_with_nocase(name, "location") && name.size() == 8) {
      call.has_location = true;
    }
  }
  return length;
}

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
  Call& call = *static_cast<Call*>(user);
  const std::size_t length = size * count;
  if (!call.head && !record_head(call)) return 0;
  const std::size_t room = call.request.body_limit - call.body.size();
  if (call.request.over_limit == FetchRequest::OverLimit::Refuse) {
    // A body of exactly `body_limit` bytes passes. With a limit of 10 and 8 bytes held, a piece of
    // 2 is kept and a piece of 3 fails the call.
    if (length > room) {
      call.too_large = true;
      return 0;
    }
    call.body.append(data, length);
    return length;
  }
  call.body.append(data, std::min(length, room));
  // Reaching the limit exactly stops the transfer too; `get` takes the resulting write error as
  // success because `cut` is set.
  if (call.body.size() < call.request.body_limit) return length;
  // Full: the rest of the response is dropped.
  call.cut = true;
  return 0;
}

struct HandleDeleter {
  void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};
struct ListDeleter {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};

}  // namespace

GuardedHttpClient::GuardedHttpClient(std::shared_ptr<const AddressPolicy> policy) : policy_(std::move(policy)) {
  init_curl_once();
}

tl::expected<FetchResponse, FetchFailure> GuardedHttpClient::get(const FetchRequest& request) const {
  using Stage = FetchFailure::Stage;
  const std::unique_ptr<CURL, HandleDeleter> handle(curl_easy_init());
  if (!handle) return tl::unexpected(FetchFailure{Stage::Client, "could not make a curl handle"});
  CURL* curl = handle.get();

  Call call(*policy_, request, curl);
  call.body.reserve(request.initial_capacity);
  std::array<char, CURL_ERROR_SIZE> error{};

  const std::string url(trim_controls(request.url));
  // curl reads the address up to its first NUL: it would fetch another one.
  if (url.find('\0') != std::string::npos) {
    return tl::unexpected(FetchFailure{Stage::Request, "the address holds a NUL character"});
  }
  const std::string user_agent(USER_AGENT);
  const std::string ca_bundle(CA_BUNDLE);
  const std::string accept = "Accept: " + request.accept;
  // curl keeps only a pointer to this list, so it must live until the transfer ends.
  std::unique_ptr<curl_slist, ListDeleter> headers(curl_slist_append(nullptr, accept.c_str()));
  if (!headers) return tl::unexpected(FetchFailure{Stage::Client, "could not make the request headers"});

  CURLcode set = CURLE_OK;
  // After the first failure the remaining options are skipped and `set` keeps its code.
  // `curl_easy_setopt` is variadic, so each value must already have the type curl reads: `long`
  // for numbers, a typed pointer for pointers.
  const auto option = [&](CURLoption name, auto value) {
    if (set == CURLE_OK) set = curl_easy_setopt(curl, name, value);
  };
  option(CURLOPT_ERRORBUFFER, error.data());
  // Without this, curl may use signals for name resolution time-outs, which does not suit a
  // process with several threads.
  option(CURLOPT_NOSIGNAL, 1L);
  option(CURLOPT_URL, url.c_str());
  option(CURLOPT_PROTOCOLS_STR, "http,https");
  option(CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  option(CURLOPT_FOLLOWLOCATION, 1L);
  option(CURLOPT_MAXREDIRS, MAX_REDIRECTS);
  option(CURLOPT_TIMEOUT_MS, static_cast<long>(FETCH_TIMEOUT.count()));
  option(CURLOPT_USERAGENT, user_agent.c_str());
  option(CURLOPT_HTTPHEADER, headers.get());
  option(CURLOPT_HTTPGET, 1L);
  // The real peer is what the policy must see: no proxy, whatever the
  // environment says.
  option(CURLOPT_PROXY, "");
  option(CURLOPT_NETRC, static_cast<long>(CURL_NETRC_IGNORED));
  option(CURLOPT_DISALLOW_USERNAME_IN_URL, 1L);
  option(CURLOPT_UNRESTRICTED_AUTH, 0L);
  option(CURLOPT_SSL_VERIFYPEER, 1L);
  option(CURLOPT_SSL_VERIFYHOST, 2L);
  option(CURLOPT_CAINFO, ca_bundle.c_str());
  // Turns off curl's built-in certificate directory, which would otherwise add to the bundle.
  option(CURLOPT_CAPATH, static_cast<const char*>(nullptr));
  option(CURLOPT_OPENSOCKETFUNCTION, &open_socket);
  option(CURLOPT_OPENSOCKETDATA, static_cast<void*>(&call));
  option(CURLOPT_HEADERFUNCTION, &on_header);
  option(CURLOPT_HEADERDATA, static_cast<void*>(&call));
  option(CURLOPT_WRITEFUNCTION, &on_body);
  option(CURLOPT_WRITEDATA, static_cast<void*>(&call));
  if (set != CURLE_OK) return tl::unexpected(FetchFailure{Stage::Client, curl_easy_strerror(set)});

  const CURLcode result = curl_easy_perform(curl);
  // Tested before `result`, which holds only a write error when a callback has stopped the
  // transfer.
  if (call.head_failure) return tl::unexpected(FetchFailure{Stage::Head, std::move(*call.head_failure)});
  if (call.too_large) {
    return tl::unexpected(
        FetchFailure{Stage::TooLarge, "the response is larger than " + std::to_string(request.body_limit) + " bytes"});
  }
  if (result == CURLE_OK || (call.cut && result == CURLE_WRITE_ERROR)) {
    // The transfer can end well without either callback having recorded the head, for instance
    // with no body; the check still has to run.
    if (!call.head && !record_head(call)) {
      return tl::unexpected(FetchFailure{Stage::Head, std::move(*call.head_failure)});
    }
    return FetchResponse{std::move(*call.head), std::move(call.body)};
  }
  // A refusal counts only when no connection came about: a name with one refused and one allowed
  // address can still succeed through the second.
  if (call.refusal && result == CURLE_COULDNT_CONNECT) {
    return tl::unexpected(FetchFailure{Stage::Request, std::move(*call.refusal)});
  }
  if (result == CURLE_LOGIN_DENIED) {
    // Refused by CURLOPT_DISALLOW_USERNAME_IN_URL, for the address or a redirect.
    return tl::unexpected(FetchFailure{Stage::Request, "an address with a user name or password is not fetched"});
  }
  // The error buffer has the detail; the general text stands in when it is empty. A recorded head
  // means that the failure came after the final head.
  std::string text(trim_header_value(error[0] != '\0' ? error.data() : curl_easy_strerror(result)));
  return tl::unexpected(FetchFailure{call.head ? Stage::Body : Stage::Request, std::move(text)});
}

}  // namespace varrowick::desktop::link_preview
