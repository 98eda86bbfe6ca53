/*
 * Checks the URL rules of the web view with fixed inputs, in two independent tests that share no
 * state. The first passes each URL, with its frame and click flags, to decide_navigation and
 * compares the decision; the second asks is_external_web_url about single URLs. No page is loaded.
 */
#include <gtest/gtest.h>

#include <QUrl>

#include "desktop/context/web_policy.hpp"

namespace varrowick::desktop::context {
namespace {

TEST(WebPolicy, NavigationDecisions) {
  using D = NavigationDecision;
  struct Case {
    const char* url;
    bool main_frame;
    bool link_clicked;
    D expected;
  };
  // The app's own pages are allowed with or without a click, but only for the exact host: a port
  // or a user name in front already refuses them. A web site opens externally only when both flags
  // are true, as the two refused example.org rows show by clearing one flag each.
  const Case cases[] = {
      {"app://varrowick/index.html", true, false, D::Allow},
      {"app://varrowick/", true, true, D::Allow},
      {"app://varrowick/assets/x.js?v=1#f", false, false, D::Allow},
      {"app://other/index.html", true, false, D::Refuse},
      {"app://varrowick:8080/index.html", true, false, D::Refuse},
      {"app://user@varrowick/index.html", true, false, D::Refuse},
      {"https://example.org/", true, true, D::OpenExternally},
      {"http://example.org/a", true, true, D::OpenExternally},
      {"https://example.org/", true, false, D::Refuse},  // a script's redirect
      {"https://example.org/", false, true, D::Refuse},  // inside a frame
      {"file:///etc/passwd", true, true, D::Refuse},
      {"file:///home/u/photo.png", true, false, D::Refuse},  // a dropped file
      {"javascript:alert(1)", true, true, D::Refuse},
      {"data:text/html,hi", true, false, D::Refuse},
      {"about:blank", false, false, D::Refuse},
      {"varrowick://connect/v1?data=x", true, true, D::Refuse},
      {"ftp://example.org/", true, true, D::Refuse},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(decide_navigation(QUrl(QString::fromLatin1(c.url)), c.main_frame, c.link_clicked), c.expected) << c.url;
  }
}

TEST(WebPolicy, ExternalUrlsAreWebSitesOnly) {
  EXPECT_TRUE(is_external_web_url(QUrl("https://example.org/x?y")));
  // QUrl lowercases the scheme while parsing, so capitals make no difference.
  EXPECT_TRUE(is_external_web_url(QUrl("HTTP://example.org")));
  // The scheme alone is not enough; a host is needed too.
  EXPECT_FALSE(is_external_web_url(QUrl("https://")));
  EXPECT_FALSE(is_external_web_url(QUrl("mailto:a@b.c")));
  EXPECT_FALSE(is_external_web_url(QUrl("file:///tmp/x")));
  EXPECT_FALSE(is_external_web_url(QUrl("app://varrowick/index.html")));
  EXPECT_FALSE(is_external_web_url(QUrl("not a url at all")));
}

}  // namespace
}  // namespace varrowick::desktop::context
