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
#include "service/transfers/live_map_test_seam.hpp"
#include "service/transfers/status.hpp"
#include "service/transfers/transfer.hpp"
#include "tests/support/run_coro.hpp"

namespace varrowick {

// The service's live map arranged by hand, or its lock held to see who
// waits, through the map's test seam. Each helper but `lock` and
// `put_while_held` takes the lock without waiting and fails the test when
// someone holds it.
struct LiveMapForTests {
  static async::AsyncRwLock& lock(AppService& service) { return TransferMapTestSeam(service.registry()).lock(); }
  static void put(AppService& service, const std::string& task_id, std::shared_ptr<Transfer> context) {
    EXPECT_TRUE(TransferMapTestSeam(service.registry()).try_put(task_id, std::move(context))) << "live map held";
  }
  // For a test that holds the lock itself.
  static void put_while_held(AppService& service, const std::string& task_id, std::shared_ptr<Transfer> context) {
    TransferMapTestSeam(service.registry()).put_while_held(task_id, std::move(context));
  }
  static void erase(AppService& service, const std::string& task_id) {
    EXPECT_TRUE(TransferMapTestSeam(service.registry()).try_erase(task_id)) << "live map held";
  }
  static bool contains(AppService& service, const std::string& task_id) {
    return TransferMapTestSeam(service.registry()).contains(task_id) == true;
  }
  static bool empty(AppService& service) { return TransferMapTestSeam(service.registry()).empty() == true; }
};

}  // namespace varrowick

namespace varrowick::test {

// The context in the service's live map under its task id.
inline void put_live(AppService& service, std::shared_ptr<Transfer> context) {
  const std::string task_id = context->task_id;
  LiveMapForTests::put(service, task_id, std::move(context));
}
inline void drop_live(AppService& service, const std::string& task_id) { LiveMapForTests::erase(service, task_id); }
inline bool is_live(AppService& service, const std::string& task_id) {
  return LiveMapForTests::contains(service, task_id);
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
