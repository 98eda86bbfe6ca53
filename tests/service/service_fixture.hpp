#pragma once
// A service built in a temporary data directory, with discovery on a free
// port and the session port left to the test. One runtime per fixture.

#include <memory>

#include <gtest/gtest.h>

#include "core/async/async.hpp"
#include "service/app/app_service.hpp"
#include "tests/support/temp_dir.hpp"

namespace varrowick::test {

inline AppConfig test_config(const TempDir& dir, std::string device_name = "Test Device") {
  AppConfig config;
  config.data_dir = dir / "data";
  config.device_name = std::move(device_name);
  config.receive_dir = dir / "received";
  config.port = 0;
  return config;
}

inline ServiceOptions test_options() {
  ServiceOptions options;
  options.discovery.listen_port = 0;
  options.discovery.announce_port = 0;
  return options;
}

class ServiceFixture : public ::testing::Test {
 protected:
  // Builds (or rebuilds, after a change of settings) the service.
  std::shared_ptr<AppService> make_service(AppConfig config, ServiceOptions options = test_options()) {
    auto service = AppService::create(std::move(config), runtime, std::move(options));
    if (!service) {
      ADD_FAILURE() << service.error().debug();
      return nullptr;
    }
    return *service;
  }
  std::shared_ptr<AppService> make_service() { return make_service(test_config(dir)); }

  TempDir dir;
  async::Runtime runtime{{.io_threads = 2, .blocking_threads = 2}};
};

}  // namespace varrowick::test
