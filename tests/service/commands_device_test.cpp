// Device commands: the device record from discovery and from the stored
// row, the user's choices on a device known only from discovery, and the
// reader of the device a front end asks to connect to.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "core/db/sqlite.hpp"
#include "tests/service/commands_fixture.hpp"
#include "tests/support/log_capture.hpp"

namespace varrowick {
namespace {

using DeviceCommandsTest = test::CommandsFixture;

// Nickname and avatar stay unset, which the expected records below show as null.
DeviceInfo announced(std::string id, std::string name) {
  DeviceInfo device;
  device.id = std::move(id);
  device.name = std::move(name);
  device.platform = Platform::Windows;
  device.ip = "192.168.1.20";
  device.port = 5000;
  device.fingerprint = std::string(64, 'a');
  return device;
}

TEST_F(DeviceCommandsTest, StoredRowsMapWithDefaultsAndTheRemarkOnlyWhenThere) {
  ASSERT_TRUE(service_->db()->upsert_device(
      DeviceUpsert{"dev_bare", "Bare", "android", "10.0.0.9", 7000, "ff", std::nullopt, std::nullopt}));
  // A row without address, port or fingerprint (an old row).
  auto conn = service_->db()->conn();
  ASSERT_TRUE(conn);
  // The row is stored whole first and then emptied, so that just these three columns differ from a
  // normal one.
  ASSERT_TRUE((*conn)->execute("UPDATE devices SET last_ip = NULL, port = NULL, fingerprint = NULL WHERE id = ?1",
                               std::string("dev_bare")));
  // A NULL address or fingerprint reads as an empty text and a NULL port as 42425; without a
  // remark the key is absent, not null.
  EXPECT_EQ(test::text_of(run("get_device_detail", R"({"deviceId":"dev_bare"})")),
            R"({"id":"dev_bare","name":"Bare","platform":"android","ip":"","port":42425,"fingerprint":"",)"
            R"("nickname":null,"avatar":null,"is_pinned":false,"is_muted":false,"is_hidden":false})");

  // A remark of spaces or null clears it; the key then goes away.
  ASSERT_TRUE(run("update_device_remark", R"({"deviceId":"dev_bare","remark":"  desk  "})"));
  // A hidden device stays in the recent list below, marked by its flag, and the remark stored
  // above comes back trimmed to "desk".
  ASSERT_TRUE(run("set_device_hidden", R"({"deviceId":"dev_bare","hidden":true})"));
  EXPECT_EQ(test::text_of(run("list_recent_devices", R"({"limit":10})")),
            R"([{"id":"dev_bare","name":"Bare","platform":"android","ip":"","port":42425,"fingerprint":"",)"
            R"("nickname":null,"avatar":null,"remark":"desk","is_pinned":false,"is_muted":false,"is_hidden":true}])");
  for (const char* cleared : {R"({"deviceId":"dev_bare","remark":"   "})", R"({"deviceId":"dev_bare","remark":null})",
                              R"({"deviceId":"dev_bare"})"}) {
    // Set again before each form, so that spaces, null and a missing argument each have a remark
    // to clear.
    ASSERT_TRUE(run("update_device_remark", "{\"deviceId\":\"dev_bare\",\"remark\":\"x\"}"));
    ASSERT_TRUE(run("update_device_remark", cleared)) << cleared;
    const std::string detail = test::text_of(run("get_device_detail", R"({"deviceId":"dev_bare"})"));
    EXPECT_EQ(detail.find("remark"), std::string::npos) << cleared << " " << detail;
  }
  // A limit of 0 means no rows, not no limit.
  EXPECT_EQ(test::text_of(run("list_recent_devices", R"({"limit":0})")), "[]");
  // An unknown device is not an error: the detail is null, and deleting it succeeds just as for a
  // stored one.
  EXPECT_EQ(test::text_of(run("get_device_detail", R"({"deviceId":"dev_none"})")), "null");
  EXPECT_EQ(test::text_of(run("delete_device", R"({"deviceId":"dev_none"})")), "null");
  EXPECT_EQ(test::text_of(run("delete_device", R"({"deviceId":"dev_bare"})")), "null");
  EXPECT_EQ(test::text_of(run("get_device_detail", R"({"deviceId":"dev_bare"})")), "null");
}

TEST_F(DeviceCommandsTest, ChoicesFindOrMakeTheRowFirst) {
  // Neither stored nor discovered: the flag succeeds without writing, the
  // remark fails with its own text.
  {
    test::LogCapture log;
    EXPECT_EQ(test::text_of(run("set_device_muted", R"({"deviceId":"dev_ghost","muted":true})")), "null");
    EXPECT_TRUE(log.contains("ensure_device_row[dev_ghost]: no DB row, looking up in discovery", spdlog::level::warn));
    EXPECT_TRUE(log.contains("ensure_device_row[dev_ghost]: device not in discovery either — UPDATE will no-op",
                             spdlog::level::warn));
  }
  // The muted call answered null as a success does, so it takes this null detail to show that it
  // made no row.
  EXPECT_EQ(test::text_of(run("get_device_detail", R"({"deviceId":"dev_ghost"})")), "null");
  EXPECT_EQ(test::text_of(run("update_device_remark", R"({"deviceId":"dev_ghost","remark":"x"})")),
            "error: device dev_ghost not found in DB or discovery — cannot save remark");

  // Known only from discovery: pinning stores the announcement, then pins.
  ASSERT_TRUE(test::run_coro(runtime, service_->discovery().register_device(announced("dev_lan", "Laptop"))));
  {
    test::LogCapture log;
    // An UPDATE changes nothing while the row is missing, so the upsert from the announcement has
    // to come before the flag.
    ASSERT_EQ(test::text_of(run("set_device_pinned", R"({"deviceId":"dev_lan","pinned":true})")), "null");
    EXPECT_TRUE(log.contains("ensure_device_row[dev_lan]: upserted from discovery", spdlog::level::info));
  }
  const std::string fingerprint(64, 'a');
  // The fields shown are the announced ones with the pin added. Doubled braces are single ones
  // once fmt has run.
  EXPECT_EQ(test::text_of(run("list_recent_devices", R"({"limit":5})")),
            fmt::format(R"([{{"id":"dev_lan","name":"Laptop","platform":"windows","ip":"192.168.1.20","port":5000,)"
                        R"("fingerprint":"{}","nickname":null,"avatar":null,"is_pinned":true,"is_muted":false,)"
                        R"("is_hidden":false}}])",
                        fingerprint));
  // Once stored, the row is found; only the choices come from it, the rest
  // is what the announcement says now.
  {
    // Each block has its own capture, so that a line from one step cannot answer for another.
    test::LogCapture log;
    ASSERT_TRUE(run("update_device_remark", R"({"deviceId":"dev_lan","remark":"Ana's"})"));
    // The line says remark=none because the lookup runs before the new remark is written.
    EXPECT_TRUE(log.contains("ensure_device_row[dev_lan]: row exists, name=Laptop, remark=none"));
  }
  // The same id with a new name and address: the listing has to join the new announcement with the
  // remark and pin stored earlier.
  DeviceInfo moved = announced("dev_lan", "Laptop 2");
  moved.ip = "192.168.1.21";
  ASSERT_TRUE(test::run_coro(runtime, service_->discovery().register_device(moved)));
  EXPECT_EQ(test::text_of(run("list_discovered_devices")),
            fmt::format(R"([{{"id":"dev_lan","name":"Laptop 2","platform":"windows","ip":"192.168.1.21","port":5000,)"
                        R"("fingerprint":"{}","nickname":null,"avatar":null,"remark":"Ana's","is_pinned":true,)"
                        R"("is_muted":false,"is_hidden":false}}])",
                        fingerprint));
}

TEST_F(DeviceCommandsTest, TheDeviceToConnectToIsReadAsAnObjectOrAnArray) {
  const std::string prefix = R"(error: command "connect_to_device": argument "device": )";
  struct Case {
    const char* device;
    std::string error;  // after the prefix
  };
  // Objects are read by field name and arrays by position, so in an array the second element is
  // the name and the fifth the port; 70000 is over the u16 limit of 65535. All of these fail while
  // the argument is read.
  const Case cases[] = {
      {R"({"id":"d","name":"n","platform":"linux","ip":"127.0.0.2","port":1})", "missing field `fingerprint`"},
      {R"({"name":"n"})", "missing field `id`"},
      {R"(["d","n","linux","127.0.0.2",1])", "invalid length 5, expected struct ConnectDeviceRequest with 8 elements"},
      {R"(["d","n","linux","127.0.0.2",1,"f",null,null,"x"])",
       "invalid length 9, expected struct ConnectDeviceRequest with 8 elements"},
      {R"("abc")", R"(invalid type: string "abc", expected struct ConnectDeviceRequest)"},
      {R"(["d","n","linux","127.0.0.2",70000,"f"])", "invalid value: integer 70000, expected u16 at field `port`"},
      {R"(["d",5,"linux","127.0.0.2",1,"f"])", "invalid type: integer 5, expected a string at field `name`"},
      {R"(["d","n","linux","127.0.0.2",1,"f",7])", "invalid type: integer 7, expected a string at field `nickname`"},
  };
  for (const Case& c : cases) {
    // The case's text is put in as raw JSON, not as a string, so that each kind of value reaches
    // the reader.
    EXPECT_EQ(test::text_of(run("connect_to_device", fmt::format(R"({{"device":{}}})", c.device))), prefix + c.error)
        << c.device;
  }
  // An argument that is not there at all has its own text, without the prefix.
  EXPECT_EQ(test::text_of(run("connect_to_device", "{}")),
            R"(error: command "connect_to_device": missing argument "device")");
}

}  // namespace
}  // namespace varrowick
