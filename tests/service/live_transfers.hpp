#pragma once
// Message rows and live transfer contexts set up by hand, for tests of what
// acts on them (pauses, sweeps, sleep): a file row, an Active send of it in
// the service's live map, and the row's status read back.

#include <memory>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/async/async.hpp"
#include "service/app/app_service.hpp"
#include "service/transfers/status.hpp"
#include "service/transfers/transfer.hpp"
#include "tests/support/run_coro.hpp"

namespace varrowick {

// The live map's insides for tests that arrange it by hand or hold its lock
// to see who waits. Each helper takes the lock without waiting and fails
// the test when someone holds it.
class TransferMapTestPeer {
 public:
  static async::AsyncRwLock& lock(AppService& service) { return service.registry().live_map()->lock_; }
  static void put(AppService& service, const std::string& task_id, std::shared_ptr<Transfer> context) {
    TransferMap& map = *service.registry().live_map();
    auto guard = map.lock_.try_write();
    ASSERT_TRUE(guard) << "live map held";
    map.by_task_[task_id] = std::move(context);
  }
  // For a test that holds the lock itself.
  static void put_while_held(AppService& service, const std::string& task_id, std::shared_ptr<Transfer> context) {
    service.registry().live_map()->by_task_[task_id] = std::move(context);
  }
  static void erase(AppService& service, const std::string& task_id) {
    TransferMap& map = *service.registry().live_map();
    auto guard = map.lock_.try_write();
    ASSERT_TRUE(guard) << "live map held";
    map.by_task_.erase(task_id);
  }
  static bool contains(AppService& service, const std::string& task_id) {
    TransferMap& map = *service.registry().live_map();
    auto guard = map.lock_.try_read();
    return guard && map.by_task_.contains(task_id);
  }
  static bool empty(AppService& service) {
    TransferMap& map = *service.registry().live_map();
    auto guard = map.lock_.try_read();
    return guard && map.by_task_.empty();
  }
};

}  // namespace varrowick

namespace varrowick::test {

// The context in the service's live map under its task id.
inline void put_live(AppService& service, std::shared_ptr<Transfer> context) {
  const std::string task_id = context->task_id;
  TransferMapTestPeer::put(service, task_id, std::move(context));
}
inline void drop_live(AppService& service, const std::string& task_id) { TransferMapTestPeer::erase(service, task_id); }
inline bool is_live(AppService& service, const std::string& task_id) {
  return TransferMapTestPeer::contains(service, task_id);
}

// An outgoing file row `id` of task "task_<id>" with `status`.
inline void store_file_row(AppService& service, const std::string& id, const std::string& session,
                           const std::string& status) {
  nlohmann::json payload = {{"task_id", "task_" + id}, {"file_name", id + ".bin"}, {"file_size", 10}};
  ASSERT_TRUE(service.db()->insert_message({id, session, "file", payload.dump(), status, api::now_iso(), "outgoing"}));
}

// An Active send of the row "msg_<name>", task "task_msg_<name>", in the
// live map.
inline std::shared_ptr<Transfer> register_active_send(async::Runtime& runtime, AppService& service,
                                                      const std::string& name, const std::string& session) {
  const std::string id = "msg_" + name;
  store_file_row(service, id, session, "sending");
  auto ctx = Transfer::new_send("task_" + id, id, session, "/tmp/" + name, name + ".bin", 10, std::nullopt);
  EXPECT_TRUE(ctx->try_transition(State::pending(), State::active()));
  EXPECT_TRUE(run_coro(
      runtime, [&]() -> boost::asio::awaitable<void> { (void)co_await service.registry().insert_transfer(ctx); }()));
  return ctx;
}

inline std::string status_of(const AppService& service, const std::string& id) {
  auto rows = service.db()->get_messages_by_ids({id});
  return rows && rows->size() == 1 ? rows->front().status : "";
}

}  // namespace varrowick::test
