/*
 * Turns a web address into a JSON record about a page or into a small re-encoded picture, and
 * registers both as dispatcher commands. Each body checks the scheme, fills a `FetchRequest` and
 * leaves the judgement of status and type to a `check_head` callback, which
 * `GuardedHttpClient::get` runs before it keeps any of the body. Failures are mapped to the
 * command's texts by stage. The commands share one client and one pool, and `async::run_blocking`
 * takes the waiting there.
 */
#include "desktop/link_preview/link_preview.hpp"

#include <memory>
#include <optional>
#include <string>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/thread_pool.hpp>

#include "core/async/blocking.hpp"
#include "core/utf8.hpp"
#include "desktop/link_preview/address_policy.hpp"
#include "desktop/link_preview/page_meta.hpp"
#include "desktop/link_preview/preview_image.hpp"

namespace varrowick::desktop::link_preview {

namespace {

namespace asio = boost::asio;

constexpr std::string_view SCHEME_REFUSED = "Only http(s) URLs are supported";

bool is_web_address(std::string_view url) {
  const std::string scheme = lower_ascii(trim_white_space(url));
  return scheme.starts_with("http://") || scheme.starts_with("https://");
}

// Visible ASCII, spaces and tabs only.
bool is_readable_header(std::string_view value) {
  for (const char c : value) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte != '\t' && (byte < 0x20 || byte > 0x7E)) return false;
  }
  return true;
}

// Redirects that curl follows do not get here; a 304 or a 3xx without Location does, and ends as
// "HTTP 304" or the like.
std::optional<std::string> status_refusal(long status) {
  if (status >= 200 && status <= 299) return std::nullopt;
  return "HTTP " + std::to_string(status);
}

commands::CommandResult failed(const FetchFailure& failure) {
  using Stage = FetchFailure::Stage;
  // The text may quote raw header bytes of the remote server, so it is made valid UTF-8 before it
  // becomes a command result.
  std::string text = utf8::lossy(failure.text);
  switch (failure.stage) {
    case Stage::Client:
      return tl::unexpected("client build failed: " + text);
    case Stage::Request:
      return tl::unexpected("request failed: " + text);
    case Stage::Body:
      return tl::unexpected("body read failed: " + text);
    // These texts are complete as they are and go out without a prefix.
    case Stage::Head:
    case Stage::TooLarge:
      break;
  }
  return tl::unexpected(std::move(text));
}

void put(commands::CommandValue& record, const char* key, const std::optional<std::string>& value) {
  if (value) record[key] = *value;
}

}  // namespace

commands::CommandResult fetch_link_preview(const GuardedHttpClient& client, std::string_view url) {
  if (!is_web_address(url)) return tl::unexpected(std::string(SCHEME_REFUSED));
  FetchRequest request;
  request.url = std::string(url);
  request.accept = std::string(PAGE_ACCEPT);
  request.body_limit = PAGE_BODY_LIMIT;
  request.initial_capacity = PAGE_BODY_INITIAL_CAPACITY;
  request.over_limit = FetchRequest::OverLimit::Cut;
  request.check_head = [](const ResponseHead& head) -> std::optional<std::string> {
    if (auto refused = status_refusal(head.status)) return refused;
    if (head.content_type && is_readable_header(*head.content_type)) {
      // Matched anywhere in the lower-cased value, so "Text/HTML; charset=utf-8" and
      // "application/xhtml+xml" both pass.
      const std::string type = lower_ascii(*head.content_type);
      if (type.find("text/html") == std::string::npos && type.find("xhtml") == std::string::npos) {
        return "non-HTML response: " + *head.content_type;
      }
    }
    return std::nullopt;
  };
  auto response = client.get(request);
  if (!response) return failed(response.error());

  commands::CommandValue record = commands::CommandValue::object();
  record["url"] = std::string(url);
  const std::string final_url = utf8::lossy(response->head.url);
  // Compared with the argument as given: spaces around `url` are enough to make the two differ
  // without a redirect.
  if (final_url != url) record["final_url"] = final_url;
  // The limit may have cut the body in the middle of a character; `lossy` runs first so that the
  // parser sees well-formed text.
  const PageMeta meta = extract_meta(utf8::lossy(response->body));
  put(record, "title", meta.title);
  put(record, "description", meta.description);
  put(record, "image_url", meta.image_url);
  put(record, "site_name", meta.site_name);
  return record;
}

commands::CommandResult fetch_link_preview_image(const GuardedHttpClient& client, std::string_view url) {
  if (!is_web_address(url)) return tl::unexpected(std::string(SCHEME_REFUSED));
  std::string format;
  FetchRequest request;
  request.url = std::string(url);
  request.accept = std::string(PREVIEW_IMAGE_TYPES);
  request.body_limit = PREVIEW_IMAGE_LIMIT;
  request.over_limit = FetchRequest::OverLimit::Refuse;
  // `format` is captured by reference: the check runs inside `get`, while this frame is alive, and
  // fills it before `reencode_picture` needs it.
  request.check_head = [&format](const ResponseHead& head) -> std::optional<std::string> {
    if (auto refused = status_refusal(head.status)) return refused;
    const auto picture = head.content_type ? picture_format(*head.content_type) : std::nullopt;
    if (!picture) return "unsupported picture type: " + head.content_type.value_or("none");
    format = *picture;
    return std::nullopt;
  };
  auto response = client.get(request);
  if (!response) {
    // `get` words this for a response in general; the picture command has its own text.
    if (response.error().stage == FetchFailure::Stage::TooLarge) {
      return tl::unexpected("picture larger than " + std::to_string(PREVIEW_IMAGE_LIMIT) + " bytes");
    }
    return failed(response.error());
  }
  auto picture = reencode_picture(response->body, format, PREVIEW_IMAGE_MAX_SIDE);
  if (!picture) return tl::unexpected(std::string("picture could not be decoded"));
  return commands::CommandValue(std::move(*picture));
}

void add_link_preview_commands(Dispatcher& dispatcher) {
  // The fetches wait on the network for up to FETCH_TIMEOUT each; on a pool
  // of their own, a burst of previews (a peer can send any number of links)
  // waits for these threads and never for the service's blocking pool,
  // which the database, file and transfer work share.
  struct Fetching {
    GuardedHttpClient client{std::make_shared<const PublicAddressPolicy>()};
    // Declared after the client so that it is destroyed first: its destructor joins the threads,
    // which use the client.
    asio::thread_pool pool{PREVIEW_THREADS};
  };
  // Held by both handlers, so the pool and the client live as long as either of them.
  const auto fetching = std::make_shared<Fetching>();
  const auto add = [&](std::string name, commands::CommandResult (*body)(const GuardedHttpClient&, std::string_view)) {
    dispatcher.add_async(std::move(name), {{"url", Param::Kind::Text}},
                         [fetching, body](std::shared_ptr<AppService> /*service*/,
                                          json::Value args) -> asio::awaitable<commands::CommandResult> {
                           // This copy lives in the coroutine frame across the suspension, so the
                           // pool thread may read it by reference. `fetching` and `body` belong to
                           // the handler object, which must outlive the call.
                           const std::string url = args.at("url").get<std::string>();
                           co_return co_await async::run_blocking(fetching->pool.get_executor(),
                                                                  [&] { return body(fetching->client, url); });
                         });
  };
  add("fetch_link_preview", &fetch_link_preview);
  add("fetch_link_preview_image", &fetch_link_preview_image);
}

}  // namespace varrowick::desktop::link_preview
