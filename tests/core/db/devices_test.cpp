// Devices and the fingerprints pinned for them.

#include <barrier>
#include <thread>

#include <gtest/gtest.h>

#include "tests/core/db/db_test_support.hpp"
#include "tests/support/temp_dir.hpp"

namespace varrowick {
namespace {

using test::must;
using test::texts;

// Works on a database opened without a key. dir_ is declared ahead of db_ because members are
// built in order and destroyed in reverse: the directory exists before the file is opened, and
// this handle is released before the directory goes.
class DevicesTest : public ::testing::Test {
 protected:
  // Fixed values for what most tests don't care about; only the id, nickname and avatar vary,
  // since their absence is what changes an upsert's effect.
  static DeviceUpsert device(std::string id, std::optional<std::string> nickname = std::nullopt,
                             std::optional<std::string> avatar = std::nullopt) {
    return DeviceUpsert{std::move(id),       "Name",           "macos", "192.168.1.2", 42425, "f1",
                        std::move(nickname), std::move(avatar)};
  }
  // Throws on a missing device, so a test ends there and does not go on to compare fields of an
  // empty optional.
  DeviceRecord get(std::string_view id) {
    auto record = must(db_->get_device(id));
    if (!record) throw std::runtime_error("no device");
    return *record;
  }

  test::TempDir dir_;
  std::shared_ptr<Database> db_ = must(Database::open_with_key(dir_ / "varrowick.db", std::nullopt));
};

TEST_F(DevicesTest, FirstUpsertStoresEverything) {
  must(db_->upsert_device(device("d1", "", std::nullopt)));
  const DeviceRecord d = get("d1");
  EXPECT_EQ(d.name, "Name");
  EXPECT_EQ(d.platform, "macos");
  EXPECT_EQ(d.last_ip, "192.168.1.2");
  EXPECT_EQ(d.port, 42425);
  EXPECT_EQ(d.fingerprint, "f1");
  EXPECT_EQ(d.nickname, "") << "an empty nickname is stored as empty text";
  EXPECT_EQ(d.avatar, std::nullopt);
  EXPECT_FALSE(d.is_favorite || d.is_pinned || d.is_muted || d.is_hidden);
  EXPECT_EQ(d.remark, std::nullopt);
  ASSERT_TRUE(d.last_seen_at);
  // The stamp is the current time, so only its length of 19 characters can be compared.
  EXPECT_EQ(d.last_seen_at->size(), std::string_view("2025-03-01 14:05:09").size());
}

// The incoming name is taken only along with a non-empty nickname. In the third case "new nick"
// brings "Incoming" with it, while in the fourth a new avatar alone leaves the name "Stored". An
// empty string counts as not given, so the second case ends like the first.
TEST_F(DevicesTest, LaterUpsertsRefreshOnlyWhatTheyMay) {
  struct Case {
    std::optional<std::string> nickname, avatar;
    std::string expected_name;
    std::optional<std::string> expected_nickname, expected_avatar;
  };
  const Case cases[] = {
      {std::nullopt, std::nullopt, "Stored", "nick", "av"},
      {"", "", "Stored", "nick", "av"},
      {"new nick", std::nullopt, "Incoming", "new nick", "av"},
      {std::nullopt, "new av", "Stored", "nick", "new av"},
  };
  for (const auto& c : cases) {
    DeviceUpsert first{"d", "Stored", "linux", "10.0.0.1", 1, "old", "nick", "av"};
    must(db_->upsert_device(first));
    // Pin, remark and bind address are set between the two upserts to show that the second one
    // leaves them alone.
    must(db_->set_device_pinned("d", true));
    must(db_->update_device_remark("d", "note"));
    must(db_->update_preferred_bind_ip("d", "10.0.0.9"));
    DeviceUpsert second{"d", "Incoming", "windows", "10.0.0.2", 2, "new", c.nickname, c.avatar};
    must(db_->upsert_device(second));
    const DeviceRecord d = get("d");
    EXPECT_EQ(d.name, c.expected_name);
    EXPECT_EQ(d.nickname, c.expected_nickname);
    EXPECT_EQ(d.avatar, c.expected_avatar);
    EXPECT_EQ(d.platform, "linux") << "the platform never changes";
    EXPECT_EQ(d.last_ip, "10.0.0.2");
    EXPECT_EQ(d.port, 2);
    EXPECT_EQ(d.fingerprint, "new");
    EXPECT_TRUE(d.is_pinned);
    EXPECT_EQ(d.remark, "note");
    EXPECT_EQ(d.preferred_bind_ip, "10.0.0.9");
    // The next case needs its first upsert to insert a new row; on a leftover row it would be an
    // update and keep values from this case.
    must(db_->delete_device("d"));
  }
}

TEST_F(DevicesTest, FlagsRemarksAndBindAddresses) {
  must(db_->upsert_device(device("d1")));
  must(db_->set_device_muted("d1", true));
  must(db_->set_device_hidden("d1", true));
  EXPECT_TRUE(get("d1").is_muted);
  EXPECT_TRUE(get("d1").is_hidden);
  must(db_->clear_device_hidden_if_set("d1"));
  EXPECT_FALSE(get("d1").is_hidden);
  must(db_->set_device_muted("d1", false));
  EXPECT_FALSE(get("d1").is_muted);

  struct Remark {
    std::optional<std::string> input;
    std::optional<std::string> stored;
  };
  // Trimming covers Unicode spaces as well, here the ideographic space U+3000 and the no-break
  // space U+00A0. A remark of nothing but blanks is stored as none.
  for (const auto& r : {Remark{"  office  ", "office"}, Remark{"   ", std::nullopt},
                        Remark{"\u3000\u00a0 家里 \t\n", "家里"}, Remark{std::nullopt, std::nullopt}}) {
    // The returned true means a device with that id was found, even when the remark is being
    // cleared.
    EXPECT_TRUE(must(db_->update_device_remark("d1", r.input)));
    EXPECT_EQ(get("d1").remark, r.stored);
  }

  must(db_->update_preferred_bind_ip("d1", "192.168.1.5"));
  EXPECT_EQ(get("d1").preferred_bind_ip, "192.168.1.5");
  must(db_->update_preferred_bind_ip("d1", std::nullopt));
  EXPECT_EQ(get("d1").preferred_bind_ip, std::nullopt);

  // Unknown ids change nothing and are no error.
  EXPECT_FALSE(must(db_->update_device_remark("nobody", "x")));
  must(db_->set_device_pinned("nobody", true));
  must(db_->update_preferred_bind_ip("nobody", "1.2.3.4"));
  // The setters above must not have created a row for the unknown id.
  EXPECT_EQ(must(db_->get_device("nobody")), std::nullopt);
}

TEST_F(DevicesTest, ListsMostRecentlySeenFirstWithEveryColumn) {
  for (const char* id : {"a", "b", "c"}) must(db_->upsert_device(device(id)));
  must(db_->update_preferred_bind_ip("b", "10.1.1.1"));
  auto conn = must(db_->conn());
  // The stamps are overwritten because upserts made in quick succession could share the same
  // second. Device c gets NULL and must sort last, behind the oldest dated one.
  test::exec(*conn,
             "UPDATE devices SET last_seen_at = CASE id WHEN 'a' THEN '2025-01-01 00:00:00' "
             "WHEN 'b' THEN '2025-01-03 00:00:00' ELSE NULL END");
  std::vector<std::string> ids;
  for (const auto& d : must(db_->list_recent_devices(10))) ids.push_back(d.id);
  EXPECT_EQ(ids, (std::vector<std::string>{"b", "a", "c"}));
  EXPECT_EQ(must(db_->list_recent_devices(10)).front().preferred_bind_ip, "10.1.1.1");
  EXPECT_EQ(must(db_->list_recent_devices(1)).size(), 1u);
  EXPECT_TRUE(must(db_->list_recent_devices(0)).empty());
}

TEST_F(DevicesTest, ReadsLaterColumnsLenientlyAndEarlierOnesStrictly) {
  must(db_->upsert_device(device("d1", "nick")));
  auto conn = must(db_->conn());
  // SQLite keeps 'yes' as text in a number column and the blobs as blobs, so each of these columns
  // holds a type the reader doesn't expect. They read as false or none, and the device itself
  // still loads.
  test::exec(*conn, "UPDATE devices SET is_pinned = 'yes', nickname = x'2a', remark = x'00' WHERE id = 'd1'");
  const DeviceRecord d = get("d1");
  EXPECT_FALSE(d.is_pinned);
  EXPECT_EQ(d.nickname, std::nullopt);
  EXPECT_EQ(d.remark, std::nullopt);

  // Blobs, because SQLite turns numbers written to a TEXT column into text.
  for (const char* broken : {"UPDATE devices SET platform = x'01'", "UPDATE devices SET port = 4294967296",
                             "UPDATE devices SET is_favorite = 'x'", "UPDATE devices SET last_ip = x'02'"}) {
    must(db_->upsert_device(device("d1")));
    test::exec(*conn, broken);
    auto read = db_->get_device("d1");
    ASSERT_FALSE(read) << broken;
    EXPECT_EQ(read.error().kind(), ErrorKind::Database);
    // One unreadable row fails the whole listing; it is not skipped.
    EXPECT_FALSE(db_->list_recent_devices(5)) << broken;
    test::exec(*conn, "DELETE FROM devices");
  }
}

TEST_F(DevicesTest, DeleteRemovesThePeersConversations) {
  must(db_->upsert_device(device("d1")));
  must(db_->trust_on_first_use("d1", "f1"));
  auto conn = must(db_->conn());
  // Peer d1 has two sessions with a message, pause data and a folder between them, and the other
  // peer has the same kinds of rows, apart from pause data, under s3. Deleting too little leaves
  // s1 or s2 rows behind; deleting too much loses those of s3.
  test::exec(*conn,
             "INSERT INTO sessions (id, peer_device_id) VALUES ('s1', 'd1'), ('s2', 'd1'), ('s3', 'other');"
             "INSERT INTO messages (id, session_id, type, payload_json, status, created_at) VALUES "
             "('m1', 's1', 'file', '{}', 'paused_local', 't'), ('m2', 's2', 'text', '{}', 'sent', 't'),"
             "('m3', 's3', 'text', '{}', 'sent', 't');"
             "INSERT INTO transfer_pause_metadata VALUES ('m1', 1, 'screen_locked');"
             "INSERT INTO folder_manifests VALUES ('f1', 's1', 'x', 't'), ('f3', 's3', 'x', 't');"
             "INSERT INTO folder_child_index VALUES ('c1', 'f1'), ('c3', 'f3');");
  must(db_->delete_device("d1"));
  EXPECT_EQ(must(db_->get_device("d1")), std::nullopt);
  EXPECT_EQ(texts(*conn, "SELECT id FROM sessions"), std::vector<std::string>{"s3"});
  EXPECT_EQ(texts(*conn, "SELECT id FROM messages"), std::vector<std::string>{"m3"});
  EXPECT_TRUE(texts(*conn, "SELECT message_id FROM transfer_pause_metadata").empty());
  EXPECT_EQ(texts(*conn, "SELECT task_id FROM folder_manifests"), std::vector<std::string>{"f3"});
  EXPECT_EQ(texts(*conn, "SELECT child_task_id FROM folder_child_index"), std::vector<std::string>{"c3"});
  // Keeping the pin means a peer that returns under the same id is still compared with the
  // fingerprint seen first.
  EXPECT_EQ(must(db_->get_trusted_fingerprint("d1")), "f1") << "the pin outlives the device";

  // Without a device row the conversations still go.
  test::exec(*conn, "INSERT INTO sessions (id, peer_device_id) VALUES ('s4', 'ghost')");
  must(db_->delete_device("ghost"));
  EXPECT_EQ(texts(*conn, "SELECT id FROM sessions"), std::vector<std::string>{"s3"});
}

// RAISE(ABORT) undoes just the statement that hit the trigger. Messages deleted by an earlier
// statement come back only if the whole deletion runs in one transaction, which is what the
// surviving m1 checks.
TEST_F(DevicesTest, DeleteIsAllOrNothing) {
  auto conn = must(db_->conn());
  test::exec(*conn,
             "INSERT INTO sessions (id, peer_device_id) VALUES ('s1', 'd1');"
             "INSERT INTO messages (id, session_id, type, payload_json, status, created_at) VALUES "
             "('m1', 's1', 'text', '{}', 'sent', 't');"
             "CREATE TRIGGER refuse BEFORE DELETE ON sessions BEGIN SELECT RAISE(ABORT, 'refused'); END;");
  EXPECT_FALSE(db_->delete_device("d1"));
  EXPECT_EQ(texts(*conn, "SELECT id FROM messages"), std::vector<std::string>{"m1"});
}

// The result carries the stored fingerprint, not the offered one, and the flag is true just for
// the call that created the pin. Offering "bb" after "aa" therefore returns "aa" with false, and
// the caller has to compare the two to notice the change.
TEST_F(DevicesTest, TrustOnFirstUseNeverReplacesAPin) {
  EXPECT_EQ(must(db_->get_trusted_fingerprint("d1")), std::nullopt);
  EXPECT_EQ(must(db_->trust_on_first_use("d1", "aa")), (TrustedPin{"aa", true}));
  EXPECT_EQ(must(db_->trust_on_first_use("d1", "aa")), (TrustedPin{"aa", false}));
  EXPECT_EQ(must(db_->trust_on_first_use("d1", "bb")), (TrustedPin{"aa", false})) << "a changed certificate";
  EXPECT_EQ(must(db_->get_trusted_fingerprint("d1")), "aa");
  auto conn = must(db_->conn());
  // Appending an empty string turns the count into text, the type the helper reads.
  EXPECT_EQ(texts(*conn, "SELECT COUNT(*) || '' FROM trusted_devices"), std::vector<std::string>{"1"});
}

// Two threads offer different fingerprints for the same new device. Either may win, so the checks
// ask that both see the same pin, that one of them reports creating it and that the stored value
// agrees.
TEST_F(DevicesTest, RacingFirstConnectionsAgreeOnOnePin) {
  constexpr int kRounds = 25;
  for (int round = 0; round < kRounds; ++round) {
    // A fresh id each round, because the race exists only while the device has no pin.
    const std::string device_id = "d" + std::to_string(round);
    // The barrier holds the first thread until the second is running; otherwise one call could
    // finish before the other starts.
    std::barrier start(2);
    std::array<Result<TrustedPin>, 2> results{TrustedPin{}, TrustedPin{}};
    std::array<std::thread, 2> threads;
    for (int t = 0; t < 2; ++t) {
      // t is captured by value since the loop goes on changing it. Each thread writes its own
      // slot, so the array needs no lock, and joining makes both results visible to the checks.
      threads[static_cast<std::size_t>(t)] = std::thread([&, t] {
        start.arrive_and_wait();
        results[static_cast<std::size_t>(t)] = db_->trust_on_first_use(device_id, t == 0 ? "cert_a" : "cert_b");
      });
    }
    for (auto& thread : threads) thread.join();
    const TrustedPin a = must(results[0]);
    const TrustedPin b = must(results[1]);
    EXPECT_EQ(a.fingerprint, b.fingerprint);
    EXPECT_NE(a.newly_pinned, b.newly_pinned) << "exactly one of them pinned";
    EXPECT_EQ(must(db_->get_trusted_fingerprint(device_id)), a.fingerprint);
  }
}

}  // namespace
}  // namespace varrowick
