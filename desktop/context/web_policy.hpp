#pragma once
// What the page may do beyond calling the bridge, as plain decisions that the
// window applies (window/app_page.cpp) and tests read as a table.
//
// The page is the program's own, served from the embedded files; anything
// that would take the view elsewhere, open another window, reach a device of
// the machine or save a download is refused, because a script that got into
// the page would otherwise gain a road out of it. Links to web sites open in
// the system browser, and only web sites: no file:, no custom schemes.

#include <QUrl>

namespace varrowick::desktop::context {

// The app origin: the program's scheme and host, any path.
[[nodiscard]] bool is_app_url(const QUrl& url);

// Whether a URL may be handed to the system's opener: http and https with a
// host, nothing else.
[[nodiscard]] bool is_external_web_url(const QUrl& url);

enum class NavigationDecision {
  Allow,           // stays in the app origin
  OpenExternally,  // a clicked link to a web site: the browser gets it, the view stays
  Refuse,
};

// A navigation of the view. `link_clicked`: the user followed a link.
[[nodiscard]] NavigationDecision decide_navigation(const QUrl& url, bool main_frame, bool link_clicked);

}  // namespace varrowick::desktop::context
