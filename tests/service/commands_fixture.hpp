#pragma once
// Commands run through the registry as a front end runs them: JSON text in,
// the answer's JSON text (or "error: " and the text) out, over a real
// service in a temporary data folder.

#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "core/json.hpp"
#include "service/app/app_service.hpp"
#include "service/commands/command.hpp"
#include "tests/service/service_fixture.hpp"
#include "tests/support/run_coro.hpp"

namespace varrowick::test {

inline commands::CommandResult call(async::Runtime& runtime, const commands::CommandRegistry& registry,
                                    const std::shared_ptr<AppService>& service, const std::string& name,
                                    const std::string& args) {
  auto parsed = json::parse_strict(args);
  EXPECT_TRUE(parsed) << args;
  auto result = run_coro(runtime, registry.invoke(service, name, parsed ? *parsed : json::Value()));
  if (!result) return tl::unexpected(std::string("timed out"));
  return std::move(*result);
}

inline std::string text_of(const commands::CommandResult& result) {
  return result ? result->dump() : "error: " + result.error();
}

class CommandsFixture : public ServiceFixture {
 protected:
  void SetUp() override {
    // A refused dial ends after the default route: no interface by interface
    // retries.
    ServiceOptions options = test_options();
    options.session.interface_attempts = [](const boost::asio::ip::address&) { return std::vector<DialAttempt>{}; };
    auto service = AppService::create(test_config(dir), runtime, std::move(options));
    ASSERT_TRUE(service) << service.error().debug();
    service_ = *service;
  }

  commands::CommandResult run(const std::string& name, const std::string& args = "{}") {
    return call(runtime, registry_, service_, name, args);
  }
  // The answer as text, for comparing whole records.
  std::string answer(const std::string& name, const std::string& args = "{}") { return text_of(run(name, args)); }

  std::string status_of(const std::string& message_id) {
    auto rows = service_->db()->get_messages_by_ids({message_id});
    return rows && rows->size() == 1 ? rows->front().status : "<missing>";
  }

  std::shared_ptr<AppService> service_;
  commands::CommandRegistry registry_;
};

}  // namespace varrowick::test
