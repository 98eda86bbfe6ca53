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

namespace varrowick::test {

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
  EXPECT_TRUE(run_coro(runtime, [&]() -> boost::asio::awaitable<void> {
    auto lock = co_await service.transfers().lock.write();
    service.transfers().by_task[ctx->task_id] = ctx;
  }()));
  return ctx;
}

inline std::string status_of(const AppService& service, const std::string& id) {
  auto rows = service.db()->get_messages_by_ids({id});
  return rows && rows->size() == 1 ? rows->front().status : "";
}

}  // namespace varrowick::test
