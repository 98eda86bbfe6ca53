// The service's boundaries, as rules over the C++ sources: each rule names
// the files it applies to, the include or call they must not contain, and
// the files allowed it anyway with the reason. A breach is reported as
// file:line. An exception naming one file must still be needed: once that
// file keeps the rule, its row goes.
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace fs = std::filesystem;

namespace {

// The two kinds of path are also checked differently at the end: a single file must still contain
// a match, while a directory may stand without one.
struct Exception {
  const char* path;  // under the source root; a directory ends in '/'
  const char* why;
};

// The pattern is searched in one line at a time, so it must recognise a breach from a single line.
// The example is run through it before any file is read.
struct Rule {
  const char* name;
  std::vector<const char*> applies_to;  // directories under the source root
  const char* forbidden;                // matched against each line that is not a comment
  std::vector<Exception> allowed;
  const char* breach_example;  // a line the pattern must catch
};

// The adjacent literals join into one pattern. It requires an opening parenthesis after the name,
// so a mention without a call does not count.
const char* const kStatusWriters =
    R"(\b(update_message_status|update_message_payload_and_status|mark_stale_sending_as_interrupted|)"
    R"(expire_pending_files)\s*\()";

// A new row needs directories that exist and hold sources, or the test fails. Patterns should
// allow for varied spelling: the one for status statements accepts other columns first, as in
// "UPDATE messages SET payload = ?1, status = ?2", but stops at a semicolon so that it does not
// run into the next statement.
const std::vector<Rule> kRules = {
    {"the service facade is included only by app and commands",
     {"service"},
     R"(^\s*#\s*include\s*"service/app/app_service\.hpp")",
     {
         {"service/app/", "the facade and its composition, the bridge's host among it"},
         {"service/commands/", "the commands are the facade's callers"},
     },
     R"(#include "service/app/app_service.hpp")"},
    {"the live map is reached only through the transfer registry",
     {"core", "service", "desktop", "tools", "bench", "tests"},
     R"(\blive_map\s*\(|\bTransferMap\b)",
     {
         {"service/transfers/", "the registry and the map"},
         {"tests/service/live_map_test.cpp", "the map's own operations"},
     },
     "  for (const auto& ctx : co_await registry_->live_map()->contexts()) {"},
    {"status writes reach the database only through the registry's writers",
     {"core", "service", "desktop", "tools", "bench"},
     kStatusWriters,
     {
         {"core/db/", "their definitions"},
         {"service/transfers/", "the registry's status writers and its clean-up of an earlier run"},
     },
     "  (void)db_->update_message_status(row.id, wire_name(MessageStatus::Failed));"},
    {"status statements live with the database's message statements",
     {"core", "service", "desktop", "tools", "bench"},
     R"(UPDATE\s+messages\s+SET\b[^;]*\bstatus\s*=)",
     {{"core/db/", "the messages table's statements"}},
     R"(  c.run("UPDATE messages SET status = ?1 WHERE id = ?2", status, id);)"},
    {"the live map's test seam is for tests",
     {"core", "service", "desktop", "tools", "bench"},
     R"(\bTransferMapTestSeam\b)",
     {{"service/transfers/", "the seam itself"}},
     "  TransferMapTestSeam seam(registry);"},
    {"transfers include neither the receiver nor the senders",
     {"service/transfers"},
     R"(^\s*#\s*include\s*"service/(receive|send)/)",
     {},
     R"(#include "service/receive/task.hpp")"},
    {"the receiver does not include the event bridge",
     {"service/receive"},
     R"(^\s*#\s*include\s*"service/event_bridge/)",
     {},
     R"(#include "service/event_bridge/incoming.hpp")"},
};

bool is_source(const fs::path& path) {
  const auto ext = path.extension();
  return ext == ".cpp" || ext == ".hpp" || ext == ".h";
}

// True only when the first text on the line is "//". A line with code before its comment is
// searched in full, and a blank line is not a comment but matches nothing either.
bool is_comment(const std::string& line) {
  const auto text = line.find_first_not_of(" \t");
  return text != std::string::npos && line.compare(text, 2, "//") == 0;
}

// Every source file under `dir`, as a path relative to the source root with
// '/' separators; package folders and this directory's rule table left out.
std::vector<std::string> sources_under(const fs::path& root, const std::string& dir) {
  std::vector<std::string> out;
  const fs::path start = root / dir;
  // A missing directory gives an empty list instead of an exception, and the caller reports that
  // as a failure.
  if (!fs::is_directory(start)) return out;
  for (auto it = fs::recursive_directory_iterator(start); it != fs::recursive_directory_iterator(); ++it) {
    // The generic form uses '/' on every platform, which the paths in the rule table rely on.
    const std::string relative = fs::relative(it->path(), root).generic_string();
    // The table spells out forbidden names and example breaches, so scanning "tests" would
    // otherwise report the rules themselves. Cancelling the pending recursion skips everything
    // below the folder.
    if (it->is_directory() && (it->path().filename() == "node_modules" || relative == "tests/meta")) {
      it.disable_recursion_pending();
      continue;
    }
    if (it->is_regular_file() && is_source(it->path())) out.push_back(relative);
  }
  // Directory iteration has no fixed order; sorting keeps the reports the same from run to run.
  std::sort(out.begin(), out.end());
  return out;
}

// The first matching row wins. The result points into rule.allowed, and the caller later compares
// that address, so it must not be replaced by a copy.
const Exception* exception_for(const Rule& rule, const std::string& file) {
  for (const Exception& exception : rule.allowed) {
    const std::string path = exception.path;
    const bool directory = path.ends_with('/');
    // The slash is part of the prefix: "service/transfers/" covers "service/transfers/a.cpp" but
    // not "service/transfers_b/a.cpp".
    if (directory ? file.starts_with(path) : file == path) return &exception;
  }
  return nullptr;
}

TEST(Boundaries, NoSourceBreaksARule) {
  const fs::path root(VARROWICK_SOURCE_DIR);
  for (const Rule& rule : kRules) {
    SCOPED_TRACE(rule.name);
    const std::regex forbidden(rule.forbidden);
    // A pattern that matches nothing would let every file pass, so a broken one stops the test
    // here.
    ASSERT_TRUE(std::regex_search(rule.breach_example, forbidden)) << "the pattern misses its own example";
    std::vector<std::string> files;
    for (const char* dir : rule.applies_to) {
      const std::vector<std::string> found = sources_under(root, dir);
      // Catches a renamed or emptied directory, for which the rule would otherwise hold without
      // checking anything.
      EXPECT_FALSE(found.empty()) << "no sources under " << dir;
      files.insert(files.end(), found.begin(), found.end());
    }
    std::vector<const Exception*> used;
    for (const std::string& file : files) {
      std::ifstream in(root / file);
      ASSERT_TRUE(in) << file;
      const Exception* exception = exception_for(rule, file);
      std::string line;
      // The count advances in the loop header, so lines skipped with continue are still numbered
      // and the reported position stays right.
      for (int number = 1; std::getline(in, line); ++number) {
        if (is_comment(line) || !std::regex_search(line, forbidden)) continue;
        if (exception != nullptr) {
          // Recorded only when an exempt file really contains a match; being listed is not enough
          // to count as used.
          used.push_back(exception);
          continue;
        }
        // Not fatal, so one run lists all breaches instead of stopping at the first.
        ADD_FAILURE() << file << ":" << number << ": breaks \"" << rule.name << "\": " << line;
      }
    }
    for (const Exception& exception : rule.allowed) {
      if (std::string_view(exception.path).ends_with('/')) continue;
      // Compares addresses, not texts: `used` holds pointers to these same rows, which stay in
      // place because kRules is constant.
      const bool needed = std::find(used.begin(), used.end(), &exception) != used.end();
      EXPECT_TRUE(needed) << exception.path << " keeps \"" << rule.name << "\" now: its exception (" << exception.why
                          << ") can go";
    }
  }
}

}  // namespace
