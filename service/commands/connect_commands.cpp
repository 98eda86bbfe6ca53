// Connecting to a peer by a typed address.

#include <utility>

#include <fmt/format.h>

#include "core/async/blocking.hpp"
#include "core/discovery/netif.hpp"
#include "service/app_service.hpp"
#include "service/commands/register.hpp"
#include "service/commands/responses.hpp"

namespace varrowick::commands {

namespace {

namespace asio = boost::asio;

// This machine itself, by one of its interface addresses or the loopback
// spellings; other loopback addresses (127.0.0.2) are allowed through, so
// two instances on one host can reach each other.
bool is_self_address(std::string_view address) {
  if (address == "127.0.0.1" || address == "localhost") return true;
  for (const LocalAddress& own : get_local_ipv4_addresses()) {
    if (own.address == address) return true;
  }
  return false;
}

asio::awaitable<CommandResult> connect_by_ip(std::shared_ptr<AppService> service, json::Value arguments) {
  auto args = Args::of(arguments, "connect_by_ip");
  if (!args) co_return tl::unexpected(std::move(args).error());
  auto ip = args->text("ip");
  if (!ip) co_return tl::unexpected(std::move(ip).error());
  auto port_arg = args->optional_u16("port");
  if (!port_arg) co_return tl::unexpected(std::move(port_arg).error());
  const std::string address = std::move(*ip);
  const std::uint16_t port = port_arg->value_or(DEFAULT_SESSION_PORT);

  const bool self = co_await async::run_blocking(service->executors().blocking,
                                                 [&address] { return is_self_address(address); });
  if (self) co_return tl::unexpected(std::string("SELF_CONNECT"));

  // A placeholder until the peer's handshake names the device.
  DeviceInfo dialled;
  dialled.id = "manual_" + address;
  dialled.name = address;
  dialled.ip = address;
  dialled.port = port;
  dialled.platform = Platform::Macos;
  auto session_id = co_await service->connect_to_device(dialled);
  if (!session_id) {
    co_return tl::unexpected(
        fmt::format("Failed to connect to {}:{} — {}", address, port, session_id.error().display()));
  }

  struct Stored {
    Result<std::optional<SessionRecord>> session;
    std::optional<DeviceRecord> device;
  };
  const std::shared_ptr<Database> db = service->db();
  Stored stored = co_await async::run_blocking(service->executors().blocking, [&db, &session_id] {
    Stored out{db->get_session(*session_id), std::nullopt};
    if (!out.session) return out;
    const std::string peer = *out.session ? (*out.session)->peer_device_id : std::string();
    auto device = db->get_device(peer);
    if (device && *device) out.device = std::move(**device);
    return out;
  });
  if (!stored.session) co_return tl::unexpected(stored.session.error().display());

  ConnectByIpResponse response;
  response.session_id = std::move(*session_id);
  response.device_id = dialled.id;
  response.device_name = address;
  response.device_platform = "unknown";
  if (stored.device) {
    const std::optional<std::string>& nickname = stored.device->nickname;
    response.device_name = nickname && !nickname->empty() ? *nickname : stored.device->name;
    response.device_platform = stored.device->platform;
  }
  response.device_ip = address;
  response.device_port = port;
  co_return response.to_json();
}

}  // namespace

void register_connect_commands(CommandRegistry& registry) { registry.add("connect_by_ip", connect_by_ip); }

}  // namespace varrowick::commands
