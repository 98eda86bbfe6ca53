#include "core/discovery/announce.hpp"

#include <array>

#include "core/json.hpp"
#include "core/limits.hpp"
#include "core/log.hpp"
#include "core/utf8.hpp"

namespace varrowick {

namespace {

constexpr std::array<std::string_view, 6> REQUIRED_KEYS = {"v", "id", "name", "platform", "port", "fingerprint"};

}  // namespace

std::vector<std::uint8_t> AnnouncePacket::serialize() const {
  const std::string text = json::ObjectWriter()
                               .unsigned_number("v", v)
                               .string("id", id)
                               .string("name", name)
                               .string("platform", platform)
                               .unsigned_number("port", port)
                               .string("fingerprint", fingerprint)
                               .optional_string("nickname", nickname)
                               .optional_string("avatar", avatar)
                               .finish();
  return {text.begin(), text.end()};
}

Result<AnnouncePacket> AnnouncePacket::parse(std::span<const std::uint8_t> datagram) {
  const std::string_view text(reinterpret_cast<const char*>(datagram.data()), datagram.size());
  const auto value = json::parse_strict(text);
  if (!value) return tl::unexpected(value.error());
  const auto reader = json::ObjectReader::of(*value, "AnnouncePacket");
  if (!reader) return tl::unexpected(reader.error());
  // Every required key is looked for before any value is judged, so that a
  // missing key is reported as the first missing one in field order.
  for (std::string_view key : REQUIRED_KEYS) {
    if (reader->find(key) == nullptr) return tl::unexpected(reader->missing(key));
  }

  AnnouncePacket packet;
  auto v = reader->required_unsigned("v", 255);
  if (!v) return tl::unexpected(v.error());
  packet.v = static_cast<std::uint8_t>(*v);
  auto id = reader->required_string("id");
  if (!id) return tl::unexpected(id.error());
  packet.id = std::move(*id);
  auto name = reader->required_string("name");
  if (!name) return tl::unexpected(name.error());
  packet.name = std::move(*name);
  auto platform = reader->required_string("platform");
  if (!platform) return tl::unexpected(platform.error());
  packet.platform = std::move(*platform);
  auto port = reader->required_unsigned("port", 65535);
  if (!port) return tl::unexpected(port.error());
  packet.port = static_cast<std::uint16_t>(*port);
  auto fingerprint = reader->required_string("fingerprint");
  if (!fingerprint) return tl::unexpected(fingerprint.error());
  packet.fingerprint = std::move(*fingerprint);
  auto nickname = reader->optional_string("nickname");
  if (!nickname) return tl::unexpected(nickname.error());
  packet.nickname = std::move(*nickname);
  auto avatar = reader->optional_string("avatar");
  if (!avatar) return tl::unexpected(avatar.error());
  packet.avatar = std::move(*avatar);
  // A peer's profile texts are cut to their caps here, before they reach the
  // device table, the page's events or the database.
  utf8::cut_in_place(packet.name, MAX_DEVICE_NAME_BYTES);
  utf8::cut_in_place(packet.platform, MAX_PLATFORM_WORD_BYTES);
  if (packet.nickname) utf8::cut_in_place(*packet.nickname, MAX_NICKNAME_BYTES);
  return packet;
}

Result<std::vector<std::uint8_t>> build_announce_bytes(const AnnouncePacket& packet) {
  // The JSON writer cannot fail on these fields (text that is not UTF-8 is
  // written with replacement characters), so the error branch of the result
  // is never taken today; callers still treat it as a refusal to start.
  std::vector<std::uint8_t> full = packet.serialize();
  if (full.size() <= ANNOUNCE_MAX_LEN) return full;

  AnnouncePacket without_avatar = packet;
  without_avatar.avatar.reset();
  std::vector<std::uint8_t> stripped = without_avatar.serialize();
  log::get("varrowick_core::discovery")
      ->info("Announce packet too large with avatar ({}B), stripped to {}B", full.size(), stripped.size());
  return stripped;
}

Platform parse_platform(std::string_view word) {
  // Exactly the five record words; a platform this program does not know is
  // shown as Linux rather than hiding the device.
  return platform_from_word(word).value_or(Platform::Linux);
}

}  // namespace varrowick
