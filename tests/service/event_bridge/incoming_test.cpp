// Pure parts of the bridge: previews, folder payloads, message ids, the
// pending-manifest store and the readers of system messages.
#include "service/event_bridge/incoming.hpp"
#include "core/session/control_action.hpp"

#include <gtest/gtest.h>

#include "core/limits.hpp"
#include "core/uuid.hpp"
#include "service/event_bridge/control.hpp"

namespace varrowick::event_bridge {
namespace {

using Json = nlohmann::json;
using namespace std::chrono_literals;

TEST(IncomingPreviewTest, CutsCharactersNotBytesAndNamesFiles) {
  std::string umlauts;
  for (int i = 0; i < 150; ++i) umlauts += "\xC3\xA4";  // ä
  struct Case {
    std::string type;
    Json payload;
    std::string preview;
  };
  const std::vector<Case> cases = {
      {"text", {{"text", std::string(150, 'a')}}, std::string(100, 'a')},
      {"text", {{"text", umlauts}}, umlauts.substr(0, 200)},
      {"text", {{"text", 5}}, ""},
      {"file", {{"file_name", "a.pdf"}}, "[a.pdf]"},
      {"file", Json::object(), "[file]"},
      {"image", {{"text", "x"}}, "[message]"},
      {"screenshot", Json::object(), "[message]"},
  };
  for (const auto& c : cases) EXPECT_EQ(extract_incoming_preview(c.type, c.payload), c.preview) << c.payload;
}

TEST(IncomingPreviewTest, FolderPayloadsAreSlimmedOthersKeptByteForByte) {
  EXPECT_EQ(Json::parse(slim_folder_payload_for_emit(
                "file", R"({"is_folder":true,"files":[1,2,3],"empty_dirs":[],"file_name":"d"})")),
            (Json{{"file_count", 3}, {"is_folder", true}, {"file_name", "d"}}));
  EXPECT_EQ(Json::parse(slim_folder_payload_for_emit("file", R"({"is_folder":true,"files":[1],"file_count":5})")),
            (Json{{"file_count", 5}, {"is_folder", true}}));
  for (const std::string kept :
       {R"({"files":[1], "file_name":"x"})", R"({"is_folder":"true","files":[1]})", R"(not json)"}) {
    EXPECT_EQ(slim_folder_payload_for_emit("file", kept), kept);
  }
  EXPECT_EQ(slim_folder_payload_for_emit("text", R"({"is_folder":true,"files":[1]})"),
            R"({"is_folder":true,"files":[1]})");
}

TEST(IncomingPreviewTest, MessageIdsNeedThePrefixAndAUuid) {
  EXPECT_TRUE(is_valid_message_id("msg_" + Uuid::new_v4().to_string()));
  EXPECT_TRUE(is_valid_message_id("msg_0F8FAD5B-D9CB-469F-A165-70867728950E"));
  for (const std::string bad :
       {"", "msg_", "msg_1", "task_0f8fad5b-d9cb-469f-a165-70867728950e", "msg_0f8fad5bd9cb469fa16570867728950e",
        "msg_0f8fad5b-d9cb-469f-a165-70867728950e/..", "msg_0f8fad5b-d9cb-469f-a165-7086772895zz"}) {
    EXPECT_FALSE(is_valid_message_id(bad)) << bad;
  }
}

// --- pending manifests -----------------------------------------------------------------------------

Json manifest_of(int files) {
  Json list = Json::array();
  for (int i = 0; i < files; ++i) list.push_back({{"task_id", "c" + std::to_string(i)}, {"path", "f"}, {"size", 1}});
  return {{"files", list}, {"empty_dirs", Json::array()}};
}

// Of a peer's offer only the keys its readers read are kept, each with a
// value of the type they take; everything else goes, the thumbnail (cached
// by then), a folder's file list and any extra field among it.
TEST(OfferKeysTest, KeepsTheKeysItsReadersReadWithTheirTypesAndNothingElse) {
  const Json kept = {{"file_name", "a.txt"}, {"file_size", 7},  {"task_id", "task_1"}, {"folder_name", "d"},
                     {"is_folder", true},    {"file_count", 3}, {"auto_accept", true}};
  ASSERT_EQ(kept.size(), OFFER_KEPT_KEYS.size());
  Json offer = kept;
  offer["thumbnail"] = "data:image/jpeg;base64,AAAA";
  offer["files"] = Json::array({{{"task_id", "c"}, {"path", "x"}, {"size", 1}}});
  offer["empty_dirs"] = Json::array({"e"});
  offer["empty_dir_count"] = 1;
  offer["extra"] = std::string(1 << 20, 'x');
  offer["nested"] = {{"deep", {{"deeper", std::string(1000, 'y')}}}};
  keep_offer_keys(offer);
  EXPECT_EQ(offer, kept);

  struct Case {
    const char* key;
    Json value;
  };
  const Case wrong_types[] = {
      {"file_name", 5},
      {"folder_name", Json::array()},
      {"task_id", Json::object()},
      {"file_size", "10"},
      {"file_count", -1},
      {"file_count", 1.5},
      {"is_folder", 1},
      {"is_folder", "true"},
      {"auto_accept", "true"},
      {"auto_accept", 1},
  };
  for (const Case& c : wrong_types) {
    Json one = {{c.key, c.value}, {"task_id", "task_1"}};
    if (std::string_view(c.key) == "task_id") one = {{c.key, c.value}};
    keep_offer_keys(one);
    EXPECT_FALSE(one.contains(c.key)) << c.key << " = " << c.value;
  }
  for (Json not_object : {Json::array({1, 2}), Json("offer"), Json()}) {
    keep_offer_keys(not_object);
    EXPECT_EQ(not_object, Json::object());
  }
  Json fraction = {{"file_size", 1.5}};
  keep_offer_keys(fraction);
  EXPECT_EQ(fraction, (Json{{"file_size", 1.5}}));  // a number: the size refusal says what is wrong with it
}

TEST(PendingManifestsTest, EntriesLiveUnderThirtySeconds) {
  PendingManifests store;
  const auto t0 = PendingManifests::Clock::time_point{} + 1h;
  store.stash("task_a", "s1", manifest_of(1), t0);
  store.stash("task_b", "s1", manifest_of(2), t0);
  EXPECT_TRUE(store.take("task_a", "s1", t0 + 29'900ms));
  EXPECT_FALSE(store.take("task_b", "s1", t0 + 30'000ms));
  EXPECT_EQ(store.size(), 0U);
}

TEST(PendingManifestsTest, TakeNeedsTheSessionItCameOn) {
  PendingManifests store;
  const auto t0 = PendingManifests::Clock::time_point{} + 1h;
  store.stash("task_a", "s1", manifest_of(1), t0);
  EXPECT_FALSE(store.take("task_a", "s2", t0));
  // Another conversation's manifest for the same task neither replaces it
  // nor is served to it.
  store.stash("task_a", "s2", manifest_of(3), t0);
  auto taken = store.take("task_a", "s1", t0);
  ASSERT_TRUE(taken);
  EXPECT_EQ((*taken)["files"].size(), 1U);
  EXPECT_FALSE(store.take("task_a", "s1", t0));
}

TEST(PendingManifestsTest, CapEvictsTheOldestButReplacingDoesNot) {
  PendingManifests store;
  const auto t0 = PendingManifests::Clock::time_point{} + 1h;
  for (std::size_t i = 0; i < PendingManifests::CAP; ++i) {
    store.stash("task_" + std::to_string(i), "s1", manifest_of(1), t0 + std::chrono::milliseconds(i));
  }
  store.stash("task_5", "s1", manifest_of(2), t0 + 100ms);
  EXPECT_EQ(store.size(), PendingManifests::CAP);

  store.stash("task_new", "s1", manifest_of(1), t0 + 200ms);
  EXPECT_EQ(store.size(), PendingManifests::CAP);
  EXPECT_FALSE(store.take("task_0", "s1", t0 + 200ms));
  EXPECT_EQ((*store.take("task_5", "s1", t0 + 200ms))["files"].size(), 2U);
}

TEST(PendingManifestsTest, OversizedManifestsAreRefusedAndBytesAreBounded) {
  PendingManifests store;
  const auto t0 = PendingManifests::Clock::time_point{} + 1h;
  EXPECT_FALSE(store.stash("task_big", "s1", manifest_of(FOLDER_MANIFEST_MAX_ENTRIES + 1), t0));
  EXPECT_FALSE(
      store.stash("task_long", "s1", {{"files", Json::array({std::string(FOLDER_MANIFEST_MAX_BYTES, 'x')})}}, t0));
  EXPECT_EQ(store.size(), 0U);
  // Three manifests of a bit more than a third of the byte cap each: the
  // third pushes the first out.
  const std::string third(PendingManifests::BYTES_CAP / 3 + 1, 'y');
  ASSERT_LE(third.size(), FOLDER_MANIFEST_MAX_BYTES);
  for (int i = 0; i < 3; ++i) {
    EXPECT_TRUE(store.stash("task_" + std::to_string(i), "s1", {{"files", Json::array({third})}},
                            t0 + std::chrono::milliseconds(i)));
  }
  EXPECT_EQ(store.size(), 2U);
  EXPECT_FALSE(store.take("task_0", "s1", t0 + 5ms));
}

// Held oldest first; the same message again replaces its entry; past the
// bound of entries or bytes the oldest are given up, and a message past the
// byte bound by itself is given up at once.
TEST(UnsavedMessagesTest, HeldOldestFirstAndBoundedInEntriesAndBytes) {
  const auto entry = [](std::string id, std::size_t bytes = 10) {
    return UnsavedMessages::Entry{
        MessageRecord{std::move(id), "s1", "text", std::string(bytes, 'p'), "received", "t", "incoming"}, "",
        std::nullopt};
  };
  UnsavedMessages held;
  EXPECT_TRUE(held.hold(entry("a")).empty());
  EXPECT_TRUE(held.hold(entry("b")).empty());
  EXPECT_TRUE(held.hold(entry("a", 20)).empty());
  EXPECT_EQ(held.size(), 2U);
  EXPECT_EQ(held.oldest()->row.id, "b");
  held.release("b");
  EXPECT_EQ(held.oldest()->row.payload_json.size(), 20U);
  held.release("a");
  EXPECT_TRUE(held.empty());

  for (std::size_t i = 0; i < UnsavedMessages::CAP; ++i) EXPECT_TRUE(held.hold(entry(std::to_string(i))).empty());
  EXPECT_EQ(held.hold(entry("one more")), std::vector<std::string>{"0"});
  EXPECT_EQ(held.size(), UnsavedMessages::CAP);

  UnsavedMessages large;
  const std::size_t half = UnsavedMessages::BYTES_CAP / 2;
  EXPECT_TRUE(large.hold(entry("x", half)).empty());
  EXPECT_TRUE(large.hold(entry("y", half)).empty());
  EXPECT_EQ(large.hold(entry("z", 1)), std::vector<std::string>{"x"});
  EXPECT_EQ(large.hold(entry("huge", UnsavedMessages::BYTES_CAP + 1)), std::vector<std::string>{"huge"});
  EXPECT_EQ(large.size(), 2U);
  EXPECT_EQ(large.oldest()->row.id, "y");
}

// The not-saved mark is the page's only: set on an object's text, and never
// taken from a peer.
TEST(UnsavedMessagesTest, TheMarkIsSetOnObjectsAndStrippedFromPeers) {
  EXPECT_EQ(Json::parse(with_not_saved_mark(R"({"text":"hi"})")), (Json{{"not_saved", true}, {"text", "hi"}}));
  EXPECT_EQ(with_not_saved_mark("[1]"), "[1]");
  EXPECT_EQ(with_not_saved_mark("not json"), "not json");
  Json from_peer = {{"text", "hi"}, {"not_saved", true}};
  strip_receiver_owned_keys(from_peer);
  EXPECT_EQ(from_peer, (Json{{"text", "hi"}}));
}

// --- system messages -------------------------------------------------------------------------------

TEST(ControlActionTest, EveryActionHasOneWireNameAndUnknownNamesNone) {
  const std::vector<std::pair<ControlAction, std::string_view>> table = {
      {ControlAction::FileAccept, "file_accept"},
      {ControlAction::FileReject, "file_reject"},
      {ControlAction::FileCancel, "file_cancel"},
      {ControlAction::FileError, "file_error"},
      {ControlAction::FolderComplete, "folder_complete"},
      {ControlAction::FolderManifest, "folder_manifest"},
      {ControlAction::RecallMessage, "recall_message"},
      {ControlAction::PeerShutdown, "peer_shutdown"},
      {ControlAction::PoolSlotRequest, "pool_slot_request"},
      {ControlAction::TaskStateAnnounce, "task_state_announce"},
  };
  for (const auto& [action, name] : table) {
    EXPECT_EQ(wire_name(action), name);
    EXPECT_EQ(control_action_from_wire(name), action) << name;
  }
  for (std::string_view unknown : {"", "FILE_ACCEPT", "file_accept ", "pause"}) {
    EXPECT_FALSE(control_action_from_wire(unknown)) << unknown;
  }
}

TEST(ControlMessageTest, ActionAndTaskIdMustBeTexts) {
  auto read = read_control_message({{"action", "file_cancel"}, {"task_id", "t1"}, {"x", 1}});
  ASSERT_TRUE(read);
  EXPECT_EQ(read->action, "file_cancel");
  EXPECT_EQ(read->task_id, "t1");
  for (const Json& bad : {Json{{"action", "file_cancel"}}, Json{{"action", "peer_shutdown"}, {"task_id", 7}},
                          Json{{"action", 1}, {"task_id", "t"}}, Json::array({"file_cancel"}), Json()}) {
    EXPECT_FALSE(read_control_message(bad)) << bad;
  }
}

TEST(ControlMessageTest, FileErrorCodesMapToStatuses) {
  struct Case {
    Json payload;
    std::string code;
    std::string status;
  };
  const std::vector<Case> cases = {
      {Json::object(), "FILE_WRITE_FAILED", "failed"},
      {{{"code", 5}}, "FILE_WRITE_FAILED", "failed"},
      {{{"code", "OFFER_CANCELLED"}}, "OFFER_CANCELLED", "cancelled_by_peer"},
      {{{"code", "STALL_TIMEOUT"}}, "STALL_TIMEOUT", "interrupted"},
      {{{"code", "INSUFFICIENT_DISK_SPACE"}}, "INSUFFICIENT_DISK_SPACE", "failed"},
      {{{"code", "offer_cancelled"}}, "offer_cancelled", "failed"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(file_error_code(c.payload), c.code) << c.payload;
    EXPECT_EQ(file_error_status(file_error_code(c.payload)), c.status) << c.payload;
  }
}

TEST(ControlMessageTest, SlotCountsFallBackToFourAndStayUnderTheCap) {
  struct Case {
    Json payload;
    std::uint32_t slots;
  };
  const std::vector<Case> cases = {
      {Json::object(), 4},
      {{{"slots", 6}}, 6},
      {{{"slots", 0}}, 0},
      {{{"slots", -2}}, 4},
      {{{"slots", 2.5}}, 4},
      {{{"slots", "8"}}, 4},
      {{{"slots", (std::uint64_t{1} << 32) + 3}}, 3},  // the low 32 bits
      {{{"slots", 100000}}, 12},                       // the cap
  };
  for (const auto& c : cases) EXPECT_EQ(requested_slot_count(c.payload, 12), c.slots) << c.payload;
}

}  // namespace
}  // namespace varrowick::event_bridge
