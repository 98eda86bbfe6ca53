// The event bridge over one real service: events go in through the
// service's channel, UI events come out of a recording sink, the database is
// the service's real SQLite file.
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <sqlite3.h>

#include "core/async/oneshot.hpp"
#include "core/discovery/netif.hpp"
#include "core/limits.hpp"
#include "service/event_bridge/incoming.hpp"
#include "service/receive/receiver.hpp"
#include "service/receive/refusal.hpp"
#include "service/receive/task.hpp"
#include "service/transfers/transfer.hpp"
#include "tests/service/event_bridge/bridge_fixture.hpp"
#include "tests/service/live_transfers.hpp"
#include "tests/support/log_capture.hpp"

namespace varrowick {
namespace {

using Json = nlohmann::json;
using test::control_event;
using test::message_event;

// Builds a peer that differs between tests by id and address. The name is derived from the id, so
// "dev-peer" becomes "Peer dev-peer". The connect test expects that name, port 42425 and "windows"
// word for word in its "new-session" payload, so changing a constant here breaks that test.
DeviceInfo peer_device(const std::string& id, const std::string& ip = "192.168.50.7") {
  DeviceInfo d;
  d.id = id;
  d.name = "Peer " + id;
  d.platform = Platform::Windows;
  d.ip = ip;
  d.port = 42425;
  d.fingerprint = std::string(64, 'a');
  return d;
}

// Owns one real service and the bridge running over it. A test feeds events in through `send` or
// `handled`, then reads the results back in two places: the UI events in `sink()` and the rows in
// the service's database. Rows written by `insert_row` skip the bridge and so stand for history
// from before the event under test.
class BridgeTest : public test::ServiceFixture {
 protected:
  // The bridge is started last because its constructor subscribes to the service's channel and
  // waits until that subscription is counted. If the service cannot be made, the assertion leaves
  // this method with `bridge_` still empty, which TearDown allows for.
  void SetUp() override {
    service_ = make_service();
    ASSERT_TRUE(service_);
    bridge_.emplace(runtime, service_);
  }
  void TearDown() override {
    // The bridge goes first: its destructor resumes the sink and waits for its task group to
    // close, so nothing is handling events when the session manager and discovery are closed
    // below. Resetting an empty optional does nothing, so a failed SetUp passes through here and
    // returns at the null check.
    bridge_.reset();
    if (!service_) return;
    (void)test::run_coro(runtime, service_->session_manager()->close());
    (void)test::run_coro(runtime, service_->discovery().close());
  }

  // Valid only while the bridge runs, between SetUp and TearDown, since it dereferences the
  // optional.
  test::RecordingSink& sink() { return bridge_->sink(); }
  // The two overloads choose the bridge's input by event type: this one puts an AppEvent on the
  // service's channel, the next one raises a SessionEvent through the session manager. Neither
  // waits, so a test can queue several events back to back and follow them with one `handled` or
  // `sync`.
  void send(AppEvent event) { service_->broadcast_app_event(std::move(event)); }
  void send(SessionEvent event) { bridge_->deliver(std::move(event)); }
  // Sends and waits until the bridge has handled it.
  template <class Event>
  void handled(Event event) {
    // The order matters: `sync` proves handled just what was sent before its markers. Because it
    // marks the session input first and the channel second, it also covers a session event whose
    // handling announces something on the channel.
    send(std::move(event));
    bridge_->sync();
  }

  // The bridge learns session -> peer device from Connected. A peer that
  // connects again under another instance id has restarted, and its
  // "sending" rows turn "interrupted": pass the same id for the same run.
  void connect(const std::string& session_id, const DeviceInfo& peer, Uuid instance = Uuid::new_v4()) {
    // Waits for the bridge, so the session is known when this returns and the next message on it
    // finds its peer. Without an explicit instance, two calls for one device count as two runs of
    // that peer.
    handled(SessionEvent{SessionEvent::Connected{session_id, peer, instance}});
  }

  // Writes straight to the database, so no UI event comes from it and counts taken from the sink
  // stay those of the bridge. Direction defaults to "incoming", so rows for this device's own
  // sends must say "outgoing". A failed insert records a failure and leaves this helper, not the
  // calling test.
  void insert_row(const std::string& id, const std::string& session_id, const std::string& type, const Json& payload,
                  const std::string& status, const std::string& direction = "incoming") {
    MessageRecord row{id, session_id, type, payload.dump(), status, api::now_iso(), direction};
    ASSERT_TRUE(service_->db()->insert_message(row));
  }
  // A failed query and a missing row both come back empty, so a test that needs to tell them apart
  // has to ask the database itself.
  std::optional<MessageRecord> row(const std::string& id) {
    auto rows = service_->db()->get_messages_by_ids({id});
    if (!rows || rows->empty()) return std::nullopt;
    return rows->front();
  }
  // A missing row gives a null JSON value instead of throwing: `contains` is false on it and
  // indexing it by key yields null. A comparison with an expected value then fails with a readable
  // message.
  Json payload_of(const std::string& id) {
    auto r = row(id);
    return r ? Json::parse(r->payload_json) : Json();
  }
  // Counts at most 500 rows and gives 0 for a failed query. The tests compare it before and after
  // an offer to see whether a row was added or an old one used again.
  std::size_t rows_in(const std::string& session_id) {
    auto rows = service_->db()->list_messages(session_id, 500, 0);
    return rows ? rows->size() : 0;
  }

  std::shared_ptr<AppService> service_;
  // Optional because it can be built only once SetUp has a service. It is declared after
  // `service_`, so it would also be destroyed before it.
  std::optional<test::RunningBridge> bridge_;
};

// --- the loop ------------------------------------------------------------------------------------------

TEST_F(BridgeTest, ServiceEventsReachTheSinkUnchanged) {
  TransferProgress progress;
  progress.task_id = "task_p";
  progress.completed_chunks = 2;
  progress.total_chunks = 5;
  progress.bytes_sent = 10;
  progress.total_bytes = 50;
  struct Case {
    AppEvent event;
    std::string name;
    Json payload;
  };
  // Each case pairs an event with the exact name and payload the front end gets. Progress uses
  // camelCase keys, the others snake_case. The two empty optionals of the FileResponse leave no
  // key behind, so its payload holds just the ids, "cancelled" and "code"; a null in their place
  // would fail the comparison.
  const std::vector<Case> cases = {
      {AppEvent{AppEvent::TransferProgress{progress}},
       "transfer-progress",
       {{"taskId", "task_p"}, {"completedChunks", 2}, {"totalChunks", 5}, {"bytesSent", 10}, {"totalBytes", 50}}},
      {AppEvent{AppEvent::FileResponse{"t1", "s1", std::nullopt, true, std::nullopt, "X"}},
       "file-response",
       {{"task_id", "t1"}, {"session_id", "s1"}, {"cancelled", true}, {"code", "X"}}},
      {AppEvent{AppEvent::MessageUpdated{"m1", "s1", "completed", "{}"}},
       "message-updated",
       {{"message_id", "m1"}, {"session_id", "s1"}, {"status", "completed"}, {"payload", "{}"}}},
      {AppEvent{AppEvent::SlotReconnectFailed{"s1", 3}},
       "slot-reconnect-failed",
       {{"session_id", "s1"}, {"slot_index", 3}}},
      {AppEvent{AppEvent::TaskQueued{"t2", 4}}, "task-queued", {{"task_id", "t2"}, {"position", 4}}},
      {AppEvent{AppEvent::TransferStalled{"t3", 31}}, "transfer-stalled", {{"task_id", "t3"}, {"stalled_seconds", 31}}},
      {AppEvent{AppEvent::UnreadChanged{"dev9", 0}}, "unread-changed", {{"device_id", "dev9"}, {"count", 0}}},
      {AppEvent{AppEvent::Discovery{DiscoveryEvent{DiscoveryEvent::DeviceLost{"dev8"}}}},
       "device-lost",
       {{"device_id", "dev8"}}},
  };
  // The cases are queued without waiting in between, so the comparison by index further down also
  // checks that the bridge keeps their order.
  for (const auto& c : cases) send(c.event);
  // A peer restart is only logged.
  send(AppEvent{AppEvent::PeerRestartDetected{"dev1", "s1", Uuid::new_v4(), 2, std::nullopt}});
  bridge_->sync();
  auto events = sink().events();
  // The restart event above was sent too, so equal sizes prove that it put nothing in the sink:
  // nine events in, eight out. It is an assertion because the loop below indexes both lists by the
  // same `i`.
  ASSERT_EQ(events.size(), cases.size());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(events[i].name, cases[i].name);
    EXPECT_EQ(events[i].payload, cases[i].payload) << cases[i].name;
  }
}

TEST_F(BridgeTest, SlotReconnectsComeBackThroughTheServiceStream) {
  // The event enters as a session event, and its UI form arrives by way of the service's own
  // channel. The waits below are bounded, so a lost announcement fails the test instead of hanging
  // it.
  handled(SessionEvent{SessionEvent::SlotReconnecting{"s1", 2, 1}});
  ASSERT_TRUE(sink().wait_for_count("slot-reconnecting"));
  EXPECT_EQ(sink().payloads("slot-reconnecting")[0], (Json{{"session_id", "s1"}, {"slot_index", 2}, {"attempt", 1}}));
  // Sent without a sync, so the wait on the next line is what gives the bridge time to handle it.
  send(SessionEvent{SessionEvent::SlotReconnected{"s1", 2}});
  ASSERT_TRUE(sink().wait_for_count("slot-reconnected"));
}

TEST_F(BridgeTest, ConnectRecordsThePeerAndDisconnectUndoesIt) {
  const DeviceInfo peer = peer_device("dev-peer");
  connect("sess_1", peer);
  auto session = service_->db()->get_session("sess_1");
  // Two things are checked here and in the similar places below: the outer value says the query
  // worked, the inner one that a row was found. Dereferencing without both would be undefined.
  ASSERT_TRUE(session && *session);
  EXPECT_EQ((*session)->peer_device_id, "dev-peer");
  auto device = service_->db()->get_device("dev-peer");
  ASSERT_TRUE(device && *device);
  EXPECT_EQ((*device)->last_ip, "192.168.50.7");
  // Connecting has to reach discovery as well as the database, since the device was not announced
  // there by any other event in this test.
  auto known = test::run_coro(runtime, service_->discovery().get_devices());
  ASSERT_TRUE(known);
  ASSERT_EQ(known->size(), 1U);
  EXPECT_EQ(known->front().id, "dev-peer");
  const auto news = sink().payloads("new-session");
  ASSERT_EQ(news.size(), 1U);
  EXPECT_EQ(news[0], (Json{{"session_id", "sess_1"},
                           {"device_id", "dev-peer"},
                           {"device_name", "Peer dev-peer"},
                           {"device_ip", "192.168.50.7"},
                           {"device_port", 42425},
                           {"device_platform", "windows"}}));

  // An offer waiting for an answer expires with its session; a session the
  // bridge never saw connected is still handled.
  insert_row(test::new_message_id(), "sess_1", "file", {{"task_id", "task_x"}, {"file_name", "a"}}, "received");
  handled(SessionEvent{SessionEvent::Disconnected{"sess_1"}});
  handled(SessionEvent{SessionEvent::Disconnected{"sess_unknown"}});
  // Both disconnects are shown, in the order sent, although the second names a session with no
  // Connected before it. The sync markers are also disconnects, but the sink files them apart, so
  // they do not add to this count.
  const auto gone = sink().payloads("session-disconnected");
  ASSERT_EQ(gone.size(), 2U);
  EXPECT_EQ(gone[0]["session_id"], "sess_1");
  EXPECT_EQ(gone[1]["session_id"], "sess_unknown");
  auto rows = service_->db()->list_messages("sess_1", 10, 0);
  // The row went in as "received", which for a file means an offer not yet answered. After the
  // disconnect the same single row reads "expired": it is changed in place, neither deleted nor
  // doubled.
  ASSERT_TRUE(rows && rows->size() == 1);
  EXPECT_EQ(rows->front().status, "expired");
}

TEST_F(BridgeTest, ConnectFromThisDeviceItselfSkipsDiscoveryOnly) {
  // The id is the service's own, which is what makes the bridge leave this peer out of discovery.
  // The session row and the "new-session" event below must still appear, because the session
  // itself is real.
  DeviceInfo self = peer_device(service_->identity().device_id);
  connect("sess_self", self);
  auto known = test::run_coro(runtime, service_->discovery().get_devices());
  ASSERT_TRUE(known);
  EXPECT_TRUE(known->empty());
  EXPECT_EQ(sink().count("new-session"), 1U);
  auto session = service_->db()->get_session("sess_self");
  EXPECT_TRUE(session && *session);
}

TEST_F(BridgeTest, DiscoveredDeviceOffTheLocalNetworksIsShownButNotDialled) {
  // Created before the event is sent, so the line about the skipped dial falls inside the capture.
  // That line is what the test has to go by, since not dialling leaves no event in the sink.
  test::LogCapture logs;
  // 203.0.113.0/24 is a documentation range: no interface of a test host.
  handled(AppEvent{
      AppEvent::Discovery{DiscoveryEvent{DiscoveryEvent::DeviceDiscovered{peer_device("dev-far", "203.0.113.5")}}}});
  ASSERT_EQ(sink().count("device-discovered"), 1U);
  EXPECT_EQ(sink().payloads("device-discovered")[0]["ip"], "203.0.113.5");
  EXPECT_TRUE(logs.contains("auto-connect skipped for"));
}

// --- incoming messages ---------------------------------------------------------------------------------

TEST_F(BridgeTest, IncomingMessagesAreStoredCountedAndShownInOrder) {
  connect("sess_1", peer_device("dev-1"));
  const std::string text(150, 'x');
  const std::string text_id = test::new_message_id();
  const std::string ack_id = test::new_message_id();
  // Sent without waiting, so the second message may already be queued while the first is handled.
  // That is the case in which the first may leave the unread count to the second.
  send(message_event("sess_1", MessageType::Text, {{"text", text}}, text_id));
  handled(message_event("sess_1", MessageType::Ack, {{"text", "ok"}}, ack_id));

  for (const auto& id : {text_id, ack_id}) {
    auto stored = row(id);
    ASSERT_TRUE(stored) << id;
    EXPECT_EQ(stored->status, "received");
    EXPECT_EQ(stored->direction, "incoming");
  }
  EXPECT_EQ(row(ack_id)->msg_type, "ack");
  // Each message shown once, in order; the count as it stands once both are
  // stored (a message with another queued behind it leaves the count to it).
  ASSERT_EQ(sink().count("incoming-message"), 2U);
  EXPECT_EQ(sink().payloads("incoming-message")[1]["message_id"], ack_id);
  const auto unread = sink().payloads("unread-changed");
  ASSERT_FALSE(unread.empty());
  // Two outcomes are right: counts 1 and then 2, or a single 2 when the first message found the
  // second queued behind it. Only the last value is fixed, so the test checks the number of events
  // loosely and the final count exactly.
  EXPECT_LE(unread.size(), 2U);
  EXPECT_EQ(unread.back(), (Json{{"device_id", "dev-1"}, {"count", 2}}));
  const auto shown = sink().payloads("incoming-message")[0];
  EXPECT_EQ(shown["message_id"], text_id);
  EXPECT_EQ(shown["device_id"], "dev-1");
  EXPECT_EQ(shown["msg_type"], "text");
  // "payload" travels as JSON text inside the event's JSON, so it needs a second parse. The 150
  // characters must come through whole.
  EXPECT_EQ(Json::parse(shown["payload"].get<std::string>())["text"], text);
  auto session = service_->db()->get_session("sess_1");
  ASSERT_TRUE(session && *session);
  EXPECT_EQ((*session)->last_message_preview, "[message]");  // only texts preview their words
}

TEST_F(BridgeTest, MalformedOrRepeatedMessageIdsShowNothing) {
  connect("sess_1", peer_device("dev-1"));
  const std::string id = test::new_message_id();
  // One way each to be malformed: the right prefix with no UUID after it, a UUID under the wrong
  // prefix, and the right prefix and length (4 + 36 characters) with letters that are not
  // hexadecimal.
  const std::vector<std::string> bad_ids = {"msg_1", "note_" + Uuid::new_v4().to_string(),
                                            "msg_" + std::string(36, 'z')};
  for (const std::string& bad : bad_ids) {
    send(message_event("sess_1", MessageType::Text, {{"text", "a"}}, bad));
  }
  // The same valid id is used twice with different text. The first message wins: one event, one
  // count, one row, and the stored text stays "first". Together with the three bad ids, five
  // messages go in and one comes out.
  send(message_event("sess_1", MessageType::Text, {{"text", "first"}}, id));
  handled(message_event("sess_1", MessageType::Text, {{"text", "again"}}, id));
  EXPECT_EQ(sink().count("incoming-message"), 1U);
  EXPECT_EQ(sink().count("unread-changed"), 1U);
  EXPECT_EQ(rows_in("sess_1"), 1U);
  EXPECT_EQ(payload_of(id)["text"], "first");
}

TEST_F(BridgeTest, MessageOnAnUnknownSessionResolvesThePeerFromTheDatabase) {
  // Puts the session and its peer in the database with no Connected event, so the bridge has not
  // learned the pair from a connection and has to look it up.
  ASSERT_TRUE(service_->db()->upsert_session(SessionRecord{"sess_db", "dev-db", std::nullopt, std::nullopt, false}));
  send(message_event("sess_db", MessageType::Text, {{"text", "hi"}}));
  handled(message_event("sess_none", MessageType::Text, {{"text", "hey"}}));
  const auto shown = sink().payloads("incoming-message");
  ASSERT_EQ(shown.size(), 2U);
  EXPECT_EQ(shown[0]["device_id"], "dev-db");
  // With no peer to be found, the message is still shown, with an empty device id. It has no
  // device to count for, so two messages give a single "unread-changed" below.
  EXPECT_EQ(shown[1]["device_id"], "");
  ASSERT_EQ(sink().count("unread-changed"), 1U);
  // Storing the message made a session row for the unknown conversation, with an empty peer id and
  // the text as its preview. No earlier step of this test creates that row.
  auto created = service_->db()->get_session("sess_none");
  ASSERT_TRUE(created && *created);
  EXPECT_EQ((*created)->peer_device_id, "");
  EXPECT_EQ((*created)->last_message_preview, "hey");
}

TEST_F(BridgeTest, OfferPayloadLosesEveryKeyOnlyTheReceiverWrites) {
  connect("sess_1", peer_device("dev-1"));
  Json offer = {{"task_id", test::new_task_id()}, {"file_name", "a.txt"}, {"file_size", 3}};
  // These keys carry this device's own state about an offer, such as where a file was saved or
  // whether it was accepted. If a peer's values were stored, later code would read them as its
  // own, for example taking "receiver_accepted" as consent.
  for (const char* key : {"saved_path", "saved_name", "source_path", "thumbnail_path", "pending_thumbnail_path",
                          "error_reason", "finished_at_ms", "folder_stats", "manifest_ready", "receiver_accepted"}) {
    offer[key] = "/etc/passwd";
  }
  const std::string id = test::new_message_id();
  handled(message_event("sess_1", MessageType::File, offer, id));
  // Compares the whole object, so a single surviving key fails the test, and so does losing one of
  // the three keys that belong to the sender.
  EXPECT_EQ(payload_of(id), (Json{{"task_id", offer["task_id"]}, {"file_name", "a.txt"}, {"file_size", 3}}));
  auto session = service_->db()->get_session("sess_1");
  EXPECT_EQ((*session)->last_message_preview, "[a.txt]");
}

// Nothing reads an incoming offer's "thumbnail" from its row (the card's
// picture comes from the cache's name or the saved file): one that cannot
// be cached is dropped, not stored.
TEST_F(BridgeTest, OfferThumbnailIsCachedOrDroppedWhenItCannotBe) {
  connect("sess_1", peer_device("dev-1"));
  // Has the form of a JPEG data URL, which the cache accepts. The second offer below sends plain
  // text in the same field, which cannot be cached.
  const std::string good = "data:image/jpeg;base64,/9j/4AAQSkZJRgABAQ==";
  const std::string cached_id = test::new_message_id();
  const std::string kept_id = test::new_message_id();
  send(message_event("sess_1", MessageType::File,
                     {{"task_id", test::new_task_id()}, {"file_size", 1}, {"thumbnail", good}}, cached_id));
  handled(message_event("sess_1", MessageType::File,
                        {{"task_id", test::new_task_id()}, {"file_size", 1}, {"thumbnail", "no data url"}}, kept_id));
  const Json cached = payload_of(cached_id);
  EXPECT_FALSE(cached.contains("thumbnail"));
  ASSERT_TRUE(cached.contains("pending_thumbnail_path"));
  // The row holds a name and not a path, so the library has to turn it into a path in its cache.
  // Checking that the file exists shows that the name was recorded for a picture really written.
  auto path = service_->library().thumbnail_cache_path(cached["pending_thumbnail_path"].get<std::string>());
  ASSERT_TRUE(path);
  EXPECT_TRUE(std::filesystem::exists(*path));
  EXPECT_FALSE(payload_of(kept_id).contains("thumbnail"));
  EXPECT_FALSE(payload_of(kept_id).contains("pending_thumbnail_path"));
}

// What is stored and shown of an offer is what this device reads of it:
// the kept keys and the thumbnail's cache name. Extra fields of any size, a
// folder's file list sent inside its offer and a thumbnail are not kept.
TEST_F(BridgeTest, OfferIsStoredAndShownAsWhatIsReadOfIt) {
  connect("sess_1", peer_device("dev-1"));
  const std::string task = test::new_task_id();
  // Six of these keys are kept as they are. "empty_dir_count" is not among them, the thumbnail is
  // exchanged for its cache name, and the list and the extras added below are dropped, so nine
  // sent keys besides the kept ones' values leave just "pending_thumbnail_path" to join the six.
  Json offer = {{"task_id", task},       {"file_name", "pics"},
                {"folder_name", "pics"}, {"file_size", 4},
                {"file_count", 1},       {"is_folder", true},
                {"empty_dir_count", 0},  {"thumbnail", "data:image/jpeg;base64,/9j/4AAQSkZJRgABAQ=="}};
  offer["files"] = Json::array({{{"task_id", task + "_c1"}, {"path", "a.txt"}, {"size", 4}}});
  // One extra is a megabyte of plain text and the other a megabyte nested in an array, so neither
  // a flat nor a deep field gets through by its shape.
  offer["extra_1"] = std::string(1U << 20, 'x');
  offer["extra_2"] = Json::array({std::string(1U << 20, 'y'), {{"deep", std::string(1000, 'z')}}});
  const std::string id = test::new_message_id();
  handled(message_event("sess_1", MessageType::File, offer, id));

  const Json stored = payload_of(id);
  ASSERT_TRUE(stored.contains("pending_thumbnail_path"));
  // The cache name is made by the service and cannot be predicted, so it is copied from the stored
  // row. The other values are written out, and the shown payload further down has to equal the
  // same object.
  Json expected = {{"task_id", task},
                   {"file_name", "pics"},
                   {"folder_name", "pics"},
                   {"file_size", 4},
                   {"file_count", 1},
                   {"is_folder", true},
                   {"pending_thumbnail_path", stored["pending_thumbnail_path"]}};
  EXPECT_EQ(stored, expected);
  EXPECT_LE(row(id)->payload_json.size(), OFFER_STORED_MAX_BYTES);
  const auto shown = sink().payloads("incoming-message");
  ASSERT_EQ(shown.size(), 1U);
  EXPECT_EQ(Json::parse(shown[0]["payload"].get<std::string>()), expected);
  // The file list comes as its own message ("folder_manifest"), never with
  // the offer: the folder's manifest row is there, empty, until it comes.
  auto manifest = service_->db()->get_folder_manifest(task);
  ASSERT_TRUE(manifest && *manifest);
  EXPECT_EQ(**manifest, (Json{{"files", Json::array()}, {"empty_dirs", Json::array()}}));
}

// Names at their bound are kept whole; past it (or past the bound of what
// an offer may keep) the offer is refused as it arrives, as refused names
// are, and its card, the event and every line about it quote the name cut.
TEST_F(BridgeTest, OfferNamesPastTheirBoundAreRefusedAndShownCut) {
  connect("sess_1", peer_device("dev-1"));
  test::LogCapture logs;
  // 31 components of 127 bytes with their slashes make 31 * 128 = 3968 bytes, and the last 128
  // bring it to 4096. The assertion ties that sum to the limit, so a changed limit is noticed here
  // and not as a puzzling refusal later.
  std::string at_bound;
  for (int i = 0; i < 31; ++i) at_bound += std::string(127, 'a') + "/";
  at_bound += std::string(128, 'b');
  ASSERT_EQ(at_bound.size(), MAX_NAME_PATH_BYTES);
  std::string quotes;  // within the name rules, but twice as long escaped
  // 16 rounds of 255 quotation marks and a slash are 4096 bytes, 4095 once the last slash is gone,
  // so the path length is allowed. In JSON each mark takes two bytes, which adds 16 * 255 = 4080
  // and makes 8175. This reaches the bound on what is kept without touching the one on names.
  for (int i = 0; i < 16; ++i) quotes += std::string(255, '"') + "/";
  quotes.pop_back();
  struct Case {
    const char* what;
    Json offer;
    bool refused;
    std::string_view reason;
  };
  // The folder case has a short "folder_name" and a long "file_name", which shows that the shown
  // name is checked for folders as well. The last case expects another reason because it passes
  // the length rule and is stopped by the size of what would be stored.
  const Case cases[] = {
      {"name at its bound", {{"file_name", at_bound}}, false, ""},
      {"name one byte past it", {{"file_name", at_bound + "c"}}, true, "longer than 4096 bytes"},
      {"one name of 8 MiB", {{"file_name", std::string(8U << 20, 'n')}}, true, "longer than 4096 bytes"},
      {"a folder's shown name",
       {{"file_name", std::string(5000, 'f')}, {"folder_name", "d"}, {"is_folder", true}},
       true,
       "longer than 4096 bytes"},
      {"names too long to keep", {{"file_name", quotes}}, true, "its names are too long"},
  };
  for (const Case& c : cases) {
    // Works on a copy and gives it an id of its own, so no case is taken for a repeated offer of
    // the one before.
    Json offer = c.offer;
    offer["task_id"] = test::new_task_id();
    offer["file_size"] = 10;
    const std::string id = test::new_message_id();
    handled(message_event("sess_1", MessageType::File, offer, id));
    auto stored = row(id);
    ASSERT_TRUE(stored) << c.what;
    EXPECT_LE(stored->payload_json.size(), OFFER_STORED_MAX_BYTES) << c.what;
    const Json payload = Json::parse(stored->payload_json);
    if (!c.refused) {
      EXPECT_EQ(stored->status, "received") << c.what;
      // Comparing with `at_bound` is enough here, as the first case is the single one that is not
      // refused.
      EXPECT_EQ(payload["file_name"], at_bound);
      continue;
    }
    EXPECT_EQ(stored->status, "failed") << c.what;
    EXPECT_EQ(payload["error_reason"]["code"], "FILE_NAME_REFUSED") << c.what;
    const std::string reason = payload["error_reason"]["message"].get<std::string>();
    EXPECT_NE(reason.find(c.reason), std::string::npos) << reason;
    // The reason quotes the name, so this bound would break if the quote were not cut: the third
    // case sends 8 MiB. The three extra bytes allowed for the card's name below are the "..." that
    // marks the cut.
    EXPECT_LT(reason.size(), 2 * MAX_QUOTED_NAME_BYTES) << c.what;
    EXPECT_LE(payload["file_name"].get<std::string>().size(), MAX_QUOTED_NAME_BYTES + 3) << c.what;
    EXPECT_TRUE(payload["file_name"].get<std::string>().ends_with("...")) << c.what;
  }
  // Looks at everything the sink and the log gathered over all the cases, so an uncut name in an
  // event or line that no case checks by itself still shows up.
  for (const auto& event : sink().events()) EXPECT_LT(event.payload.dump().size(), 16U * 1024) << event.name;
  for (const auto& line : logs.lines()) EXPECT_LT(line.text.size(), 4U * 1024) << line.text.substr(0, 200);
}

// A name of `raw` bytes in components of at most 250, whose quotation marks
// make its JSON text `escaped` bytes long (raw <= escaped <= 2 raw - 16).
std::string name_escaping_to(std::size_t raw, std::size_t escaped) {
  // A quotation mark is one byte in the name and two in JSON, so the number of marks is the number
  // of bytes to add: raw 300 and escaped 400 need 100 marks. With `escaped` below `raw` this
  // unsigned difference would wrap, hence the range given above.
  std::size_t quotes = escaped - raw;
  std::string name;
  for (std::size_t i = 0; i < raw; ++i) {
    // Bytes 250, 501, 752 and so on become slashes, which keeps components at 250 bytes or less.
    // For 4096 bytes that is 16 slashes, the last at 4015, so the name does not end in one, and at
    // most 4080 bytes are left for marks.
    if (i % 251 == 250) {
      name += '/';
    } else if (quotes > 0) {
      name += '"';
      --quotes;
    } else {
      name += 'a';
    }
  }
  return name;
}

// What an offer keeps may take OFFER_STORED_MAX_BYTES and no more: at the
// bound it is an offer like any other, one byte past it is refused.
TEST_F(BridgeTest, AnOfferKeptAtItsBoundIsStoredAndOnePastItRefused) {
  connect("sess_1", peer_device("dev-1"));
  // Runs the same offer at two sizes one byte apart, so a bound compared with the wrong operator
  // fails in one of the two rounds.
  for (const std::size_t kept : {OFFER_STORED_MAX_BYTES, OFFER_STORED_MAX_BYTES + 1}) {
    const std::string task = test::new_task_id();
    // Measures the JSON with an empty name, its two enclosing quotes included. What is left up to
    // `kept` is then exactly the escaped length the name must have. The JSON type sorts its keys,
    // so the order written here does not alter the length.
    const std::size_t without_name = Json{{"file_name", ""}, {"file_size", 10}, {"task_id", task}}.dump().size();
    const std::string name = name_escaping_to(MAX_NAME_PATH_BYTES, kept - without_name);
    Json offer = {{"file_name", name}, {"file_size", 10}, {"task_id", task}};
    ASSERT_EQ(offer.dump().size(), kept);
    // Added after the size was checked, since it is dropped before storing and must not count
    // against the bound. If it did count, the first round would be refused as well.
    offer["extra"] = std::string(100'000, 'x');
    const std::string id = test::new_message_id();
    handled(message_event("sess_1", MessageType::File, offer, id));
    auto stored = row(id);
    ASSERT_TRUE(stored) << kept;
    if (kept == OFFER_STORED_MAX_BYTES) {
      EXPECT_EQ(stored->status, "received");
      // Equality, not just a limit: the stored text is the measured one byte for byte, with
      // nothing added on the way.
      EXPECT_EQ(stored->payload_json.size(), kept);
      EXPECT_EQ(Json::parse(stored->payload_json)["file_name"], name);
    } else {
      EXPECT_EQ(stored->status, "failed");
      EXPECT_EQ(Json::parse(stored->payload_json)["error_reason"]["code"], "FILE_NAME_REFUSED");
      EXPECT_LE(stored->payload_json.size(), OFFER_STORED_MAX_BYTES);
    }
  }
}

// A task id longer than any offer row may carry drops its offer, as a
// malformed message id does: nothing stored, nothing shown. So does a
// folder manifest under such an id, which no offer could ever take.
TEST_F(BridgeTest, TaskIdsPastTheirBoundDropTheOfferAndItsManifest) {
  connect("sess_1", peer_device("dev-1"));
  test::LogCapture logs;
  // "task_" is 5 bytes, so the padding brings the id exactly to the limit of 64. The second offer
  // adds one letter for 65, the number quoted in the log line below.
  const std::string longest = "task_" + std::string(MAX_TASK_ID_BYTES - 5, 'a');
  const std::string kept_id = test::new_message_id();
  const std::string dropped_id = test::new_message_id();
  send(message_event("sess_1", MessageType::File, {{"task_id", longest}, {"file_name", "a"}, {"file_size", 1}},
                     kept_id));
  handled(message_event("sess_1", MessageType::File, {{"task_id", longest + "a"}, {"file_name", "a"}, {"file_size", 1}},
                        dropped_id));
  // The first offer shows that the limit itself is allowed. Without it, a bridge that dropped both
  // would satisfy the check for the dropped one.
  EXPECT_TRUE(row(kept_id));
  EXPECT_FALSE(row(dropped_id));
  EXPECT_EQ(sink().count("incoming-message"), 1U);
  EXPECT_TRUE(logs.contains("dropped: its task id is 65 bytes, more than 64", spdlog::level::warn));

  const std::string huge_task(1U << 20, 't');
  handled(control_event("sess_1", {{"action", "folder_manifest"},
                                   {"task_id", huge_task},
                                   {"files", Json::array()},
                                   {"empty_dirs", Json::array()}}));
  // A manifest can end up in two places, the database or the wait for its offer, and both are
  // looked at. The star unwraps the query's result; the value inside has to be empty.
  EXPECT_FALSE(*service_->db()->get_folder_manifest(huge_task));
  EXPECT_FALSE(event_bridge::take_pending_manifest(huge_task, "sess_1"));
  // The id is a megabyte long, so a single log line quoting it whole would break this.
  for (const auto& line : logs.lines()) EXPECT_LT(line.text.size(), 4U * 1024) << line.text.substr(0, 200);
}

// The history as a peer's offers can grow it: its size, everything written
// back from the log into the file, and its rows that hold messages and
// folder manifests.
struct History {
  // Size of the database file, plus its write-ahead log if that still has content. It is compared
  // as a difference between two readings, as the file has a size before any offer.
  std::uintmax_t bytes = 0;
  // Sum over three tables, among them the one with an entry per file of a folder. Entries written
  // there too early would show up in this number.
  std::uint64_t rows = 0;
};
History history_of(const std::filesystem::path& db) {
  History out;
  sqlite3* raw = nullptr;
  // A second connection to the file the service has open. It sees what is committed, so callers
  // sync with the bridge before they measure.
  EXPECT_EQ(sqlite3_open(db.c_str(), &raw), SQLITE_OK);
  // A lambda without captures can be passed as SQLite's C callback. The target therefore comes
  // through the first argument, and adding to it instead of setting it is what sums the three
  // tables.
  const auto count = [](void* rows, int, char** values, char**) {
    *static_cast<std::uint64_t*>(rows) += std::stoull(values[0]);
    // Anything other than zero would make sqlite3_exec stop and report an abort.
    return 0;
  };
  for (const char* table : {"messages", "folder_manifests", "folder_child_index"}) {
    const std::string query = fmt::format("SELECT count(*) FROM {};", table);
    EXPECT_EQ(sqlite3_exec(raw, query.c_str(), count, &out.rows, nullptr), SQLITE_OK) << table;
  }
  // In write-ahead mode new pages go to the log first, so the main file's size alone would miss
  // recent growth. This moves them into the file and cuts the log to nothing, which makes two
  // readings comparable.
  EXPECT_EQ(sqlite3_exec(raw, "PRAGMA wal_checkpoint(TRUNCATE);", nullptr, nullptr, nullptr), SQLITE_OK);
  sqlite3_close(raw);
  std::error_code ec;
  // The error code form does not throw when there is no log file; the size then counts as 0 in the
  // next line.
  const std::uintmax_t wal = std::filesystem::file_size(db.string() + "-wal", ec);
  out.bytes = std::filesystem::file_size(db) + (ec ? 0 : wal);
  return out;
}

// An unanswered offer adds one row of bounded size to the history, however
// much its peer sent: with extra fields and a thumbnail, and with its names
// and task id at their bounds.
TEST_F(BridgeTest, UnansweredOffersAddABoundedRowEach) {
  constexpr std::size_t kOffers = 100;
  connect("sess_1", peer_device("dev-1"));
  const std::filesystem::path db = dir / "data" / "varrowick.db";
  std::string long_name;
  // 31 * 128 + 128 = 4096 bytes, the longest name that is accepted. One of the cases below adds a
  // letter to have it refused.
  for (int i = 0; i < 31; ++i) long_name += std::string(127, 'a') + "/";
  long_name += std::string(128, 'b');
  Json files = Json::array();
  for (int i = 0; i < 1000; ++i) files.push_back({{"task_id", fmt::format("c{}", i)}, {"path", "f"}, {"size", 1}});
  struct Case {
    const char* what;
    std::string file_name;
    std::size_t task_id_bytes;
    bool folder;
    // Has a default so that the cases that send no manifest afterwards can leave it out.
    bool manifest_after = false;
  };
  // The first case uses ids of 41 bytes, the length `new_task_id` gives: 5 for "task_" and 36 for
  // the UUID. The others use the longest id allowed, because the id is part of what a row stores
  // and so of its size.
  const Case cases[] = {{"extra fields", "photo.jpg", 41, false},
                        {"names at their bounds", long_name, MAX_TASK_ID_BYTES, false},
                        {"names past them, refused", long_name + "x", MAX_TASK_ID_BYTES, false},
                        {"folders with their lists inside", "pics", MAX_TASK_ID_BYTES, true},
                        {"folders with their manifests after them", "pics", MAX_TASK_ID_BYTES, true, true}};
  // Runs on over the cases. Starting again would repeat task ids wherever two cases share an id
  // length, and those offers would reuse old rows instead of adding new ones.
  std::size_t serial = 0;
  for (const Case& c : cases) {
    const History before = history_of(db);
    for (std::size_t i = 0; i < kOffers; ++i) {
      std::string task = fmt::format("task_{:06}_", ++serial);
      // The numbered part, such as "task_000001_", has 12 bytes, so a 41 byte id gets 29 more. The
      // wanted length must not be below 12, since the subtraction is unsigned.
      task += std::string(c.task_id_bytes - task.size(), 'x');
      Json offer = {{"task_id", task}, {"file_name", c.file_name}, {"file_size", 1000}};
      // The two extras come to 128 KiB an offer, or about 12.5 MiB for a hundred. If they were
      // stored, the growth measured below would give it away.
      offer["extra_1"] = std::string(64U << 10, 'x');
      offer["extra_2"] = std::string(64U << 10, 'y');
      offer["thumbnail"] = "data:image/jpeg;base64,/9j/4AAQSkZJRgABAQ==";
      if (c.folder) {
        offer["is_folder"] = true;
        offer["folder_name"] = c.file_name;
        offer["files"] = files;
      }
      send(message_event("sess_1", MessageType::File, offer, test::new_message_id()));
      // Sent right behind the offer and without waiting, in the order in which a folder's offer
      // and its list arrive. The thousand children have distinct ids and paths, so none of them
      // could collapse into another.
      if (c.manifest_after) {
        Json children = Json::array();
        for (int k = 0; k < 1000; ++k) {
          children.push_back(
              {{"task_id", fmt::format("{}_{}", task, k)}, {"path", fmt::format("f{}", k)}, {"size", 1}});
        }
        send(control_event("sess_1", {{"action", "folder_manifest"},
                                      {"task_id", task},
                                      {"message_id", "m"},
                                      {"files", std::move(children)},
                                      {"empty_dirs", Json::array()}}));
      }
    }
    // One wait for the whole batch. Measuring before it would count offers that are still queued
    // as rows that were not written.
    bridge_->sync();
    const History after = history_of(db);
    // A plain file gives one row an offer and a folder UNANSWERED_OFFER_ROWS. The child index is
    // in the sum, so indexing a thousand files for an unanswered folder would exceed this by far.
    // The count is exact: a lost offer fails as well as an extra row.
    EXPECT_EQ(after.rows - before.rows, kOffers * (c.folder ? UNANSWERED_OFFER_ROWS : 1)) << c.what;
    const std::uintmax_t grown = after.bytes - before.bytes;
    EXPECT_LE(grown, kOffers * UNANSWERED_OFFER_DB_BYTES) << c.what << ": " << grown << " bytes";
  }
}

// The manifests of unanswered folders wait beside the history: readable
// as the offer's, in the history with their child index once the folder is
// accepted, and a conversation holding its fill of them has its next
// folder refused on both cards rather than left to fail at an acceptance.
TEST_F(BridgeTest, UnansweredFoldersHoldTheirManifestsWithinTheirBound) {
  connect("sess_1", peer_device("dev-1"));
  // Sends a folder offer and then its manifest with one file in it, and returns the offer's
  // message id. It does not wait, so results can be read only after a `sync`. The child's id is
  // the task's with "_c" added, which the lookup by child below relies on.
  const auto offer_folder = [&](const std::string& task, const std::string& session = "sess_1") {
    const std::string id = test::new_message_id();
    send(message_event(
        session, MessageType::File,
        {{"task_id", task}, {"is_folder", true}, {"file_name", "pics"}, {"file_count", 1}, {"file_size", 4}}, id));
    send(control_event(session, {{"action", "folder_manifest"},
                                 {"task_id", task},
                                 {"message_id", "m"},
                                 {"files", {{{"task_id", task + "_c"}, {"path", "a.txt"}, {"size", 4}}}},
                                 {"empty_dirs", Json::array()}}));
    return id;
  };
  std::vector<std::string> tasks, ids;
  // Fills the conversation exactly to its limit. The folder sent after the loop is the first one
  // over it.
  for (std::size_t i = 0; i < HELD_MANIFESTS_PER_SESSION; ++i) {
    tasks.push_back(fmt::format("task_held_{}", i));
    ids.push_back(offer_folder(tasks.back()));
  }
  const std::string over = offer_folder("task_held_over");
  bridge_->sync();

  const Database& db = *service_->db();
  EXPECT_EQ(db.held_manifest_totals_of("sess_1").count, HELD_MANIFESTS_PER_SESSION);
  EXPECT_EQ(payload_of(ids.back())["manifest_ready"], true);
  auto manifest = db.get_folder_manifest(tasks.back());
  // The manifest can be read through the usual query although the folder has not been accepted, so
  // readers need not know where it is held.
  ASSERT_TRUE(manifest && *manifest);
  EXPECT_EQ((**manifest)["files"].size(), 1U);
  // The counterpart of the check above: the child does not lead to its folder yet, because the
  // index is written at acceptance.
  EXPECT_EQ(*db.find_folder_parent(tasks.back() + "_c"), std::nullopt);

  // The folder over the limit keeps a row, marked failed with its own code, so the user can see
  // why. The count after it is unchanged, so none of the held manifests was pushed out to make
  // room.
  EXPECT_EQ(row(over)->status, "failed");
  EXPECT_EQ(payload_of(over)["error_reason"]["code"], "UNANSWERED_FOLDERS_FULL");
  EXPECT_EQ(db.held_manifest_totals_of("sess_1").count, HELD_MANIFESTS_PER_SESSION);

  // Another device beside the full conversation still has its folder held.
  connect("sess_2", peer_device("dev-2"));
  // The limit belongs to a conversation, so the full one must not take room from this peer. A
  // shared count would refuse this folder.
  const std::string honest = offer_folder("task_honest", "sess_2");
  bridge_->sync();
  EXPECT_EQ(row(honest)->status, "received");
  EXPECT_EQ(payload_of(honest)["manifest_ready"], true);
  EXPECT_EQ(db.held_manifest_totals_of("sess_2").count, 1U);

  // A refusal lets its manifest go, and the next folder fits again.
  (void)test::run_coro(runtime, service_->receiver().refuse_offer("sess_1", tasks.front(),
                                                                  api::held_manifests_full_refusal(false), false));
  // The refusal freed one place, so this folder is accepted for holding and the count is back at
  // the limit. Without the release it would fail as the one over the limit did.
  const std::string next = offer_folder("task_held_next");
  bridge_->sync();
  EXPECT_EQ(row(next)->status, "received");
  EXPECT_EQ(payload_of(next)["manifest_ready"], true);
  EXPECT_EQ(db.held_manifest_totals_of("sess_1").count, HELD_MANIFESTS_PER_SESSION);
}

// One earlier state of a task and what a second offer of it should do. Reusing the row and
// accepting without asking are separate answers: a row can be used again while the user is still
// asked.
struct ReOfferCase {
  std::string old_status;
  bool accepted_before;
  bool expect_reuse;
  bool expect_auto_accept;
};

TEST_F(BridgeTest, ReOfferReusesOnlyUnfinishedRowsAndResumesOnlyAcceptedOnes) {
  connect("sess_1", peer_device("dev-1"));
  // Automatic acceptance needs an earlier acceptance and a state that was not ended by choice:
  // "cancelled" reuses the row but asks again. "completed" and the two deliberate pauses get a new
  // row even though they had been accepted, so the finished or paused one stays as it is.
  const std::vector<ReOfferCase> cases = {
      {"interrupted", true, true, true},
      {"failed", true, true, true},
      {"interrupted", false, true, false},
      {"received", false, true, false},
      {"cancelled", true, true, false},
      {"rejected", false, true, false},
      {"completed", true, false, false},
      {"sending", true, true, true},
      // A transfer under way when the sender offered it again (the sender
      // gave that attempt up) keeps its card; a pause of either side stands.
      {"transferring", true, true, true},
      {"paused_network_unstable", true, true, true},
      {"paused_local", true, false, false},
      {"paused_peer", true, false, false},
  };
  test::LogCapture logs;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.old_status + (c.accepted_before ? " accepted" : ""));
    const std::string task = test::new_task_id();
    const std::string old_id = test::new_message_id();
    // "saved_path" serves as a mark. A reused row takes the new offer's payload and loses it,
    // while a row left alone still has it.
    Json old_payload = {{"task_id", task}, {"file_name", "f.bin"}, {"saved_path", "/kept/f.bin"}};
    if (c.accepted_before) old_payload["receiver_accepted"] = true;
    insert_row(old_id, "sess_1", "file", old_payload, c.old_status);
    // Taken after the old row went in, so reuse leaves the number as it is and a new card makes it
    // one more.
    const std::size_t before = rows_in("sess_1");
    const std::string new_id = test::new_message_id();
    handled(message_event("sess_1", MessageType::File,
                          {{"task_id", task}, {"file_name", "f.bin"}, {"file_size", 1}, {"auto_accept", true}},
                          new_id));
    // The sink gathers events over all the cases, so the last one belongs to this round; `handled`
    // has made sure that it is there.
    const auto shown = sink().payloads("incoming-message").back();
    if (c.expect_reuse) {
      EXPECT_EQ(shown["message_id"], old_id);
      EXPECT_EQ(rows_in("sess_1"), before);
      EXPECT_EQ(row(old_id)->status, "received");
      EXPECT_FALSE(payload_of(old_id).contains("saved_path"));
    } else {
      EXPECT_EQ(shown["message_id"], new_id);
      EXPECT_EQ(rows_in("sess_1"), before + 1);
      EXPECT_EQ(row(old_id)->status, c.old_status);
      EXPECT_EQ(payload_of(old_id)["saved_path"], "/kept/f.bin");
    }
    // The request stays in the stored and shown payload only where it is honoured.
    const std::string stored_id = c.expect_reuse ? old_id : new_id;
    // Both the stored and the shown payload are checked, because they have to agree: a request
    // shown but not stored would promise something the row does not say.
    EXPECT_EQ(payload_of(stored_id).contains("auto_accept"), c.expect_auto_accept);
    EXPECT_EQ(Json::parse(shown["payload"].get<std::string>()).contains("auto_accept"), c.expect_auto_accept);
    // The acceptance runs as a task of its own; it fails here (the session
    // is not connected), which its log line says.
    const std::string line = "auto_accept respond_to_file failed for task " + task;
    if (c.expect_auto_accept) {
      EXPECT_TRUE(EVENTUALLY(logs.contains(line)));
    } else {
      EXPECT_FALSE(logs.contains(line));
    }
  }
  // A first offer asking for automatic acceptance is only shown.
  const std::string task = test::new_task_id();
  const std::string first_id = test::new_message_id();
  handled(message_event("sess_1", MessageType::File, {{"task_id", task}, {"file_size", 1}, {"auto_accept", true}},
                        first_id));
  EXPECT_FALSE(logs.contains("respond_to_file failed for task " + task));
  // With no earlier row there is no acceptance to resume, so the request is taken out and the rest
  // is kept. Leaving it in would let a peer have files accepted that the user was not asked about.
  EXPECT_EQ(payload_of(first_id), Json({{"task_id", task}, {"file_size", 1}}));
  EXPECT_EQ(Json::parse(sink().payloads("incoming-message").back()["payload"].get<std::string>()),
            Json({{"task_id", task}, {"file_size", 1}}));
  // Text messages never carry it either.
  const std::string text_id = test::new_message_id();
  handled(message_event("sess_1", MessageType::Text, {{"text", "hi"}, {"auto_accept", true}}, text_id));
  EXPECT_EQ(payload_of(text_id), Json({{"text", "hi"}}));
}

// The sender's retry of a task whose receive is still under way here
// (running, or paused for an unstable link the sender gave up on): that
// receive ends for the new offer, kept for it to resume, and the card stays
// one. A receive paused by the user keeps its pause.
TEST_F(BridgeTest, ReOfferEndsTheReceiveStillUnderWayAndKeepsOneCard) {
  connect("sess_1", peer_device("dev-1"));
  // Makes a receive of one file in memory, with no file behind its paths. The parent is empty for
  // a file of its own and names the folder's task for a child.
  auto recv_file = [](const std::string& task, const std::string& message_id, std::optional<std::string> parent) {
    auto [progress_tx, progress_rx] = async::watch_channel<TransferProgress>({});
    return Transfer::new_recv_file(task, message_id, "sess_1", std::move(parent), "f.bin", "f.bin", nullptr, "/p", "/f",
                                   "/m", std::move(progress_tx), async::CancellationToken());
  };
  struct Case {
    std::string name;
    std::string row_status;
    bool folder;
    // Brings the new transfer into the state under test and says whether that worked. The running
    // cases have nothing to do and return true.
    std::function<bool(Transfer&)> arrange;
    bool ends;
  };
  const std::vector<Case> cases = {
      {"network-unstable pause", "paused_network_unstable", false,
       [](Transfer& t) { return t.state.try_enter_paused_network_unstable(PauseReason::NetworkUnstable); }, true},
      {"running", "transferring", false, [](Transfer&) { return true; }, true},
      {"running folder", "transferring", true, [](Transfer&) { return true; }, true},
      {"local pause", "paused_local", false,
       [](Transfer& t) { return t.state.try_enter_paused_local(PauseReason::ScreenLocked); }, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string task = test::new_task_id();
    const std::string old_id = test::new_message_id();
    Json old_payload = {{"task_id", task}, {"file_name", "f.bin"}, {"receiver_accepted", true}};
    if (c.folder) old_payload["is_folder"] = true;
    insert_row(old_id, "sess_1", "file", old_payload, c.row_status);
    // Stands for the note a paused transfer leaves in the database. Ending the old receive has to
    // remove it, which is checked below; otherwise the reused card would still be listed as
    // paused.
    ASSERT_TRUE(service_->db()->insert_pause_metadata(old_id, 1, "network_unstable"));
    std::shared_ptr<Transfer> ctx;
    std::shared_ptr<Transfer> child;
    // A folder is live as two transfers, the folder and its running child, each with its own
    // cancellation. Both are registered so the test can see that ending the folder reaches the
    // child.
    if (c.folder) {
      ctx = Transfer::new_recv_folder(task, old_id, "sess_1", "d", "/d", 1, {task + "_c1"}, 0,
                                      async::CancellationToken());
      child = recv_file(task + "_c1", old_id, task);
      test::put_live(*service_, child);
    } else {
      ctx = recv_file(task, old_id, std::nullopt);
    }
    // Done before the transfer is registered, so the service does not meet it in a state the case
    // does not mean.
    ASSERT_TRUE(c.arrange(*ctx));
    test::put_live(*service_, ctx);
    const std::size_t before = rows_in("sess_1");

    handled(message_event("sess_1", MessageType::File,
                          {{"task_id", task}, {"file_name", "f.bin"}, {"file_size", 1}, {"auto_accept", true}}));
    bridge_->sync();
    EXPECT_EQ(test::is_live(*service_, task), !c.ends);
    EXPECT_EQ(ctx->cancel.is_cancelled(), c.ends);
    if (c.ends) {
      // The old receive ends as a dropped session and not as a cancel or failure, which leaves it
      // open to being resumed by the new offer. The same row is then back at "received".
      EXPECT_TRUE(ctx->state.load().is_terminal());
      EXPECT_EQ(ctx->state.load().terminal, TerminalReason::SessionDropped);
      EXPECT_EQ(sink().payloads("incoming-message").back()["message_id"], old_id);
      EXPECT_EQ(rows_in("sess_1"), before);
      EXPECT_EQ(row(old_id)->status, "received");
      auto paused = service_->db()->list_all_paused_messages();
      ASSERT_TRUE(paused);
      EXPECT_TRUE(std::none_of(paused->begin(), paused->end(), [&](const auto& p) { return p.message_id == old_id; }));
    } else {
      // The user's own pause outlasts the offer: the transfer is still live, still paused, and its
      // row keeps its status.
      EXPECT_TRUE(ctx->state.load().is_paused());
      EXPECT_EQ(row(old_id)->status, c.row_status);
    }
    if (child) {
      EXPECT_FALSE(test::is_live(*service_, child->task_id));
      EXPECT_TRUE(child->cancel.is_cancelled());
    }
    // The paused case is still registered at this point, so it is taken out here and does not
    // outlive its round.
    if (test::is_live(*service_, task)) test::drop_live(*service_, task);
  }
}

TEST_F(BridgeTest, FolderManifestWaitsForItsOfferThenMarksIt) {
  connect("sess_1", peer_device("dev-1"));
  const std::string task = test::new_task_id();
  const Json manifest = {{"action", "folder_manifest"},
                         {"task_id", task},
                         {"message_id", "m"},
                         {"files", {{{"task_id", task + "_c1"}, {"path", "a/b.txt"}, {"size", 4}}}},
                         {"empty_dirs", {"a/empty"}}};
  // Arrives ahead of its offer, so there is no row to mark: nothing is stored and nothing is
  // shown. The bridge holds it until an offer with this task comes in the same conversation.
  handled(control_event("sess_1", manifest));
  EXPECT_EQ(sink().count("message-updated"), 0U);
  EXPECT_FALSE(*service_->db()->get_folder_manifest(task));

  // The same manifest from another conversation is never stored there.
  handled(control_event("sess_other", manifest));
  EXPECT_FALSE(*service_->db()->get_folder_manifest(task));

  const std::string offer_id = test::new_message_id();
  handled(message_event(
      "sess_1", MessageType::File,
      {{"task_id", task}, {"is_folder", true}, {"file_name", "pics"}, {"file_count", 1}, {"file_size", 4}}, offer_id));
  auto names = sink().names();
  // Searching for the update from the position of the offer onwards checks the order as well: the
  // front end has to know the card before it is told of a change to it.
  auto shown = std::find(names.begin(), names.end(), "incoming-message");
  ASSERT_NE(shown, names.end());
  EXPECT_NE(std::find(shown, names.end(), "message-updated"), names.end());
  const auto updated = sink().payloads("message-updated");
  ASSERT_EQ(updated.size(), 1U);
  EXPECT_EQ(updated[0]["message_id"], offer_id);
  EXPECT_EQ(updated[0]["status"], "received");
  EXPECT_EQ(Json::parse(updated[0]["payload"].get<std::string>())["manifest_ready"], true);
  EXPECT_EQ(payload_of(offer_id)["manifest_ready"], true);
  auto stored = service_->db()->get_folder_manifest(task);
  ASSERT_TRUE(stored && *stored);
  // Only the two lists are kept. The action, the task and the message id served to deliver the
  // manifest and are left out of the stored one.
  EXPECT_EQ(**stored, (Json{{"files", manifest["files"]}, {"empty_dirs", manifest["empty_dirs"]}}));

  // Later manifests for the stored offer apply at once.
  handled(control_event("sess_1", manifest));
  EXPECT_EQ(sink().count("message-updated"), 2U);

  // A plain file offer takes no manifest.
  const std::string plain = test::new_task_id();
  // The row has no "is_folder", which is what makes it a plain file here. The manifest sent for it
  // is otherwise the same as the one accepted above, so nothing else can be the reason it is
  // ignored.
  insert_row(test::new_message_id(), "sess_1", "file", {{"task_id", plain}, {"file_name", "a"}}, "received");
  Json plain_manifest = manifest;
  plain_manifest["task_id"] = plain;
  handled(control_event("sess_1", plain_manifest));
  EXPECT_FALSE(*service_->db()->get_folder_manifest(plain));
  EXPECT_EQ(sink().count("message-updated"), 2U);
}

// --- control messages ----------------------------------------------------------------------------------

TEST_F(BridgeTest, FileErrorCodesSetStatusReasonAndResponse) {
  connect("sess_1", peer_device("dev-1"));
  struct Case {
    std::optional<std::string> code;
    std::string status;
    std::string reason;
    Json response_extra;
  };
  // The code decides all three results. With none given, a write failure is assumed. A cancelled
  // offer becomes a cancel by the peer in the row, while the response keeps the peer's own code. A
  // stall is "interrupted" and not "failed", and a code such as "DISK_FULL" goes through
  // unchanged.
  const std::vector<Case> cases = {
      {std::nullopt, "failed", "FILE_WRITE_FAILED", {{"failed", true}, {"code", "FILE_WRITE_FAILED"}}},
      {"OFFER_CANCELLED", "cancelled_by_peer", "REMOTE_CANCELLED", {{"cancelled", true}, {"code", "OFFER_CANCELLED"}}},
      {"STALL_TIMEOUT", "interrupted", "STALL_TIMEOUT", {{"failed", true}, {"code", "STALL_TIMEOUT"}}},
      {"DISK_FULL", "failed", "DISK_FULL", {{"failed", true}, {"code", "DISK_FULL"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.code.value_or("(none)"));
    const std::string task = test::new_task_id();
    const std::string id = test::new_message_id();
    insert_row(id, "sess_1", "file", {{"task_id", task}, {"file_name", "x"}}, "sending", "outgoing");
    Json error = {{"action", "file_error"}, {"task_id", task}};
    // Left out completely in the first case, as a missing key and an empty code are not the same
    // message.
    if (c.code) error["code"] = *c.code;
    handled(control_event("sess_1", error));
    EXPECT_EQ(row(id)->status, c.status);
    EXPECT_EQ(payload_of(id)["error_reason"], (Json{{"code", c.reason}, {"message", c.reason}}));
    Json response = {{"task_id", task}, {"session_id", "sess_1"}};
    // Adds the case's keys to the two ids that each response carries. The comparison is exact, so
    // a response with both "failed" and "cancelled" would not pass.
    response.update(c.response_extra);
    EXPECT_EQ(sink().payloads("file-response").back(), response);
    const auto updated = sink().payloads("message-updated").back();
    EXPECT_EQ(updated["message_id"], id);
    EXPECT_EQ(updated["status"], c.status);
  }
}

// "SENDER_FAILED" names no cause, and a sender of an older build says it in
// answer to this device's own "file_error" too: a receive this device
// failed already keeps its own cause. Every other row takes the peer's
// word, a receive that ended another way and the device's sends included.
TEST_F(BridgeTest, ASendersFailureLeavesAReceiveThatFailedOnItsOwnCause) {
  connect("sess_1", peer_device("dev-1"));
  struct Case {
    std::string direction;
    std::string status;  // of the row when the "file_error" comes
    std::string cause;   // the row's cause then, if any
    std::string code;    // the peer's
    std::string after;   // the row's cause afterwards
  };
  const std::vector<Case> cases = {
      {"incoming", "failed", "FILE_WRITE_FAILED", "SENDER_FAILED", "FILE_WRITE_FAILED"},
      {"incoming", "failed", "INSUFFICIENT_DISK_SPACE", "SENDER_FAILED", "INSUFFICIENT_DISK_SPACE"},
      {"incoming", "sending", "", "SENDER_FAILED", "SENDER_FAILED"},
      {"incoming", "interrupted", "SESSION_DROPPED", "SENDER_FAILED", "SENDER_FAILED"},
      {"incoming", "failed", "FILE_INCOMPLETE", "SOURCE_FILE_CHANGED", "SOURCE_FILE_CHANGED"},
      {"outgoing", "failed", "FILE_WRITE_FAILED", "SENDER_FAILED", "SENDER_FAILED"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.direction + " " + c.status + " " + c.cause + " <- " + c.code);
    const std::string task = test::new_task_id();
    const std::string id = test::new_message_id();
    Json payload = {{"task_id", task}, {"file_name", "album"}, {"is_folder", true}};
    // An empty cause means that the row has no "error_reason" at all, as for a transfer that is
    // still running.
    if (!c.cause.empty()) payload["error_reason"] = {{"code", c.cause}, {"message", c.cause}};
    insert_row(id, "sess_1", "file", payload, c.status, c.direction);
    // Counts the updates for this row alone, since the sink still holds those of earlier cases.
    // The comparison adds 1 or 0.
    const auto announced = [&] {
      std::size_t n = 0;
      for (const auto& p : sink().payloads("message-updated")) n += p["message_id"] == id;
      return n;
    };
    handled(control_event("sess_1", {{"action", "file_error"}, {"task_id", task}, {"code", c.code}}));
    EXPECT_EQ(row(id)->status, "failed");
    EXPECT_EQ(payload_of(id)["error_reason"], (Json{{"code", c.after}, {"message", c.after}}));
    // Compares two answers: was nothing announced, and is the cause the same as before. In the
    // first case both are true. In the third the cause goes from none to "SENDER_FAILED", so both
    // are false. An update without a change fails, and so does a change without an update.
    EXPECT_EQ(announced() == 0, c.after == c.cause) << "a row is announced when it changes";
    // The response carries the peer's code even where the row keeps its own cause. Only the row is
    // protected, and the front end still hears what the peer said.
    EXPECT_EQ(sink().payloads("file-response").back(),
              (Json{{"task_id", task}, {"session_id", "sess_1"}, {"failed", true}, {"code", c.code}}));
  }
}

TEST_F(BridgeTest, FileCancelMarksRowsEvenWithoutAnObjectPayload) {
  connect("sess_1", peer_device("dev-1"));
  const std::string task = test::new_task_id();
  const std::string id = test::new_message_id();
  insert_row(id, "sess_1", "file", {{"task_id", task}}, "pending_accept", "outgoing");
  // A row whose payload names the task but is not an object keeps its text.
  const std::string odd = test::new_message_id();
  // The payload is a JSON array holding the task id, so a search for the task finds the row
  // although there is no object to put a cause into.
  MessageRecord odd_row{odd, "sess_1", "file", Json::array({task}).dump(), "sending", api::now_iso(), "outgoing"};
  ASSERT_TRUE(service_->db()->insert_message(odd_row));
  handled(control_event("sess_1", {{"action", "file_cancel"}, {"task_id", task}}));
  EXPECT_EQ(row(id)->status, "cancelled_by_peer");
  EXPECT_EQ(payload_of(id)["error_reason"]["code"], "REMOTE_CANCELLED");
  // The status lives in its own column and can change, while the text has to stay exactly as it
  // was. Treating the array as an object would throw or overwrite it.
  EXPECT_EQ(row(odd)->status, "cancelled_by_peer");
  EXPECT_EQ(row(odd)->payload_json, odd_row.payload_json);
  EXPECT_EQ(sink().payloads("file-response").back(),
            (Json{{"task_id", task}, {"session_id", "sess_1"}, {"cancelled", true}}));
}

TEST_F(BridgeTest, FileCancelLeavesRowsThatAlreadyEndedAsTheyEnded) {
  connect("sess_1", peer_device("dev-1"));
  struct Case {
    std::string status;
    bool kept;
  };
  // The first seven statuses are ends, and a late cancel must not rewrite how a transfer ended: a
  // completed file stays completed. The other five are still open, "interrupted" among them
  // because it could be resumed.
  const std::vector<Case> cases = {
      {"completed", true},       {"failed", true},   {"cancelled", true},     {"cancelled_by_peer", true},
      {"rejected", true},        {"expired", true},  {"recalled", true},      {"received", false},
      {"pending_accept", false}, {"sending", false}, {"transferring", false}, {"interrupted", false},
  };
  for (const Case& c : cases) {
    const std::string task = test::new_task_id();
    const std::string id = test::new_message_id();
    insert_row(id, "sess_1", "file", {{"task_id", task}}, c.status);
    const auto announced = [&] {
      std::size_t n = 0;
      for (const auto& p : sink().payloads("message-updated")) n += p["message_id"] == id;
      return n;
    };
    handled(control_event("sess_1", {{"action", "file_cancel"}, {"task_id", task}}));
    if (c.kept) {
      EXPECT_EQ(row(id)->status, c.status);
      EXPECT_FALSE(payload_of(id).contains("error_reason")) << c.status;
      EXPECT_EQ(announced(), 0u) << c.status;
    } else {
      EXPECT_EQ(row(id)->status, "cancelled_by_peer") << c.status;
      EXPECT_EQ(payload_of(id)["error_reason"]["code"], "REMOTE_CANCELLED") << c.status;
    }
    // Sent in both kinds of case, so the front end gets an answer to the cancel even if the row
    // did not change.
    EXPECT_EQ(sink().payloads("file-response").back(),
              (Json{{"task_id", task}, {"session_id", "sess_1"}, {"cancelled", true}}));
  }
}

TEST_F(BridgeTest, FolderWaiterLearnsCompletionOrPeerCancel) {
  connect("sess_1", peer_device("dev-1"));
  struct Case {
    std::string action;
    FolderSender::FolderCompletionOutcome outcome;
  };
  for (const Case& c : {Case{"folder_complete", FolderSender::FolderCompletionOutcome::Completed},
                        Case{"file_cancel", FolderSender::FolderCompletionOutcome::CancelledByPeer}}) {
    const std::string task = test::new_task_id();
    insert_row(test::new_message_id(), "sess_1", "file", {{"task_id", task}, {"is_folder", true}}, "sending",
               "outgoing");
    // Stands in for a folder send that waits for the peer's word. The sending half goes to the
    // service below, and the test keeps the receiving half to see what the waiter would have
    // learned.
    auto channel = async::oneshot<FolderSender::FolderCompletionOutcome>();
    auto& tx = channel.first;
    auto& rx = channel.second;
    // The map of waiters is guarded by an asynchronous lock, so the entry is made from a coroutine
    // on the runtime. It captures by reference, which holds because the call waits for it to
    // finish before the locals go away.
    auto registered = test::run_coro(runtime, [&]() -> boost::asio::awaitable<void> {
      auto guard = co_await service_->folder_sender().folder_waiters().lock.lock();
      service_->folder_sender().folder_waiters().by_task.emplace(task, std::move(tx));
    }());
    ASSERT_TRUE(registered);
    handled(control_event("sess_1", {{"action", c.action}, {"task_id", task}}));
    // Does not wait: `handled` has already made sure that the message was dealt with, so an empty
    // result here means that the waiter was not told.
    EXPECT_EQ(rx.try_receive(), c.outcome) << c.action;
  }
}

TEST_F(BridgeTest, PeerCannotSteerAnotherPeersTask) {
  // Shared by both sessions of the first peer. With different ids the second connection would
  // count as a restart, and the row below belongs to a peer that has to stay the same run.
  const Uuid dev_1_run = Uuid::new_v4();
  connect("sess_1", peer_device("dev-1"), dev_1_run);
  connect("sess_2", peer_device("dev-2"));
  connect("sess_1b", peer_device("dev-1"), dev_1_run);  // the first peer again, new conversation
  const std::string task = test::new_task_id();
  const std::string id = test::new_message_id();
  insert_row(id, "sess_1", "file", {{"task_id", task}}, "sending", "outgoing");
  // Taken as a starting point, so the check after the loop asks whether any of the five actions
  // was answered, and not whether the sink is empty.
  const std::size_t responses = sink().count("file-response");
  for (const char* action : {"file_cancel", "file_error", "file_reject", "file_accept", "folder_complete"}) {
    handled(control_event("sess_2", {{"action", action}, {"task_id", task}}));
  }
  EXPECT_EQ(sink().count("file-response"), responses);
  EXPECT_EQ(row(id)->status, "sending");
  // The same peer on another of its sessions may.
  handled(control_event("sess_1b", {{"action", "file_reject"}, {"task_id", task}}));
  EXPECT_EQ(sink().payloads("file-response").back(),
            (Json{{"task_id", task}, {"session_id", "sess_1b"}, {"accepted", false}}));
}

TEST_F(BridgeTest, RejectOfARunningSendStopsItAndTellsTheFrontEnd) {
  connect("sess_1", peer_device("dev-1"));
  const std::string task = test::new_task_id();
  const std::string id = test::new_message_id();
  insert_row(id, "sess_1", "file", {{"task_id", task}}, "pending_accept", "outgoing");
  // Registered as a live send, so the refusal has something to stop besides the row: its state
  // must be ended and its cancellation set.
  auto context = Transfer::new_send(task, id, "sess_1", dir / "src.bin", "src.bin", 3, std::nullopt);
  ASSERT_TRUE(test::run_coro(runtime, [&]() -> boost::asio::awaitable<void> {
    (void)co_await service_->registry().insert_transfer(context);
  }()));
  handled(control_event("sess_1", {{"action", "file_reject"}, {"task_id", task}}));
  EXPECT_TRUE(context->state.load().is_terminal());
  EXPECT_TRUE(context->cancel.is_cancelled());
  EXPECT_EQ(row(id)->status, "rejected");
  // If the lookup itself fails, the fallback is the non-null context and the check fails. It
  // passes only when the lookup worked and found nothing.
  EXPECT_FALSE(test::run_coro(runtime, service_->registry().find_transfer(task)).value_or(context));
  EXPECT_EQ(sink().payloads("file-response").back(),
            (Json{{"task_id", task}, {"session_id", "sess_1"}, {"accepted", false}}));

  // A late refusal of a task that already ended leaves its status alone;
  // one with no context at all still answers the front end.
  auto done = Transfer::new_send(task + "d", id, "sess_1", dir / "src.bin", "src.bin", 3, std::nullopt);
  // Ended before it is registered, so the refusal meets a task that is finished but still listed.
  // The row is set to "completed" to match, and must still say so afterwards.
  ASSERT_TRUE(done->enter_terminal(TerminalReason::Completed));
  ASSERT_TRUE(service_->db()->update_message_status(id, "completed"));
  ASSERT_TRUE(test::run_coro(
      runtime, [&]() -> boost::asio::awaitable<void> { (void)co_await service_->registry().insert_transfer(done); }()));
  handled(control_event("sess_1", {{"action", "file_reject"}, {"task_id", task + "d"}}));
  EXPECT_EQ(row(id)->status, "completed");
  EXPECT_EQ(sink().payloads("file-response").back()["accepted"], false);
}

TEST_F(BridgeTest, RepeatedAcceptOfARunningSendIsIgnored) {
  connect("sess_1", peer_device("dev-1"));
  test::LogCapture logs;
  const std::string task = test::new_task_id();
  auto context =
      Transfer::new_send(task, test::new_message_id(), "sess_1", dir / "src.bin", "src.bin", 3, std::nullopt);
  // Moves the send from pending to active, the state it has once an accept was handled. This is
  // what makes the accept below a repeated one.
  ASSERT_TRUE(context->try_transition(State::pending(), State::active()));
  ASSERT_TRUE(test::run_coro(runtime, [&]() -> boost::asio::awaitable<void> {
    (void)co_await service_->registry().insert_transfer(context);
  }()));
  handled(control_event("sess_1", {{"action", "file_accept"}, {"task_id", task}}));
  EXPECT_TRUE(logs.contains("duplicate file_accept for task_id=" + task));
  // A second accept that was acted on could start the same send twice. The state has to stay
  // active, and the front end is told nothing.
  EXPECT_EQ(context->state.load().kind, State::Kind::Active);
  EXPECT_EQ(sink().count("file-response"), 0U);
}

TEST_F(BridgeTest, RecallTouchesOnlyThePeersOwnIncomingMessages) {
  connect("sess_1", peer_device("dev-1"));
  connect("sess_2", peer_device("dev-2"));
  const std::string incoming = test::new_message_id();
  const std::string outgoing = test::new_message_id();
  const std::string foreign = test::new_message_id();
  insert_row(incoming, "sess_1", "text", {{"text", "oops"}}, "received");
  insert_row(outgoing, "sess_1", "text", {{"text", "mine"}}, "sent", "outgoing");
  insert_row(foreign, "sess_2", "text", {{"text", "theirs"}}, "received");
  // Four tries from the first peer: this device's own message, one from another peer's
  // conversation, an id with no row, and last its own message. The refused ones come first, so
  // they cannot pass merely because an earlier recall ended the handling. The message id travels
  // under "task_id".
  for (const auto& id : {outgoing, foreign, test::new_message_id(), incoming}) {
    handled(control_event("sess_1", {{"action", "recall_message"}, {"task_id", id}}));
  }
  EXPECT_EQ(row(incoming)->status, "recalled");
  // The text is gone from the row, and only the type and the mark are left. Comparing the raw text
  // fails if any of the old content is still stored beside them.
  EXPECT_EQ(row(incoming)->payload_json, R"({"original_type":"text","recalled":true})");
  EXPECT_EQ(row(outgoing)->status, "sent");
  EXPECT_EQ(row(foreign)->status, "received");
  const auto updated = sink().payloads("message-updated");
  // One update for four requests, so the three refused ones were not announced either.
  ASSERT_EQ(updated.size(), 1U);
  EXPECT_EQ(updated[0], (Json{{"message_id", incoming},
                              {"session_id", "sess_1"},
                              {"status", "recalled"},
                              {"payload", R"({"original_type":"text","recalled":true})"}}));
}

TEST_F(BridgeTest, PeerShutdownForgetsOnlyThePeerItself) {
  connect("sess_1", peer_device("dev-1"));
  connect("sess_2", peer_device("dev-2"));
  // Sorted, so the checks do not depend on the order in which discovery lists its devices. A
  // failed call gives an empty list, which matches none of the expected ones.
  auto known = [&] {
    std::vector<std::string> ids;
    auto devices = test::run_coro(runtime, service_->discovery().get_devices());
    if (devices) {
      for (const auto& d : *devices) ids.push_back(d.id);
    }
    std::sort(ids.begin(), ids.end());
    return ids;
  };
  // The first peer names the second. Neither is forgotten, yet one "session-disconnected" is
  // shown, so the named device decides what is forgotten and not whether the shutdown is shown.
  handled(control_event("sess_1", {{"action", "peer_shutdown"}, {"task_id", "dev-2"}}));
  EXPECT_EQ(known(), (std::vector<std::string>{"dev-1", "dev-2"}));
  EXPECT_EQ(sink().count("session-disconnected"), 1U);
  // A device id that is not text is no message at all.
  handled(control_event("sess_1", {{"action", "peer_shutdown"}, {"task_id", 7}}));
  // The count has not moved since the message before, which tells a dropped message apart from one
  // that was handled but forgot no device.
  EXPECT_EQ(sink().count("session-disconnected"), 1U);
  // Here the named device is the one behind the session, so it leaves discovery. The second peer
  // stays, which shows that the list is not simply emptied.
  handled(control_event("sess_1", {{"action", "peer_shutdown"}, {"task_id", "dev-1"}}));
  EXPECT_EQ(known(), (std::vector<std::string>{"dev-2"}));
  EXPECT_EQ(sink().count("session-disconnected"), 2U);
}

}  // namespace
}  // namespace varrowick
