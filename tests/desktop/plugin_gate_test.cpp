// The plug-in gate: the allow-list is exactly the registered operations, and
// the fs operations stay inside $APPDATA however the path is spelled.

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/base64.hpp"
#include "desktop/plugins/core_plugins.hpp"
#include "desktop/plugins/fs_scope.hpp"
#include "tests/desktop/scoped_env.hpp"
#include "tests/support/temp_dir.hpp"

namespace varrowick::desktop {
namespace {

namespace fs = std::filesystem;

// Drives the plug-in operations by name and JSON text and checks the exact answers and what is
// left on disk. The fixture registers the core operations over a fresh temporary folder and a
// recording autostart, so every gate test starts with no $APPDATA folder and no recorded calls.
// Each call lands in a GateAnswer, which also counts how often the operation answered. The symlink
// tests go to FsScope directly, one of them through its hook between check and open. The last two
// tests leave the gate aside and check the autostart entry file and the environment's folders.
struct GateAnswer {
  int calls = 0;
  bool ok = false;
  std::string json;
};

// A file that can't be opened reads as an empty string, so comparing with the expected bytes also
// fails when the file is missing.
std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

class PluginGateTest : public ::testing::Test {
 protected:
  // The body runs after the member initializers below, so the paths and the autostart already
  // exist when the operations are registered.
  PluginGateTest() { register_core_plugins(gate, PluginPlaces{app_data}, autostart); }

  // The callback writes into a local by reference, so an operation has to answer before gate.call
  // returns. The count of exactly 1 catches both an operation that stays silent and one that
  // answers twice.
  GateAnswer call(std::string_view name, const std::string& args_json) const {
    GateAnswer answer;
    gate.call(name, json::Value::parse(args_json), [&](bool ok, std::string json) {
      ++answer.calls;
      answer.ok = ok;
      answer.json = std::move(json);
    });
    EXPECT_EQ(answer.calls, 1) << name;
    return answer;
  }
  // Takes the JSON quoting off an answer, so it fits only answers that hold a JSON string, as the
  // errors do.
  static std::string text_of(const GateAnswer& answer) { return json::Value::parse(answer.json).get<std::string>(); }
  // Starts from the extra object and sets "path" last, so the path given here wins over one in
  // extra. Building the text through the JSON value also escapes whatever the path contains.
  static std::string args(std::string_view path, std::string_view extra = "") {
    json::Value value = json::Value::parse(extra.empty() ? "{}" : std::string(extra));
    value["path"] = std::string(path);
    return value.dump();
  }
  // File contents travel as base64 in "data": the bytes PNG go out as UE5H.
  static std::string write_args(std::string_view path, std::string_view bytes) {
    return args(path, json::Value{{"data", base64::encode(bytes)}}.dump());
  }
  static std::string exclusive_write_args(std::string_view path, std::string_view bytes) {
    return args(path, json::Value{{"data", base64::encode(bytes)}, {"options", {{"createNew", true}}}}.dump());
  }

  varrowick::test::TempDir dir;
  // Neither this folder nor its parent "data" exists at the start; a test that needs them creates
  // them.
  fs::path app_data = dir / "data" / "com.varrowick.desktop";
  fs::path outside = dir / "Downloads";
  platform::RecordingAutostart autostart;
  PluginGate gate;
};

TEST_F(PluginGateTest, OnlyRegisteredNamesRunAndEveryOtherIsRefusedWithTheAclText) {
  const std::vector<std::string> allowed = {"plugin:autostart|disable",
                                            "plugin:autostart|enable",
                                            "plugin:autostart|is_enabled",
                                            "plugin:event|listen",
                                            "plugin:event|unlisten",
                                            "plugin:fs|exists",
                                            "plugin:fs|mkdir",
                                            "plugin:fs|write_file",
                                            "plugin:path|join",
                                            "plugin:path|resolve_directory"};
  // Compares the whole list in order, so an added operation fails here as surely as a lost one,
  // until the list above is changed on purpose.
  EXPECT_EQ(gate.names(), allowed);

  // Besides unregistered siblings, the list holds near misses of a registered name: other letter
  // case, a trailing space, an empty operation. They pass only if names are matched byte for byte.
  for (const std::string name :
       {"plugin:fs|read_file", "plugin:fs|read_text_file", "plugin:fs|read", "plugin:fs|open", "plugin:fs|remove",
        "plugin:event|emit", "plugin:image|from_path", "plugin:menu|new", "plugin:tray|set_icon",
        "plugin:webview|internal_toggle_devtools", "plugin:window|minimize", "plugin:FS|mkdir", "plugin:fs|MKDIR",
        "plugin:fs|mkdir ", "plugin:fs|", "plugin:"}) {
    const GateAnswer answer = call(name, "{}");
    EXPECT_FALSE(answer.ok) << name;
    // The name comes back unchanged, so "plugin:fs|mkdir " with its trailing space gives two
    // spaces before "not".
    EXPECT_EQ(text_of(answer), "Command " + name + " not allowed by ACL");
  }
  EXPECT_TRUE(autostart.calls.empty());
}

TEST_F(PluginGateTest, ScopeTable) {
  // The outside folder really exists, so a write that slipped past the scope would succeed and be
  // seen, not fail for want of a folder.
  ASSERT_TRUE(fs::create_directories(outside));
  // Makes the parent but not $APPDATA itself: the first row expects it to be absent, and the
  // second creates it without "recursive", which needs an existing parent.
  fs::create_directories(dir / "data");
  const std::string root = app_data.string();
  struct Case {
    std::string op;
    std::string args;
    bool ok;
    std::string text;  // the error text, or the value's JSON
  };
  // One step up from root is the "data" folder, so this names data/Downloads/x.png. The text still
  // begins with root, which a plain prefix comparison would accept.
  const std::string escape = root + "/../Downloads/x.png";
  const std::string downloads = (outside / "x.png").string();
  // The rows run in order on one tree and build on each other: exists is false, mkdir makes the
  // folder, then exists is true. The later "File exists" rows need the folder and a.png made by
  // earlier ones. A repeated mkdir fails without "recursive" and succeeds with it. The "-other"
  // row is a sibling whose name merely starts with root's text, so the scope has to compare whole
  // path components.
  const std::vector<Case> table = {
      {"plugin:fs|exists", args(root), true, "false"},
      {"plugin:fs|mkdir", args(root), true, "null"},  // $APPDATA itself is inside
      {"plugin:fs|exists", args(root), true, "true"},
      {"plugin:fs|mkdir", args(root + "/paste/2026-12-15", R"({"options":{"recursive":true}})"), true, "null"},
      {"plugin:fs|write_file", write_args(root + "/paste/2026-12-15/a.png", "PNG"), true, "null"},
      {"plugin:fs|exists", args(root + "/paste/./2026-12-15//a.png"), true, "true"},
      // An exclusive write never replaces a file; a free name is written.
      {"plugin:fs|write_file", exclusive_write_args(root + "/paste/2026-12-15/a.png", "new"), false,
       root + "/paste/2026-12-15/a.png: File exists"},
      {"plugin:fs|write_file", exclusive_write_args(root + "/paste/2026-12-15/b.png", "B"), true, "null"},
      {"plugin:fs|write_file", args(root + "/paste/c.png", R"({"data":"","options":{"createNew":1}})"), false,
       "command \"plugin:fs|write_file\": argument \"options.createNew\" must be a boolean or null (got 1)"},
      {"plugin:fs|mkdir", args(root + "/paste/2026-12-15"), false, root + "/paste/2026-12-15: File exists"},
      {"plugin:fs|mkdir", args(root + "/paste/2026-12-15/", R"({"options":{"recursive":true}})"), true, "null"},
      {"plugin:fs|mkdir", args(root + "/one/two"), false, root + "/one/two: No such file or directory"},
      {"plugin:fs|mkdir", args(root + "/one/two", R"({"options":null})"), false,
       root + "/one/two: No such file or directory"},
      {"plugin:fs|write_file", write_args(escape, "x"), false, "forbidden path: " + escape},
      {"plugin:fs|mkdir", args(root + "/paste/..", R"({"options":{"recursive":true}})"), false,
       "forbidden path: " + root + "/paste/.."},
      {"plugin:fs|write_file", write_args(downloads, "x"), false, "forbidden path: " + downloads},
      {"plugin:fs|exists", args(downloads), false, "forbidden path: " + downloads},
      {"plugin:fs|exists", args(dir.path().string()), false, "forbidden path: " + dir.path().string()},
      {"plugin:fs|exists", args(root + "-other"), false, "forbidden path: " + root + "-other"},
      {"plugin:fs|write_file", write_args("paste/a.png", "x"), false, "forbidden path: paste/a.png"},
      {"plugin:fs|write_file", args(root + "/b.png", R"({"data":"not base64!"})"), false,
       "command \"plugin:fs|write_file\": argument \"data\" must be base64 text"},
      {"plugin:fs|mkdir", "{}", false, "command \"plugin:fs|mkdir\": missing argument \"path\""},
      {"plugin:fs|mkdir", args(root, R"({"options":{"recursive":"yes"}})"), false,
       "command \"plugin:fs|mkdir\": argument \"options.recursive\" must be a boolean or null (got string)"},
  };
  for (const Case& c : table) {
    const GateAnswer answer = call(c.op, c.args);
    EXPECT_EQ(answer.ok, c.ok) << c.op << " " << c.args << " -> " << answer.json;
    // A success is compared as raw JSON, such as null or true, and an error after its JSON quoting
    // is removed.
    EXPECT_EQ(c.ok ? answer.json : text_of(answer), c.text) << c.op << " " << c.args;
  }
  // Still the first contents, so the refused exclusive write with "new" neither replaced nor
  // emptied the file.
  EXPECT_EQ(read_file(app_data / "paste" / "2026-12-15" / "a.png"), "PNG");
  EXPECT_EQ(read_file(app_data / "paste" / "2026-12-15" / "b.png"), "B");
  EXPECT_FALSE(fs::exists(outside / "x.png"));
}

TEST_F(PluginGateTest, SymlinksOutOfTheScopeAreRefused) {
  ASSERT_TRUE(fs::create_directories(app_data));
  ASSERT_TRUE(fs::create_directories(outside));
  const fs::path victim = outside / "victim.txt";
  // The temporary stream closes at the end of the statement, so the text is on disk before the
  // links are tried.
  std::ofstream(victim) << "keep";
  fs::create_directory_symlink(outside, app_data / "linked");          // a folder that leads out
  fs::create_symlink(victim, app_data / "planted.txt");                // a file that leads out
  fs::create_symlink(outside / "new.txt", app_data / "dangling.txt");  // a file yet to be made outside
  fs::create_directory(app_data / "inner");
  fs::create_directory_symlink(app_data / "inner", app_data / "inside");  // a link that stays inside

  // Used without the gate, so errors arrive as plain text and not as JSON strings.
  const FsScope scope(app_data);
  for (const fs::path& target : {app_data / "linked" / "x.png", app_data / "planted.txt", app_data / "dangling.txt"}) {
    const auto written = scope.write_file(target.string(), std::vector<std::uint8_t>{'x'});
    ASSERT_FALSE(written) << target;
    // The error names the path as the caller spelled it, not the place the link leads to.
    EXPECT_EQ(written.error(), "forbidden path: " + target.string());
  }
  // With recursive set, the missing "sub" would be created in the outside folder if the link were
  // followed.
  EXPECT_FALSE(scope.mkdir((app_data / "linked" / "sub").string(), true));
  EXPECT_EQ(read_file(victim), "keep");
  EXPECT_FALSE(fs::exists(outside / "new.txt"));
  EXPECT_FALSE(fs::exists(outside / "sub"));

  // Links as such are not refused; what counts is where they lead. This write goes through
  // "inside" and must arrive in "inner".
  EXPECT_TRUE(scope.write_file((app_data / "inside" / "ok.png").string(), std::vector<std::uint8_t>{'y'}));
  EXPECT_EQ(read_file(app_data / "inner" / "ok.png"), "y");
}

TEST_F(PluginGateTest, WritesDoNotFollowASymlinkPlantedAfterTheCheck) {
  // The check passes for names that are plain (or not there yet); then a
  // symlink to the outside takes the place of the file or of a folder on
  // the way, before anything is opened.
  ASSERT_TRUE(fs::create_directories(outside));
  struct Case {
    std::string name;
    fs::path target;  // written through the planted link
    // Handed to FsScope as its second argument, which runs it once the check has passed, so the
    // swap happens at the same point on each run and needs no racing thread.
    std::function<void()> plant;
  };
  const fs::path file = app_data / "paste" / "a.png";
  // Both rows write to the same path and differ in which part of it turns into a link. In either
  // case a followed link would end at a.png in the outside folder.
  const std::vector<Case> table = {
      {"the file", file, [&] { fs::create_symlink(outside / "a.png", file); }},
      {"a folder on the way", file,
       [&] {
         // The real folder has to go first, because a symlink can't be created under a name that
         // is taken.
         fs::remove_all(app_data / "paste");
         fs::create_directory_symlink(outside, app_data / "paste");
       }},
  };
  for (const Case& c : table) {
    // Clears the link left by the previous row. remove_all deletes a symlink itself and does not
    // descend into its target, so the outside folder stays.
    fs::remove_all(app_data);
    ASSERT_TRUE(fs::create_directories(app_data / "paste"));
    const FsScope scope(app_data, c.plant);
    const auto written = scope.write_file(c.target.string(), std::vector<std::uint8_t>{'x'});
    ASSERT_FALSE(written) << c.name;
    EXPECT_EQ(written.error(), "forbidden path: " + c.target.string()) << c.name;
    EXPECT_FALSE(fs::exists(outside / "a.png")) << c.name;
  }

  fs::remove_all(app_data);
  ASSERT_TRUE(fs::create_directories(app_data));
  // Here "paste" is absent at the check and appears as a link afterwards. A recursive mkdir that
  // took the existing name for a folder would create the date folder outside.
  const FsScope mkdir_scope(app_data, [&] { fs::create_directory_symlink(outside, app_data / "paste"); });
  EXPECT_FALSE(mkdir_scope.mkdir((app_data / "paste" / "2026-12-15").string(), true));
  EXPECT_FALSE(fs::exists(outside / "2026-12-15"));

  // Opening a FIFO for writing normally blocks until a reader comes, and there is none here. A
  // write that waited would hang the test, so the refusal has to come without waiting.
  ASSERT_EQ(::mkfifo((app_data / "fifo").c_str(), 0600), 0);
  EXPECT_FALSE(FsScope(app_data).write_file((app_data / "fifo").string(), std::vector<std::uint8_t>{'x'}));  // at once
}

TEST_F(PluginGateTest, PathOperations) {
  const GateAnswer resolved = call("plugin:path|resolve_directory", R"({"directory":"AppData"})");
  EXPECT_TRUE(resolved.ok);
  // The answer is the folder handed to the gate at registration. It has not been created in this
  // test, so resolving does not depend on its being there.
  EXPECT_EQ(text_of(resolved), app_data.string());

  const GateAnswer refused = call("plugin:path|resolve_directory", R"({"directory":"Download"})");
  EXPECT_FALSE(refused.ok);
  EXPECT_EQ(text_of(refused),
            "command \"plugin:path|resolve_directory\": the directory \"Download\" is not available (only "
            "\"AppData\" is)");

  // The trailing slash and the "./" both have to disappear: "/a/b/", "paste" and "./2026-12-15"
  // become /a/b/paste/2026-12-15.
  const GateAnswer joined = call("plugin:path|join", R"({"paths":["/a/b/", "paste", "./2026-12-15"]})");
  EXPECT_TRUE(joined.ok);
  EXPECT_EQ(text_of(joined), "/a/b/paste/2026-12-15");

  const GateAnswer bad = call("plugin:path|join", R"({"paths":["/a", 3]})");
  EXPECT_FALSE(bad.ok);
  // The error reports the type of the whole argument, hence "got array" although the offending
  // item is the number 3.
  EXPECT_EQ(text_of(bad), "command \"plugin:path|join\": argument \"paths\" must be an array of strings (got array)");
}

TEST_F(PluginGateTest, ListenHandsOutIdsAndUnlistenTakesThemBack) {
  const GateAnswer first = call("plugin:event|listen", R"({"event":"incoming-message","handler":17})");
  const GateAnswer second = call("plugin:event|listen", R"({"event":"quit-confirm-needed","handler":18})");
  ASSERT_TRUE(first.ok && second.ok);
  EXPECT_NE(first.json, second.json);
  // The first answer is pasted in as it came, so what listen returns must be usable directly as
  // the eventId value.
  const GateAnswer gone = call("plugin:event|unlisten", R"({"event":"incoming-message","eventId":)" + first.json + "}");
  EXPECT_TRUE(gone.ok);
  EXPECT_EQ(gone.json, "null");

  const GateAnswer no_handler = call("plugin:event|listen", R"({"event":"x","handler":"f"})");
  EXPECT_FALSE(no_handler.ok);
  EXPECT_EQ(text_of(no_handler), "command \"plugin:event|listen\": argument \"handler\" must be a number (got string)");
}

TEST_F(PluginGateTest, AutostartOperationsReachThePlatformAndPassItsFailure) {
  EXPECT_EQ(call("plugin:autostart|enable", "{}").json, "null");
  EXPECT_EQ(call("plugin:autostart|is_enabled", "{}").json, "true");
  EXPECT_EQ(call("plugin:autostart|disable", "{}").json, "null");
  EXPECT_EQ(call("plugin:autostart|is_enabled", "{}").json, "false");
  // Both is_enabled calls show up, so the state is asked of the platform each time and not
  // remembered by the operation.
  EXPECT_EQ(autostart.calls, (std::vector<std::string>{"enable", "is_enabled", "disable", "is_enabled"}));

  // From here on the platform refuses, and its text must reach the page unchanged as the error.
  autostart.failure = "no session bus";
  const GateAnswer failed = call("plugin:autostart|enable", "{}");
  EXPECT_FALSE(failed.ok);
  EXPECT_EQ(text_of(failed), "no session bus");
}

TEST(XdgAutostart, TheEntryFileIsTheSwitch) {
  varrowick::test::TempDir dir;
  // The folders above the entry don't exist yet, so enable has to create them.
  const fs::path entry = dir / "config" / "autostart" / "com.varrowick.desktop.desktop";
  // The space and the dollar sign are there to exercise the quoting of the Exec line.
  platform::XdgAutostart autostart(entry, "/opt/Var row/bin/varrowick$1");
  EXPECT_EQ(autostart.is_enabled(), false);
  EXPECT_TRUE(autostart.disable());  // nothing to remove

  ASSERT_TRUE(autostart.enable());
  const std::string text = read_file(entry);
  EXPECT_NE(text.find("[Desktop Entry]\n"), std::string::npos);
  // In the file the dollar sign follows two backslashes: one escapes it inside the quoted
  // argument, and the second escapes that backslash in the entry's string value.
  EXPECT_NE(text.find("\nExec=\"/opt/Var row/bin/varrowick\\\\$1\"\n"), std::string::npos) << text;
  EXPECT_EQ(autostart.is_enabled(), true);

  // The file exists but is hidden, which counts as off; the blanks around the equals sign must not
  // matter.
  std::ofstream(entry) << "[Desktop Entry]\nType=Application\nHidden = true\n";
  EXPECT_EQ(autostart.is_enabled(), false);
  // A Hidden key in another group is ignored; the one under [Desktop Entry] decides.
  std::ofstream(entry) << "[Other]\nHidden=true\n[Desktop Entry]\nHidden=false\n";
  EXPECT_EQ(autostart.is_enabled(), true);

  ASSERT_TRUE(autostart.enable());  // replaces a hidden entry
  EXPECT_EQ(autostart.is_enabled(), true);
  ASSERT_TRUE(autostart.disable());
  EXPECT_FALSE(fs::exists(entry));
  EXPECT_EQ(autostart.is_enabled(), false);
}

TEST(DesktopPlaces, AppDataAndTheAutostartEntryFollowTheXdgFolders) {
  // HOME feeds the fallbacks checked in the loop; the absolute XDG folders in the first block take
  // precedence over it.
  varrowick::test::ScopedEnv home("HOME", "/home/u");
  {
    varrowick::test::ScopedEnv data("XDG_DATA_HOME", "/x/data");
    varrowick::test::ScopedEnv config("XDG_CONFIG_HOME", "/x/config");
    EXPECT_EQ(PluginPlaces::from_environment().app_data, fs::path("/x/data/com.varrowick.desktop"));
    EXPECT_EQ(platform::XdgAutostart::default_entry_file(),
              fs::path("/x/config/autostart/com.varrowick.desktop.desktop"));
  }
  // A null pointer stands for an unset variable, and a relative value must be treated the same
  // way. The cast gives both list items one type, without which the loop's list could not be
  // deduced.
  for (const char* unset_or_relative : {static_cast<const char*>(nullptr), "relative/dir"}) {
    varrowick::test::ScopedEnv data("XDG_DATA_HOME", unset_or_relative);
    varrowick::test::ScopedEnv config("XDG_CONFIG_HOME", unset_or_relative);
    EXPECT_EQ(PluginPlaces::from_environment().app_data, fs::path("/home/u/.local/share/com.varrowick.desktop"));
    EXPECT_EQ(platform::XdgAutostart::default_entry_file(),
              fs::path("/home/u/.config/autostart/com.varrowick.desktop.desktop"));
  }
}

}  // namespace
}  // namespace varrowick::desktop
