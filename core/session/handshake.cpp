/*
 * Converts handshake records to JSON text and back. Reading goes in stages: a strict JSON parse,
 * routing by shape (array or object), a lookup of the kind, then the reader for that record. An
 * array is first rewritten as an object, so both forms pass the same field checks. The inbound
 * entry point adds a second attempt on the same parsed value. Writing visits the variant, and the
 * order of the calls fixes the order of the keys.
 */
#include "core/session/handshake.hpp"

#include <array>

#include <fmt/format.h>

#include "core/json.hpp"

namespace varrowick {

namespace {

constexpr std::string_view ENUM_NAME = "internally tagged enum HandshakeFrame";
constexpr std::string_view DEVICE_RECORD = "struct variant HandshakeFrame::Device";
constexpr std::string_view WORKER_RECORD = "struct variant HandshakeFrame::WorkerV2";

// Field names in their written order; the leading `required` ones must be
// present.
struct Layout {
  std::string_view record;
  // Borrows one of the static key arrays below. The array form is matched to these names by
  // position, so reordering them changes what its elements mean.
  std::span<const std::string_view> keys;
  // Checked for the array form only; read_device and read_worker demand their required keys
  // themselves, so both places must change together.
  std::size_t required;
};

constexpr std::array<std::string_view, 3> DEVICE_KEYS = {"info", "instance_id", "last_known_remote"};
constexpr std::array<std::string_view, 5> WORKER_KEYS = {"session_id", "slot_index", "device_id", "reconnect_for_slot",
                                                         "sender_generation"};
constexpr Layout DEVICE_LAYOUT{DEVICE_RECORD, DEVICE_KEYS, 1};
constexpr Layout WORKER_LAYOUT{WORKER_RECORD, WORKER_KEYS, 3};

tl::unexpected<VarrowickError> json_failure(std::string message) { return fail(error::Json{std::move(message)}); }

std::string_view text_of(std::span<const std::uint8_t> payload) {
  return {reinterpret_cast<const char*>(payload.data()), payload.size()};
}

// Anything but a string that parses as a UUID is an error naming the key. JSON null fails too, so
// a caller for which null means none must test for it first.
Result<Uuid> uuid_field(const json::ObjectReader& reader, std::string_view key, const json::Value& value) {
  if (value.is_string()) {
    if (auto uuid = Uuid::parse(value.get_ref<const std::string&>())) return *uuid;
  }
  return tl::unexpected(reader.invalid(key, "a UUID"));
}

Result<HandshakeFrame> read_device(const json::Value& object) {
  auto reader = json::ObjectReader::of(object, DEVICE_RECORD);
  if (!reader) return tl::unexpected(reader.error());
  HandshakeFrame::Device device;
  auto info_value = reader->required("info");
  if (!info_value) return tl::unexpected(info_value.error());
  auto info = DeviceInfo::from_json(**info_value);
  if (!info) {
    return json_failure(fmt::format("{}: field `info`: {}", DEVICE_RECORD, info.error().as<error::Json>()->message));
  }
  device.info = std::move(*info);
  device.info.cap_profile_texts();
  // A missing key keeps the default id, but null goes to uuid_field and is refused, unlike
  // `last_known_remote` below.
  if (const json::Value* v = reader->find("instance_id")) {
    auto uuid = uuid_field(*reader, "instance_id", *v);
    if (!uuid) return tl::unexpected(uuid.error());
    device.instance_id = *uuid;
  }
  if (const json::Value* v = reader->find("last_known_remote"); v != nullptr && !v->is_null()) {
    auto uuid = uuid_field(*reader, "last_known_remote", *v);
    if (!uuid) return tl::unexpected(uuid.error());
    device.last_known_remote = *uuid;
  }
  return HandshakeFrame{std::move(device)};
}

Result<HandshakeFrame> read_worker(const json::Value& object) {
  auto reader = json::ObjectReader::of(object, WORKER_RECORD);
  if (!reader) return tl::unexpected(reader.error());
  HandshakeFrame::WorkerV2 worker;
  auto session_id = reader->required_string("session_id");
  if (!session_id) return tl::unexpected(session_id.error());
  worker.session_id = std::move(*session_id);
  // The bound of 255 keeps the narrowing cast below lossless: 256 is an error instead of wrapping
  // to slot 0.
  auto slot_index = reader->required_unsigned("slot_index", 255);
  if (!slot_index) return tl::unexpected(slot_index.error());
  worker.slot_index = static_cast<std::uint8_t>(*slot_index);
  auto device_id = reader->required_string("device_id");
  if (!device_id) return tl::unexpected(device_id.error());
  worker.device_id = std::move(*device_id);
  auto reconnect = reader->optional_unsigned("reconnect_for_slot", 255);
  if (!reconnect) return tl::unexpected(reconnect.error());
  if (*reconnect) worker.reconnect_for_slot = static_cast<std::uint8_t>(**reconnect);
  // A missing generation reads as 0; null is not a generation.
  if (const json::Value* v = reader->find("sender_generation")) {
    auto generation = json::as_unsigned(*v, UINT64_MAX);
    if (!generation) return tl::unexpected(reader->invalid("sender_generation", "an unsigned 64-bit integer"));
    worker.sender_generation = *generation;
  }
  return HandshakeFrame{std::move(worker)};
}

// The variant named by a kind value.
Result<const Layout*> layout_of(const json::Value& kind) {
  if (!kind.is_string()) {
    return json_failure(fmt::format("invalid type: {}, expected variant identifier", json::type_name(kind)));
  }
  const auto& text = kind.get_ref<const std::string&>();
  if (text == "device") return &DEVICE_LAYOUT;
  if (text == "worker_v2") return &WORKER_LAYOUT;
  return json_failure(fmt::format("unknown variant `{}`, expected `device` or `worker_v2`", text));
}

Result<HandshakeFrame> read_fields(const Layout& layout, const json::Value& object) {
  // Compares addresses, not contents: a copy of DEVICE_LAYOUT would be read as a worker, so
  // layouts are passed by pointer or reference all the way here.
  return &layout == &DEVICE_LAYOUT ? read_device(object) : read_worker(object);
}

// The array form: the kind text, then the fields in written order. It is
// turned into the object form and read the same way.
Result<HandshakeFrame> read_array(const json::Value& array) {
  if (array.empty()) return json_failure(fmt::format("{}: missing field `kind`", ENUM_NAME));
  auto layout = layout_of(array.front());
  if (!layout) return tl::unexpected(layout.error());
  // The kind takes one element. `["worker_v2","s",3,"d"]` gives 3, within 3 to 5, and passes with
  // the last two fields absent; without "d" it gives 2 and is refused.
  const std::size_t given = array.size() - 1;
  const Layout& l = **layout;
  if (given < l.required || given > l.keys.size()) {
    return json_failure(fmt::format("invalid length {}, expected {} with {} elements", given, l.record, l.keys.size()));
  }
  json::Value object = json::Value::object();
  // Element 0 is the kind, hence the offset of one. The object gets no "kind" key, and the field
  // readers do not ask for one.
  for (std::size_t i = 0; i < given; ++i) object[std::string(l.keys[i])] = array[i + 1];
  return read_fields(l, object);
}

Result<HandshakeFrame> read_value(const json::Value& value) {
  if (value.is_array()) return read_array(value);
  if (!value.is_object()) {
    return json_failure(fmt::format("invalid type: {}, expected {}", json::type_name(value), ENUM_NAME));
  }
  const auto kind = value.find("kind");
  if (kind == value.end()) return json_failure(fmt::format("{}: missing field `kind`", ENUM_NAME));
  auto layout = layout_of(*kind);
  if (!layout) return tl::unexpected(layout.error());
  return read_fields(**layout, value);
}

}  // namespace

std::string HandshakeFrame::serialize() const {
  struct Writer {
    std::string operator()(const Device& d) const {
      // The info text goes in as raw JSON, so it must already be a complete JSON value.
      return json::ObjectWriter()
          .string("kind", "device")
          .raw("info", d.info.serialize())
          .string("instance_id", d.instance_id.to_string())
          .nullable_string("last_known_remote", d.last_known_remote
                                                    ? std::optional<std::string>(d.last_known_remote->to_string())
                                                    : std::nullopt)
          .finish();
    }
    std::string operator()(const WorkerV2& w) const {
      return json::ObjectWriter()
          .string("kind", "worker_v2")
          .string("session_id", w.session_id)
          .unsigned_number("slot_index", w.slot_index)
          .string("device_id", w.device_id)
          .nullable_unsigned("reconnect_for_slot",
                             w.reconnect_for_slot ? std::optional<std::uint64_t>(*w.reconnect_for_slot) : std::nullopt)
          .unsigned_number("sender_generation", w.sender_generation)
          .finish();
    }
  };
  // A record type added to the variant will not compile until Writer has an overload for it. The
  // reading side gives no such help: layout_of and read_fields must be extended by hand.
  return std::visit(Writer{}, frame);
}

Result<HandshakeFrame> HandshakeFrame::parse(std::span<const std::uint8_t> payload) { return parse(text_of(payload)); }

Result<HandshakeFrame> HandshakeFrame::parse(std::string_view payload) {
  // read_value runs only when the text parsed; otherwise the parse error passes through. Unlike
  // parse_inbound, this makes no attempt at a bare device record.
  return json::parse_strict(payload).and_then(read_value);
}

Result<HandshakeFrame> HandshakeFrame::parse_inbound(std::span<const std::uint8_t> payload) {
  auto value = json::parse_strict(text_of(payload));
  if (!value) return tl::unexpected(value.error());
  auto frame = read_value(*value);
  if (frame) return frame;
  // A tagged device frame with a bad field also lands here and has its outer object read as a bare
  // record, so the error returned comes from this second attempt.
  auto bare = DeviceInfo::from_json(*value);
  if (!bare) return tl::unexpected(bare.error());
  // This path bypasses read_device, so the texts must be capped here as well.
  bare->cap_profile_texts();
  return HandshakeFrame{Device{std::move(*bare), Uuid(), std::nullopt}};
}

}  // namespace varrowick
