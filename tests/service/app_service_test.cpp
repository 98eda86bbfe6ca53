/*
 * Checks the service object over a temporary data folder: the defaults of its configuration, what
 * it reads back from its database, the events it hands to readers and the limits on the transfer
 * settings. The nickname and the receive folder are stored through one service and read by the
 * next one built over the same folder. The avatar and the tuning are read straight from the
 * database after a change, with no second service. A service is destroyed before the next one
 * opens the same folder.
 */
#include "service/app/app_service.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/service/service_fixture.hpp"

namespace varrowick {
namespace {

using test::ServiceFixture;
using test::TempDir;
using test::test_config;

TEST(AppConfigTest, DataDirFollowsXdgThenHome) {
  EXPECT_EQ(default_data_dir(std::string("/xdg/data"), std::filesystem::path("/home/u")), "/xdg/data/varrowick");
  // A relative XDG value is ignored, as the XDG rules say.
  EXPECT_EQ(default_data_dir(std::string("rel"), std::filesystem::path("/home/u")), "/home/u/.local/share/varrowick");
  EXPECT_EQ(default_data_dir(std::nullopt, std::filesystem::path("/home/u")), "/home/u/.local/share/varrowick");
  // With neither folder known, the path is relative to the working directory.
  EXPECT_EQ(default_data_dir(std::nullopt, std::nullopt), "./varrowick");

  const auto config = AppConfig::default_for("laptop", Platform::Linux);
  EXPECT_EQ(config.device_name, "laptop");
  EXPECT_EQ(config.port, 42425);
  EXPECT_FALSE(config.receive_dir.has_value());
  EXPECT_FALSE(config.identity_preset.has_value());
}

class AppServiceTest : public ServiceFixture {
 protected:
  // Stores settings through a first service, then builds a fresh one.
  std::shared_ptr<AppService> rebuilt_with(const std::vector<std::pair<std::string, std::string>>& settings,
                                           AppConfig config) {
    {
      // The config is copied here because the second service needs it too; the block ends the
      // first service before that one is built.
      auto first = make_service(config);
      if (!first) return nullptr;
      for (const auto& [key, value] : settings) EXPECT_TRUE(first->db()->set_setting(key, value));
    }
    return make_service(std::move(config));
  }
};

TEST_F(AppServiceTest, BuildsWithLocalRecordAndKeepsIdentityAcrossRuns) {
  auto service = make_service();
  ASSERT_TRUE(service);
  EXPECT_EQ(service->display_name(), "Test Device");
  EXPECT_FALSE(service->local_nickname());
  EXPECT_FALSE(service->local_avatar());
  EXPECT_TRUE(std::filesystem::is_directory(dir / "received"));
  EXPECT_TRUE(std::filesystem::exists(dir / "data" / "varrowick.db"));
  const std::string id = service->identity().device_id;
  service.reset();
  auto again = make_service();
  ASSERT_TRUE(again);
  EXPECT_EQ(again->identity().device_id, id);
}

TEST_F(AppServiceTest, NicknameSetting) {
  auto named = rebuilt_with({{"nickname", "Kestrel"}}, test_config(dir));
  ASSERT_TRUE(named);
  EXPECT_EQ(named->display_name(), "Kestrel");
  named.reset();
  // Same folder, so this overwrites the stored Kestrel; an empty nickname counts as none and the
  // device name shows again.
  auto cleared = rebuilt_with({{"nickname", ""}}, test_config(dir));
  ASSERT_TRUE(cleared);
  EXPECT_FALSE(cleared->local_nickname());
  EXPECT_EQ(cleared->display_name(), "Test Device");
}

TEST_F(AppServiceTest, AvatarSettingsCompose) {
  struct Case {
    std::vector<std::pair<std::string, std::string>> settings;
    std::optional<std::string> expected;
  };
  // A builtin avatar needs its value, so the type alone gives none. A custom one ignores
  // avatar_value and adds the thumbnail, if there is one, after "custom:". The type is matched by
  // case, so "Builtin" gives none.
  const std::vector<Case> cases = {
      {{}, std::nullopt},
      {{{"avatar_type", "builtin"}, {"avatar_value", "fox"}}, "builtin:fox"},
      {{{"avatar_type", "builtin"}}, std::nullopt},
      {{{"avatar_type", "custom"}, {"avatar_value", "ignored"}}, "custom"},
      {{{"avatar_type", "custom"}, {"avatar_thumbnail", "data:image/png;base64,AA=="}},
       "custom:data:image/png;base64,AA=="},
      {{{"avatar_type", ""}, {"avatar_value", "fox"}}, std::nullopt},
      {{{"avatar_type", "Builtin"}, {"avatar_value", "fox"}}, std::nullopt},
  };
  for (const auto& c : cases) {
    // A new folder for each case, so that no setting stays over from the one before.
    TempDir fresh;
    auto service = make_service(test_config(fresh));
    ASSERT_TRUE(service);
    for (const auto& [key, value] : c.settings) ASSERT_TRUE(service->db()->set_setting(key, value));
    EXPECT_EQ(AppService::load_avatar_setting(*service->db()), c.expected) << ::testing::PrintToString(c.settings);
  }
}

TEST_F(AppServiceTest, ConfiguredReceiveDirWinsOverStoredOne) {
  auto service = rebuilt_with({{"receive_dir", (dir / "stored").string()}}, test_config(dir));
  ASSERT_TRUE(service);
  EXPECT_EQ(service->storage()->receive_dir(), dir / "received");
  service.reset();

  auto config = test_config(dir);
  // The folder stored in the first half is still in the database and counts once the config names
  // none.
  config.receive_dir.reset();
  auto from_setting = make_service(config);
  ASSERT_TRUE(from_setting);
  EXPECT_EQ(from_setting->storage()->receive_dir(), dir / "stored");
}

TEST_F(AppServiceTest, EventsWithoutReaderAreDroppedAndReadersSeeLaterOnes) {
  auto service = make_service();
  ASSERT_TRUE(service);
  service->broadcast_app_event({AppEvent::TaskDequeued{"early"}});
  auto reader = service->subscribe();
  service->broadcast_app_event({AppEvent::TaskDequeued{"late"}});
  auto got = reader.try_recv();
  // Had the early event been queued, it would come out first; one event and then nothing shows
  // that it was dropped.
  ASSERT_TRUE(got);
  EXPECT_EQ(std::get<AppEvent::TaskDequeued>(got->event).task_id, "late");
  EXPECT_FALSE(reader.try_recv());
}

TEST_F(AppServiceTest, TuningSettingsParseAndClamp) {
  auto service = make_service();
  ASSERT_TRUE(service);
  auto& db = *service->db();
  struct Case {
    std::string value;
    std::uint32_t expected;
  };
  // Numbers are clamped to 1 to 16, so 0 gives 1 and 17 gives 16. What does not parse as an
  // unsigned 32-bit number, such as -1, " 5" or 99999999999, gives the default 3 instead of a
  // limit.
  const std::vector<Case> tasks = {{"+7", 7},  {"0", 1}, {"17", 16},         {"-1", 3}, {" 5", 3},  {"5 ", 3},
                                   {"abc", 3}, {"", 3},  {"99999999999", 3}, {"+", 3},  {"16", 16}, {"++3", 3}};
  EXPECT_EQ(service->tuning().max_concurrent_tasks(), 3u);  // nothing stored
  for (const auto& c : tasks) {
    ASSERT_TRUE(db.set_setting("transfer.max_concurrent_tasks", c.value));
    EXPECT_EQ(service->tuning().max_concurrent_tasks(), c.expected) << '"' << c.value << '"';
  }

  // Counted in MiB and clamped to 1 to 16: 100 becomes 16 * 1048576 = 16777216, and x falls back
  // to 2 MiB.
  const std::vector<Case> chunk = {{"0", 1'048'576}, {"16", 16'777'216}, {"100", 16'777'216}, {"x", 2'097'152}};
  for (const auto& c : chunk) {
    ASSERT_TRUE(db.set_setting("transfer.chunk_size_mb", c.value));
    EXPECT_EQ(service->tuning().parallel_chunk_size(), c.expected) << c.value;
  }

  ASSERT_TRUE(db.set_setting("transfer.parallel_workers", "8"));
  EXPECT_EQ(service->tuning().parallel_workers(), 8u);
  ASSERT_TRUE(db.set_setting("transfer.parallel_workers", "9"));
  EXPECT_EQ(service->tuning().parallel_workers(), 8u);

  auto pool = service->tuning().pool_config();
  EXPECT_EQ(pool.pool_base_workers, 4u);
  EXPECT_EQ(pool.big_file_threshold, 52'428'800u);
  EXPECT_EQ(pool.big_file_workers, 8u);
  EXPECT_EQ(pool.max_concurrent_files, 5u);
  // The threshold has no lower limit above zero, so 0 stays 0, while 40 files are cut to 16 and
  // junk gives the default 4.
  ASSERT_TRUE(db.set_setting("transfer.big_file_threshold_mb", "0"));
  ASSERT_TRUE(db.set_setting("transfer.pool_base_workers", "junk"));
  ASSERT_TRUE(db.set_setting("transfer.max_concurrent_files", "40"));
  pool = service->tuning().pool_config();
  EXPECT_EQ(pool.big_file_threshold, 0u);
  EXPECT_EQ(pool.pool_base_workers, 4u);
  EXPECT_EQ(pool.max_concurrent_files, 16u);
  ASSERT_TRUE(db.set_setting("transfer.big_file_threshold_mb", "+1"));
  EXPECT_EQ(service->tuning().pool_config().big_file_threshold, 1'048'576u);
  // Times 1048576 this would overflow 64 bits, so the count is capped at UINT64_MAX / 1048576 =
  // 17592186044415 MiB, which makes 2^64 - 1048576 bytes.
  ASSERT_TRUE(db.set_setting("transfer.big_file_threshold_mb", "18446744073709551615"));
  EXPECT_EQ(service->tuning().pool_config().big_file_threshold, (UINT64_MAX / 1'048'576) * 1'048'576);
}

}  // namespace
}  // namespace varrowick
