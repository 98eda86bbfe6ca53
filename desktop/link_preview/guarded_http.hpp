#pragma once
// The HTTP client of link previews: one GET through libcurl, with every
// connection checked by an `AddressPolicy` before it is opened.
//
// Each call makes its own curl handle (no connection, cookie, DNS or TLS
// session cache is shared between calls) with:
// - http and https only, for the address and for every redirect; at most
//   MAX_REDIRECTS redirects, the next one fails the call;
// - FETCH_TIMEOUT for the whole call, from the first connection to the end
//   of the body;
// - the policy asked from curl's open-socket hook with the resolved address
//   of each connection (first and every redirect, each address curl tries),
//   before the socket exists; a refused one is never opened;
// - no proxy (the environment's proxy variables are ignored, so the address
//   checked is the real peer's), no cookies, no credentials (an address with
//   a user name is refused, .netrc is not read);
// - server certificates checked against Debian's ca-certificates bundle;
// - the body read up to a cap: cut there, or refused when it is larger.
//
// Blocking for up to FETCH_TIMEOUT: callers run it on a pool thread.
// Thread-safe; the policy is shared and immutable.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <tl/expected.hpp>

#include "desktop/link_preview/address_policy.hpp"

namespace varrowick::desktop::link_preview {

inline constexpr long MAX_REDIRECTS = 5;
inline constexpr std::chrono::milliseconds FETCH_TIMEOUT{5'000};
inline constexpr std::string_view USER_AGENT =
    "Mozilla/5.0 (Macintosh; Intel Mac OS X 14_0) AppleWebKit/605.1.15 (KHTML, like Gecko) Version/17.0 "
    "Safari/605.1.15 Varrowick/0.2";
inline constexpr std::string_view CA_BUNDLE = "/etc/ssl/certs/ca-certificates.crt";

// The head of the response the call ends with (after redirects).
struct ResponseHead {
  long status = 0;
  std::string url;                          // the address it answers, as curl writes it
  std::optional<std::string> content_type;  // the first Content-Type value as received
};

// Looks at the final head before any of its body is read; an error text
// ends the call with that text.
using HeadCheck = std::function<std::optional<std::string>(const ResponseHead&)>;

struct FetchRequest {
  enum class OverLimit : std::uint8_t {
    Cut,     // keep the first `body_limit` bytes, drop the rest
    Refuse,  // a larger body fails the call
  };
  std::string url;  // leading and trailing spaces and control characters are ignored
  std::string accept;
  std::size_t body_limit = 0;
  std::size_t initial_capacity = 0;
  OverLimit over_limit = OverLimit::Cut;
  HeadCheck check_head;
};

struct FetchResponse {
  ResponseHead head;
  std::string body;
};

struct FetchFailure {
  enum class Stage : std::uint8_t {
    Client,    // the handle could not be set up
    Request,   // address, policy, connection, TLS, redirects, time-out before the final head
    Head,      // the head check's text
    Body,      // reading the body failed (time-out included)
    TooLarge,  // the body passed the limit with OverLimit::Refuse
  };
  Stage stage = Stage::Request;
  std::string text;  // curl's description, the policy's reason or the head check's text
};

class GuardedHttpClient {
 public:
  explicit GuardedHttpClient(std::shared_ptr<const AddressPolicy> policy);

  [[nodiscard]] tl::expected<FetchResponse, FetchFailure> get(const FetchRequest& request) const;

 private:
  std::shared_ptr<const AddressPolicy> policy_;
};

}  // namespace varrowick::desktop::link_preview
