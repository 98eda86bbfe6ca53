// The headless node as a process: its ready line, commands over its line
// protocol, two nodes on loopback, bad input and a clean end.

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tests/integration/node_harness.hpp"
#include "tests/support/temp_dir.hpp"

namespace varrowick::test {
namespace {

using namespace std::chrono_literals;

// Returns the names in iteration order. The expected list "ready", "port", "device_id",
// "fingerprint" is not alphabetical, so these comparisons hold only while Json keeps the order in
// which the fields were written.
std::vector<std::string> keys_of(const Json& object) {
  std::vector<std::string> keys;
  for (auto it = object.begin(); it != object.end(); ++it) keys.push_back(it.key());
  return keys;
}

TEST(NodeTest, ReadyLineThenDeviceInfoAndSettings) {
  TempDir dir;
  Node node(dir, "Alpha");
  ASSERT_TRUE(node.wait_ready()) << node.ready.dump();
  // Compares the whole list, so an added, missing or reordered field fails here, not just a wrong
  // value.
  EXPECT_EQ(keys_of(node.ready), (std::vector<std::string>{"ready", "port", "device_id", "fingerprint"}));
  const int port = node.ready.value("port", 0);
  EXPECT_GT(port, 0);

  // This first call uses id 1, which is why the exact answers below carry ids 2, 3 and 4.
  const Json info = node.call("get_device_info");
  ASSERT_TRUE(info.contains("ok")) << info.dump();
  EXPECT_EQ(keys_of(info), (std::vector<std::string>{"id", "ok"}));
  const Json& device = info["ok"];
  // The two fallbacks differ on purpose: a field absent from both sides compares "" with "?" and
  // fails instead of passing as equal.
  EXPECT_EQ(device.value("id", ""), node.ready.value("device_id", "?"));
  EXPECT_EQ(device.value("fingerprint", ""), node.ready.value("fingerprint", "?"));
  EXPECT_EQ(device.value("name", ""), "Alpha");
  EXPECT_EQ(device.value("port", 0), port);
  EXPECT_TRUE(device["nickname"].is_null());

  // A setting that was never written reads as an empty string, not as an error or null.
  EXPECT_EQ(node.call("get_setting_value", {{"key", "theme"}}).dump(), R"({"id":2,"ok":""})");
  EXPECT_EQ(node.call("set_setting_value", {{"key", "nickname"}, {"value", "Nina"}}).dump(), R"({"id":3,"ok":null})");
  EXPECT_EQ(node.call("get_setting_value", {{"key", "nickname"}}).dump(), R"({"id":4,"ok":"Nina"})");
  // The nickname replaces the name the node was started with: the same call answered "Alpha"
  // before the write.
  EXPECT_EQ(node.call("get_device_info")["ok"].value("name", ""), "Nina");
  EXPECT_EQ(node.process().finish(), std::optional<int>(0));
}

TEST(NodeTest, BadInputLinesAreAnsweredAndChangeNothing) {
  TempDir dir;
  Node node(dir, "Alpha");
  ASSERT_TRUE(node.wait_ready());

  // In turn: no JSON at all, an array instead of an object, an object used as the id, and a
  // repeated key. None gives a usable id, so null is passed where later requests pass the id they
  // sent.
  for (const char* line : {"not json", "[1,2]", R"({"id":{"a":1},"cmd":"get_device_info"})", R"({"id":1,"id":2})"}) {
    const Json answer = node.request(line, nullptr);
    EXPECT_EQ(keys_of(answer), (std::vector<std::string>{"id", "error"})) << line;
  }
  // A line past the cap is refused without being kept.
  const Json too_long = node.request(std::string(5 * 1024 * 1024, 'x'), nullptr);
  // The 5,242,880 x's are not valid JSON either, so only the wording shows that the length was the
  // reason for the refusal.
  EXPECT_NE(too_long.value("error", "").find("longer than"), std::string::npos) << too_long.dump();
  EXPECT_TRUE(node.process().write_line("   "));  // blank lines are skipped
  // The carriage return before the line feed makes a CRLF ending, which must not spoil the
  // parsing.
  const Json crlf = node.request("{\"id\":8,\"cmd\":\"get_device_info\"}\r", 8);
  EXPECT_TRUE(crlf.contains("ok")) << crlf.dump();
  // A string is accepted as an id too, and the error still comes back under it.
  const Json no_cmd = node.request(R"({"id":"x"})", "x");
  EXPECT_NE(no_cmd.value("error", "").find("cmd"), std::string::npos) << no_cmd.dump();
  const Json unknown = node.request(R"({"id":5,"cmd":"no_such_command"})", 5);
  EXPECT_NE(unknown.value("error", "").find("no_such_command"), std::string::npos) << unknown.dump();
  // The error has to name both the absent argument and the command, so both are looked for.
  const Json missing = node.request(R"({"id":6,"cmd":"set_setting_value","args":{"key":"theme"}})", 6);
  const std::string error = missing.value("error", "");
  EXPECT_NE(error.find("\"value\""), std::string::npos) << error;
  EXPECT_NE(error.find("set_setting_value"), std::string::npos) << error;

  // Still serving, and the refused write did not happen.
  EXPECT_EQ(node.call("get_setting_value", {{"key", "theme"}})["ok"], "");
  EXPECT_EQ(node.process().finish(), std::optional<int>(0));
}

TEST(NodeTest, TwoNodesConnectOverLoopback) {
  TempDir dir;
  Node a(dir, "Alpha");
  Node b(dir, "Bravo");
  ASSERT_TRUE(a.wait_ready());
  ASSERT_TRUE(b.wait_ready());
  const int b_port = b.ready.value("port", 0);

  const Json connected = a.call("connect_by_ip", {{"ip", "127.0.0.2"}, {"port", b_port}});
  ASSERT_TRUE(connected.contains("ok")) << connected.dump();
  const std::string session = connected["ok"].value("session_id", "");
  EXPECT_TRUE(session.starts_with("sess_"));
  EXPECT_EQ(connected["ok"].value("device_port", 0), b_port);

  const Json sessions = a.call("list_sessions");
  ASSERT_TRUE(sessions.contains("ok")) << sessions.dump();
  // Fatal on a wrong count, because the next check indexes element 0.
  ASSERT_EQ(sessions["ok"].size(), 1u) << sessions.dump();
  EXPECT_EQ(sessions["ok"][0].value("id", ""), session);

  // a ends first with the session still listed, so b must also exit with 0 after losing its peer.
  EXPECT_EQ(a.process().finish(), std::optional<int>(0));
  EXPECT_EQ(b.process().finish(), std::optional<int>(0));
}

TEST(NodeTest, QuitAndEndOfInputShutDownCleanly) {
  TempDir dir;
  Node quitting(dir, "Alpha");
  ASSERT_TRUE(quitting.wait_ready());
  EXPECT_EQ(quitting.request(R"({"id":1,"cmd":"quit"})", 1).dump(), R"({"id":1,"ok":null})");
  EXPECT_EQ(quitting.process().read_line(10s), std::nullopt);  // the node closed its output
  EXPECT_EQ(quitting.process().finish(), std::optional<int>(0));

  // A request written just before the input ends is still answered.
  Node ending(dir, "Bravo");
  ASSERT_TRUE(ending.wait_ready());
  ASSERT_TRUE(ending.process().write_line(R"({"id":9,"cmd":"get_setting_value","args":{"key":"theme"}})"));
  EXPECT_EQ(ending.process().finish(), std::optional<int>(0));
  // Reading after the exit works because finish() closes only the child's input; what the child
  // wrote stays in the output pipe until it is read.
  EXPECT_EQ(ending.process().read_line(1s), std::optional<std::string>(R"({"id":9,"ok":""})"));
}

}  // namespace
}  // namespace varrowick::test
