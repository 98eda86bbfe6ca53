#pragma once
// The page's link preview commands, both fetched through the guarded client
// (guarded_http.hpp) and its address policy:
//
//   fetch_link_preview {url}        -> LinkPreview
//   fetch_link_preview_image {url}  -> "data:image/jpeg;base64,..." or
//                                      "data:image/png;base64,..."
//
// LinkPreview is one JSON object, keys in this order, every key but `url`
// left out when it has no value: `url` (the argument as given), `final_url`
// (the address after redirects, only when its text differs from `url`),
// `title`, `description`, `image_url` (as the page writes it), `site_name`
// (see page_meta.hpp). The page's body is kept up to PAGE_BODY_LIMIT bytes
// and decoded as UTF-8 (invalid bytes become U+FFFD) whatever charset it
// declares.
//
// The picture command lets the page show a preview's picture without the
// web view ever requesting an address a remote page chose: the picture is
// fetched here (at most PREVIEW_IMAGE_LIMIT bytes, a type of
// PREVIEW_IMAGE_TYPES by its Content-Type, never sniffed), decoded with Qt's
// reader under the thumbnails' allocation limit, scaled down to fit
// PREVIEW_IMAGE_MAX_SIDE pixels per side and encoded anew: baseline JPEG
// (quality 75) for an opaque picture, PNG for one with an alpha channel.
//
// Texts (both commands): "Only http(s) URLs are supported" for an address
// that does not start with http:// or https:// (trimmed, any case; nothing
// is fetched); "client build failed: ", "request failed: " (address,
// refused by the policy, connection, TLS, redirects, time-out before the
// answer), "body read failed: " followed by the client's description;
// "HTTP <status>" outside 200 to 299. The page command: "non-HTML response:
// <Content-Type as received>" when a readable type names neither HTML nor
// XHTML (a missing or unreadable one is accepted). The picture command:
// "unsupported picture type: <type>", "picture larger than <n> bytes",
// "picture could not be decoded".
//
// Threads: the bodies run on a pool of PREVIEW_THREADS threads that the
// commands own (not the service's blocking pool: a fetch may wait on the
// network for the whole time-out), one new curl handle per call; nothing
// is kept between calls.

#include <cstddef>
#include <string_view>

#include "desktop/commands/dispatcher.hpp"
#include "desktop/link_preview/guarded_http.hpp"
#include "service/commands/command.hpp"

namespace varrowick::desktop::link_preview {

inline constexpr std::size_t PAGE_BODY_LIMIT = 524'288;
inline constexpr std::size_t PAGE_BODY_INITIAL_CAPACITY = 65'536;
inline constexpr std::string_view PAGE_ACCEPT = "text/html,application/xhtml+xml";
inline constexpr std::size_t PREVIEW_IMAGE_LIMIT = 8 * 1024 * 1024;
inline constexpr int PREVIEW_IMAGE_MAX_SIDE = 320;
inline constexpr std::size_t PREVIEW_THREADS = 4;
inline constexpr std::string_view PREVIEW_IMAGE_TYPES = "image/jpeg,image/png,image/gif,image/webp,image/bmp";

[[nodiscard]] commands::CommandResult fetch_link_preview(const GuardedHttpClient& client, std::string_view url);
[[nodiscard]] commands::CommandResult fetch_link_preview_image(const GuardedHttpClient& client, std::string_view url);

// Adds both commands with the public-address policy, the only one the
// program uses.
void add_link_preview_commands(Dispatcher& dispatcher);

}  // namespace varrowick::desktop::link_preview
