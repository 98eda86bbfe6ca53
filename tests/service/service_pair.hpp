#pragma once
// Two real services on loopback with a session between them: `sender_`
// dialled `receiver_` at 127.0.0.2. A pump plays the receiver's event bridge for worker
// slots: parked slot streams are attached or reattached and
// "pool_slot_request" messages dialled back, unless `hand_over_slots_` is
// off; every slot event is also kept for the test to look at.

#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/async/async.hpp"
#include "core/parallel_transfer/pool_send.hpp"
#include "service/app/app_service.hpp"
#include "tests/service/service_fixture.hpp"
#include "tests/support/run_coro.hpp"

namespace varrowick::test {

class ServicePairTest : public ServiceFixture {
 protected:
  // The options each service is built with; a fixture overrides them for
  // waits of its own.
  virtual ServiceOptions sender_options() const { return test_options(); }
  virtual ServiceOptions receiver_options() const { return test_options(); }

  void SetUp() override {
    sender_ = make_service(test_config(dir, "Sender"), sender_options());
    receiver_ = make_service(test_config(receiver_dir_, "Receiver"), receiver_options());
    ASSERT_TRUE(sender_ && receiver_);
    ASSERT_TRUE(run_coro(runtime, receiver_->start()).value_or(fail(error::Protocol{"start"})));
    ASSERT_TRUE(run_coro(runtime, sender_->start()).value_or(fail(error::Protocol{"start"})));
    pump_receiver();
    connect();
  }

  // Plays the event bridge for the current `receiver_` (again after a
  // restart: the old receiver's events end with its session manager).
  void pump_receiver() {
    auto events = std::make_shared<async::BroadcastReceiver<SessionEvent>>(receiver_->session_manager()->subscribe());
    pump_.spawn([this, events]() -> boost::asio::awaitable<void> {
      for (;;) {
        auto event = co_await events->recv();
        if (event) co_await on_receiver_event(std::move(event->event));
      }
    });
  }

  // Connects the sender to the receiver (dialled at 127.0.0.2) and finds the
  // receiver's id of the session.
  void connect() {
    receiver_session_.clear();
    DeviceInfo target;
    target.ip = "127.0.0.2";
    target.port = receiver_->listening_port();
    target.id = receiver_->identity().device_id;
    auto session = run_coro(runtime, sender_->connect_to_device(target));
    ASSERT_TRUE(session && *session);
    sender_session_ = **session;
    ASSERT_TRUE(eventually("the receiver's session with the sender", [&] {
      auto found = run_coro(runtime, receiver_->session_manager()->find_session_by_peer(sender_id(), ""));
      if (found && *found) receiver_session_ = **found;
      return !receiver_session_.empty();
    }));
  }

  void TearDown() override {
    (void)run_coro(runtime, pump_.close());
    stopped_.push_back(sender_);
    stopped_.push_back(receiver_);
    for (auto& service : stopped_) {
      if (!service) continue;
      (void)run_coro(runtime, service->receiver().close_receiving());
      (void)run_coro(runtime, service->session_manager()->close());
      (void)run_coro(runtime, service->discovery().close());
    }
  }

  boost::asio::awaitable<void> on_receiver_event(SessionEvent::Variant event) {
    if (auto* slot = std::get_if<SessionEvent::PoolSlotConnected>(&event)) {
      remember(event);
      if (hand_over_slots_) {
        co_await receiver_->receiver().attach_pool_slot_stream(slot->session_id, slot->device_id, slot->slot_index,
                                                               slot->stream_id);
      }
    } else if (auto* again = std::get_if<SessionEvent::PoolSlotReattached>(&event)) {
      remember(event);
      if (hand_over_slots_) {
        co_await receiver_->receiver().reattach_pool_slot_stream(again->session_id, again->device_id, again->slot_index,
                                                                 again->stream_id, again->sender_generation);
      }
    } else if (auto* message = std::get_if<SessionEvent::MessageReceived>(&event)) {
      const json::Value& payload = message->envelope.payload;
      if (payload.is_object() && payload.value("action", "") == "pool_slot_request" && hand_over_slots_) {
        co_await receiver_->receiver().handle_peer_pool_slot_request(message->session_id, payload.value("task_id", ""),
                                                                     payload.value("slots", 0U));
      }
    }
  }

  void remember(const SessionEvent::Variant& event) {
    std::lock_guard lock(events_mutex_);
    slot_events_.push_back(event);
  }
  std::vector<SessionEvent::Variant> slot_events() {
    std::lock_guard lock(events_mutex_);
    return slot_events_;
  }

  std::string sender_id() const { return sender_->identity().device_id; }
  std::string receiver_id() const { return receiver_->identity().device_id; }

  // The sender's view of the receiver, as its session holds it.
  DeviceInfo receiver_as_peer() {
    auto session = run_coro(runtime, sender_->session_manager()->get_session(sender_session_));
    return session && *session ? (*session)->peer() : DeviceInfo{};
  }

  // Sends one file of task `task_id` over the sender's pool with the
  // transfer engine, as a started send would, offering `chunk_size` in its
  // BeginFile records.
  Result<void> send(const std::string& task_id, const std::filesystem::path& path,
                    async::CancellationToken cancel = async::CancellationToken(), std::uint64_t chunk_size = 1 << 20) {
    auto manager = sender_->session_manager();
    const DeviceInfo peer = receiver_as_peer();
    auto pool = run_coro(runtime, manager->ensure_pool(sender_session_, peer, sender_->tuning().pool_config()));
    if (!pool) return fail(error::SessionNotReady{});
    const std::string session_id = sender_session_;
    auto dial = [manager, session_id, peer](std::uint8_t slot, std::optional<std::uint8_t> replaces) {
      return manager->dial_pool_slot_inner(session_id, peer, slot, replaces);
    };
    auto tasks = std::make_shared<async::TaskGroup>(runtime.executor(), "send");
    parallel_transfer::PoolSendEnv env{manager, *pool, peer, dial, tasks, runtime.blocking_executor(), {}};
    parallel_transfer::PoolFile file{task_id, path, std::filesystem::file_size(path), chunk_size, std::nullopt};
    auto [progress_tx, progress_rx] = async::watch_channel<TransferProgress>({});
    auto sent =
        run_coro(runtime, parallel_transfer::send_file_via_pool(env, file, std::move(cancel), std::move(progress_tx)),
                 std::chrono::seconds(120));
    (void)run_coro(runtime, tasks->close());
    if (!sent) return fail(error::Protocol{"timed out"});
    return *sent;
  }

  std::string status_of(const std::string& message_id) {
    auto rows = receiver_->db()->get_messages_by_ids({message_id});
    return rows && rows->size() == 1 ? rows->front().status : "";
  }
  json::Value payload_of(const std::string& message_id) {
    auto rows = receiver_->db()->get_messages_by_ids({message_id});
    if (!rows || rows->size() != 1) return nullptr;
    return json::Value::parse(rows->front().payload_json, nullptr, false);
  }

  TempDir receiver_dir_;
  async::TaskGroup pump_{runtime.executor(), "pump"};
  std::shared_ptr<AppService> sender_;
  std::shared_ptr<AppService> receiver_;
  std::vector<std::shared_ptr<AppService>> stopped_;  // closed again at the end
  std::string sender_session_;
  std::string receiver_session_;
  std::atomic<bool> hand_over_slots_{true};

 private:
  std::mutex events_mutex_;
  std::vector<SessionEvent::Variant> slot_events_;  // guarded by events_mutex_
};

}  // namespace varrowick::test
