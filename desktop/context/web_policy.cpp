#include "desktop/context/web_policy.hpp"

#include <QString>

#include "desktop/context/app_info.hpp"

namespace varrowick::desktop::context {

bool is_app_url(const QUrl& url) {
  return url.isValid() && url.scheme() == qstr(APP_SCHEME) && url.host() == qstr(APP_HOST) && url.port() == -1 &&
         url.userInfo().isEmpty();
}

bool is_external_web_url(const QUrl& url) {
  if (!url.isValid()) return false;
  const QString scheme = url.scheme();
  return (scheme == QLatin1String("http") || scheme == QLatin1String("https")) && !url.host().isEmpty();
}

NavigationDecision decide_navigation(const QUrl& url, bool main_frame, bool link_clicked) {
  if (is_app_url(url)) return NavigationDecision::Allow;
  // about:blank and srcdoc frames: the content security policy has no frames,
  // and nothing of the program needs them.
  if (main_frame && link_clicked && is_external_web_url(url)) return NavigationDecision::OpenExternally;
  return NavigationDecision::Refuse;
}

}  // namespace varrowick::desktop::context
