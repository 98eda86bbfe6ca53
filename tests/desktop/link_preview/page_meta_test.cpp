// The head parser of link previews as tables: which tag wins for each
// field, which meta tags count, character references, and where the
// searched head ends.

#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "desktop/link_preview/page_meta.hpp"

namespace varrowick::desktop::link_preview {
namespace {

using Text = std::optional<std::string>;

struct MetaCase {
  const char* name;
  std::string page;
  Text title;
  Text description = std::nullopt;
  Text image_url = std::nullopt;
  Text site_name = std::nullopt;
};

TEST(PageMetaTest, ExtractMetaPicksEachFieldInItsOrder) {
  const MetaCase cases[] = {
      {"og:title before the title element",
       R"(<title>Element</title><meta name="twitter:title" content="Twitter"><meta property="og:title" content="OG">)",
       "OG"},
      {"the title element before twitter:title",
       "<meta name=\"twitter:title\" content=\"Twitter\"><TITLE lang=en>\n  Element &amp; co \n</Title>",
       "Element & co"},
      {"twitter:title alone", R"(<meta name="twitter:title" content="Twitter">)", "Twitter"},
      {"content first, single quotes, an encoded ampersand", R"(<meta content='Tom &amp; Jerry' property="og:title">)",
       "Tom & Jerry"},
      {"data-content before content", R"(<meta property="og:title" data-content="wrong" content="right">)", "right"},
      {"unquoted content skipped for the next matching tag",
       R"(<meta property="og:title" content=bare><meta property="og:title" content="second">)", "second"},
      {"empty content skipped for the next matching tag",
       R"(<meta property="og:title" content=" &nbsp; "><meta property="og:title" content="second">)", "second"},
      {"unclosed quote skipped", R"(<meta property="og:title" content="open><meta property="og:title" content="ok">)",
       "ok"},
      {"names and values without regard to case",
       R"(<META PROPERTY="OG:TITLE" CONTENT="Loud"><Meta Name='DESCRIPTION' Content='quiet'>)", "Loud", "quiet"},
      {"an empty title element is no title", "<title>  </title><meta name=\"twitter:title\" content=\"T\">", "T"},
      {"a title element without its end", "<title>Never closed", std::nullopt},
      {"description: og, then twitter, then plain",
       R"(<meta name="description" content="plain"><meta name="twitter:description" content="tw">)", std::nullopt,
       "tw"},
      {"picture: a relative og:image unchanged, before twitter:image",
       R"(<meta name="twitter:image" content="https://x.example/t.png"><meta property="og:image" content=" /img/a.png?x=1&amp;y=2 ">)",
       std::nullopt, std::nullopt, "/img/a.png?x=1&y=2"},
      {"picture: twitter:image alone", R"(<meta name="twitter:image" content="https://x.example/t.png">)", std::nullopt,
       std::nullopt, "https://x.example/t.png"},
      {"site name from og:site_name only",
       R"(<meta property="og:site_name" content="Example Site"><meta name="application-name" content="App">)",
       std::nullopt, std::nullopt, std::nullopt, "Example Site"},
      {"nothing", "<html><body>plain</body></html>", std::nullopt},
  };
  for (const MetaCase& c : cases) {
    SCOPED_TRACE(c.name);
    const PageMeta meta = extract_meta(c.page);
    EXPECT_EQ(meta.title, c.title);
    EXPECT_EQ(meta.description, c.description);
    EXPECT_EQ(meta.image_url, c.image_url);
    EXPECT_EQ(meta.site_name, c.site_name);
  }
}

TEST(PageMetaTest, FindMetaContentNeedsTheKeyQuotedAndATagEnd) {
  struct Case {
    const char* head;
    const char* key;
    Text value;
  };
  const Case cases[] = {
      {R"(<meta name='description' content="single-quoted key">)", "description", "single-quoted key"},
      {R"(<meta name=description content="unquoted key">)", "description", std::nullopt},
      {R"(<meta name="og:description" content="longer key">)", "description", std::nullopt},
      {R"(<meta property="og:title" content="no end")", "og:title", std::nullopt},
      {"<meta\tcontent=\"tab before\"\nproperty=\"og:title\">", "og:title", "tab before"},
      {R"(<meta property="og:title" content="a>b">)", "og:title", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.head);
    EXPECT_EQ(find_meta_content(c.head, c.key), c.value);
  }
}

TEST(PageMetaTest, DecodeEntitiesReplacesOnlyTheKnownReferences) {
  struct Case {
    const char* text;
    const char* decoded;
  };
  const Case cases[] = {
      {"&#65;&#x42;&#X42;&#x+43;&#+68;", "ABBCD"},
      {"&lt;&gt;&amp;&quot;&apos;", "<>&\"'"},
      {"a&nbsp;b", "a b"},
      {"&#x1F600; &#1114111;", "\xF0\x9F\x98\x80 \xF4\x8F\xBF\xBF"},
      {"&hellip; &eacute;", "&hellip; &eacute;"},
      {"&#xD800; &#x110000; &#4294967296; &#x; &#; &; &#12a;", "&#xD800; &#x110000; &#4294967296; &#x; &#; &; &#12a;"},
      {"&AMP;", "&AMP;"},
      {"&abcdefghi; nine", "&abcdefghi; nine"},
      {"&abcdefghij; ten", "&abcdefghij; ten"},
      // Ten characters without ";" are copied and the "&" among them starts nothing.
      {"&abcdefghij&amp;", "&abcdefghij&"},
      {"&abc&amp;", "&abc&amp;"},
      // The ten are characters, not bytes.
      {"&\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9&amp;", "&\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9&amp;"},
      {"tail &amp", "tail &amp"},
      {"&", "&"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(decode_entities(c.text), c.decoded);
  }
}

TEST(PageMetaTest, TheHeadEndsAtACharacterBoundaryNearItsLimit) {
  const std::string filler(HEAD_BYTES - 1, 'a');
  // A two-byte and a three-byte character across the limit: the head ends
  // before them.
  EXPECT_EQ(page_head(filler + "\xC3\xA9" + "rest").size(), HEAD_BYTES - 1);
  EXPECT_EQ(page_head(std::string(HEAD_BYTES - 2, 'a') + "\xE2\x82\xAC" + "rest").size(), HEAD_BYTES - 2);
  EXPECT_EQ(page_head(std::string(HEAD_BYTES, 'a') + "\xE2\x82\xAC").size(), HEAD_BYTES);
  EXPECT_EQ(page_head("short").size(), 5U);

  // The parse of such a page does not fail and sees what lies before.
  const std::string meta = R"(<meta property="og:title" content="seen">)";
  const std::string page = meta + std::string(HEAD_BYTES - meta.size() - 1, ' ') + "\xC3\xA9 after";
  EXPECT_EQ(extract_meta(page).title, "seen");
}

TEST(PageMetaTest, NothingPastTheHeadIsSeen) {
  const std::string late_meta = std::string(HEAD_BYTES, ' ') + R"(<meta property="og:title" content="late">)";
  EXPECT_EQ(extract_meta(late_meta).title, std::nullopt);

  const std::string open = "<title>Starts in the head";
  const std::string straddling = std::string(HEAD_BYTES - open.size() - 20, ' ') + open + " and ends after</title>";
  EXPECT_EQ(extract_meta(straddling).title, std::nullopt);
  // The same title closed inside the head is found.
  EXPECT_EQ(extract_meta(straddling.substr(0, HEAD_BYTES - 20) + "</title>").title, "Starts in the head");
}

}  // namespace
}  // namespace varrowick::desktop::link_preview
