// Connecting to a peer: a device the front end holds as a record, or a
// typed address.

#include <array>
#include <limits>
#include <utility>

#include <fmt/format.h>

#include "core/async/blocking.hpp"
#include "core/discovery/announce.hpp"
#include "core/discovery/netif.hpp"
#include "service/app/app_service.hpp"
#include "service/commands/register.hpp"
#include "service/commands/responses.hpp"

namespace varrowick::commands {

namespace {

namespace asio = boost::asio;

// This machine itself, by one of its interface addresses or the loopback
// spellings; other loopback addresses (127.0.0.2) are allowed through, so
// two instances on one host can reach each other.
bool is_self_address(std::string_view address) {
  // The fixed spellings are answered first, without asking for the interface list.
  if (address == "127.0.0.1" || address == "localhost") return true;
  for (const LocalAddress& own : get_local_ipv4_addresses()) {
    if (own.address == address) return true;
  }
  return false;
}

// The "device" argument of `connect_to_device`: an object with the keys
// below (others ignored, so a whole device record may be passed) or an array
// of six to eight values in this order; nickname and avatar may be absent
// or null.
constexpr std::array<std::string_view, 8> REQUEST_FIELDS{"id",   "name",        "platform", "ip",
                                                         "port", "fingerprint", "nickname", "avatar"};
// Positions from this one on are optional, so required fields must come first in the table.
constexpr std::size_t REQUEST_REQUIRED_FIELDS = 6;

// Scalars are shown with their value, arrays, objects and null by type alone, which keeps a large
// argument from being echoed in an error text.
std::string describe(const json::Value& value) {
  if (value.is_string() || value.is_number() || value.is_boolean()) {
    return fmt::format("{} {}", json::type_name(value), json::dump(value));
  }
  return std::string(json::type_name(value));
}

// The request as a device to dial; the error is the reader's text.
ArgResult<DeviceInfo> read_connect_device_request(const json::Value& value) {
  // Both accepted shapes are reduced to this table of pointers into `value`, with null for a field
  // not given, so the checks below are written once.
  std::array<const json::Value*, REQUEST_FIELDS.size()> fields{};
  if (value.is_object()) {
    for (std::size_t i = 0; i < REQUEST_FIELDS.size(); ++i) {
      const auto it = value.find(REQUEST_FIELDS[i]);
      if (it != value.end()) fields[i] = &*it;
    }
  } else if (value.is_array()) {
    // With six or seven values the trailing slots stay null and count as absent below; five or
    // nine values are refused here.
    if (value.size() < REQUEST_REQUIRED_FIELDS || value.size() > REQUEST_FIELDS.size()) {
      return tl::unexpected(fmt::format("invalid length {}, expected struct ConnectDeviceRequest with {} elements",
                                        value.size(), REQUEST_FIELDS.size()));
    }
    for (std::size_t i = 0; i < value.size(); ++i) fields[i] = &value[i];
  } else {
    return tl::unexpected(fmt::format("invalid type: {}, expected struct ConnectDeviceRequest", describe(value)));
  }

  std::array<std::string, REQUEST_FIELDS.size()> texts;
  std::array<bool, REQUEST_FIELDS.size()> present{};
  std::uint16_t port = 0;
  for (std::size_t i = 0; i < REQUEST_FIELDS.size(); ++i) {
    const json::Value* field = fields[i];
    const bool optional = i >= REQUEST_REQUIRED_FIELDS;
    // Only the optional fields take null as absent. A null in a required field goes on to the type
    // checks and fails there.
    if (field == nullptr || (optional && field->is_null())) {
      if (optional) continue;
      return tl::unexpected(fmt::format("missing field `{}`", REQUEST_FIELDS[i]));
    }
    // The one numeric field, handled before the string check. Its slot in `texts` stays empty and
    // is not read.
    if (REQUEST_FIELDS[i] == "port") {
      const auto n = json::as_unsigned(*field, std::numeric_limits<std::uint16_t>::max());
      if (!n) {
        return tl::unexpected(fmt::format("invalid value: {}, expected u16 at field `port`", describe(*field)));
      }
      port = static_cast<std::uint16_t>(*n);
      continue;
    }
    if (!field->is_string()) {
      return tl::unexpected(
          fmt::format("invalid type: {}, expected a string at field `{}`", describe(*field), REQUEST_FIELDS[i]));
    }
    texts[i] = field->get<std::string>();
    // An empty string that was given and a field that was absent both leave `texts[i]` empty; this
    // flag tells them apart.
    present[i] = true;
  }
  DeviceInfo device;
  // The indices follow the order of `REQUEST_FIELDS`, so a change to that table must be carried
  // through here.
  device.id = std::move(texts[0]);
  device.name = std::move(texts[1]);
  device.platform = parse_platform(texts[2]);
  device.ip = std::move(texts[3]);
  device.port = port;
  device.fingerprint = std::move(texts[5]);
  // Without the flag the field keeps its default from `DeviceInfo`; an empty nickname that was
  // sent is still assigned.
  if (present[6]) device.nickname = std::move(texts[6]);
  if (present[7]) device.avatar = std::move(texts[7]);
  return device;
}

asio::awaitable<CommandResult> connect_to_device(std::shared_ptr<AppService> service, json::Value arguments) {
  auto args = Args::of(arguments, "connect_to_device");
  if (!args) co_return tl::unexpected(std::move(args).error());
  auto request = args->value("device");
  if (!request) co_return tl::unexpected(std::move(request).error());
  auto device = read_connect_device_request(*request);
  if (!device) {
    // The reader's text names neither command nor argument, so both are put in front of it here.
    co_return tl::unexpected(
        fmt::format("command \"connect_to_device\": argument \"device\": {}", std::move(device).error()));
  }
  auto session_id = co_await service->connect_to_device(std::move(*device));
  if (!session_id) co_return tl::unexpected(session_id.error().display());
  co_return CommandValue(std::move(*session_id));
}

// Reads the arguments, refuses this machine, dials, and then looks up what the database holds
// about the peer to fill the answer. Both the address check and the lookup run on the blocking
// pool.
asio::awaitable<CommandResult> connect_by_ip(std::shared_ptr<AppService> service, json::Value arguments) {
  auto args = Args::of(arguments, "connect_by_ip");
  if (!args) co_return tl::unexpected(std::move(args).error());
  auto ip = args->text("ip");
  if (!ip) co_return tl::unexpected(std::move(ip).error());
  auto port_arg = args->optional_u16("port");
  if (!port_arg) co_return tl::unexpected(std::move(port_arg).error());
  const std::string address = std::move(*ip);
  // A missing or null port falls back to the default.
  const std::uint16_t port = port_arg->value_or(DEFAULT_SESSION_PORT);

  // Capturing `address` by reference works because this coroutine's frame lives on while it waits
  // for the pool.
  const bool self =
      co_await async::run_blocking(service->executors().blocking, [&address] { return is_self_address(address); });
  // Answered before dialling, so no session to this machine is attempted.
  if (self) co_return tl::unexpected(std::string("SELF_CONNECT"));

  // A placeholder until the peer's handshake names the device.
  DeviceInfo dialled;
  dialled.id = "manual_" + address;
  dialled.name = address;
  dialled.ip = address;
  dialled.port = port;
  dialled.platform = Platform::Macos;
  // Passed without `std::move`, because `dialled.id` is needed again for the answer.
  auto session_id = co_await service->connect_to_device(dialled);
  if (!session_id) {
    co_return tl::unexpected(
        fmt::format("Failed to connect to {}:{} — {}", address, port, session_id.error().display()));
  }

  // Carries the outcome of both lookups back from a single trip to the blocking pool. An empty
  // `device` means that no record could be read.
  struct Stored {
    Result<std::optional<SessionRecord>> session;
    std::optional<DeviceRecord> device;
  };
  const std::shared_ptr<Database> db = service->db();
  // The references stay valid because the coroutine waits here; `session_id` must not be moved
  // from before this is done.
  Stored stored = co_await async::run_blocking(service->executors().blocking, [&db, &session_id] {
    Stored out{db->get_session(*session_id), std::nullopt};
    if (!out.session) return out;
    // The session row leads to the peer's device id; without a row the device lookup runs with an
    // empty id.
    const std::string peer = *out.session ? (*out.session)->peer_device_id : std::string();
    auto device = db->get_device(peer);
    // A failed lookup is treated like a missing record: the connection is already made, and the
    // answer can do without the stored name.
    if (device && *device) out.device = std::move(**device);
    return out;
  });
  if (!stored.session) co_return tl::unexpected(stored.session.error().display());

  ConnectByIpResponse response;
  response.session_id = std::move(*session_id);
  // Stays the "manual_" id even when a record is found; only the name and platform are taken from
  // the record.
  response.device_id = dialled.id;
  // The typed address and "unknown" are set first and stand unless a record replaces them.
  response.device_name = address;
  response.device_platform = "unknown";
  if (stored.device) {
    const std::optional<std::string>& nickname = stored.device->nickname;
    // A nickname wins only if it is set and not empty: with nickname "" and name "Desk" the answer
    // says "Desk".
    response.device_name = nickname && !nickname->empty() ? *nickname : stored.device->name;
    response.device_platform = stored.device->platform;
  }
  response.device_ip = address;
  response.device_port = port;
  co_return response.to_json();
}

}  // namespace

void register_connect_commands(CommandRegistry& registry) {
  // The names given here are the ones callers use; the bodies repeat them in `Args::of` for their
  // error texts, so the two must be changed together.
  registry.add("connect_to_device", connect_to_device);
  registry.add("connect_by_ip", connect_by_ip);
}

}  // namespace varrowick::commands
