#include "core/json.hpp"

#include <set>
#include <vector>

#include <fmt/format.h>

#include "core/limits.hpp"

namespace varrowick::json {

namespace {

// Thrown from inside the parse callback to stop the parse at once; never
// leaves this file.
struct Refusal {
  std::string reason;
};

// The reader's message without the library's "[json.exception...] " prefix
// and without the "last read: '...'" excerpt, which quotes the input: the
// message reaches logs, and the input may be a peer's message text.
std::string library_message(std::string_view what) {
  if (!what.empty() && what.front() == '[') {
    if (const auto end = what.find("] "); end != std::string_view::npos) what.remove_prefix(end + 2);
  }
  constexpr std::string_view excerpt = "; last read: '";
  const auto start = what.find(excerpt);
  if (start == std::string_view::npos) return std::string(what);
  std::string out(what.substr(0, start));
  if (const auto expected = what.rfind("'; expected "); expected != std::string_view::npos && expected > start) {
    out += what.substr(expected + 1);
  }
  return out;
}

}  // namespace

Result<Value> parse_strict(std::string_view text) {
  // One set of keys per open object, innermost last; arrays push nothing
  // since keys only occur directly inside objects.
  std::vector<std::set<std::string, std::less<>>> open_objects;
  std::size_t depth = 0;
  auto callback = [&](int, Value::parse_event_t event, Value& parsed) -> bool {
    switch (event) {
      case Value::parse_event_t::object_start:
      case Value::parse_event_t::array_start:
        if (++depth > MAX_JSON_DEPTH) {
          throw Refusal{fmt::format("nesting deeper than {} levels", MAX_JSON_DEPTH)};
        }
        if (event == Value::parse_event_t::object_start) open_objects.emplace_back();
        break;
      case Value::parse_event_t::object_end:
        open_objects.pop_back();
        --depth;
        break;
      case Value::parse_event_t::array_end:
        --depth;
        break;
      case Value::parse_event_t::key: {
        const auto& key = parsed.get_ref<const std::string&>();
        if (!open_objects.back().insert(key).second) {
          throw Refusal{fmt::format("duplicate field `{}`", key)};
        }
        break;
      }
      case Value::parse_event_t::value:
        break;
    }
    return true;
  };
  try {
    return Value::parse(text.begin(), text.end(), callback, /*allow_exceptions=*/true, /*ignore_comments=*/false);
  } catch (const Refusal& refusal) {
    return fail(error::Json{refusal.reason});
  } catch (const Value::exception& e) {
    return fail(error::Json{library_message(e.what())});
  }
}

std::string dump(const Value& value) {
  return value.dump(-1, ' ', false, Value::error_handler_t::replace);
}

void append_string(std::string& out, std::string_view text) {
  out += Value(std::string(text)).dump(-1, ' ', false, Value::error_handler_t::replace);
}

void ObjectWriter::key(std::string_view key) {
  if (!first_) out_ += ',';
  first_ = false;
  append_string(out_, key);
  out_ += ':';
}

ObjectWriter& ObjectWriter::string(std::string_view k, std::string_view v) {
  key(k);
  append_string(out_, v);
  return *this;
}

ObjectWriter& ObjectWriter::optional_string(std::string_view k, const std::optional<std::string>& v) {
  if (v) string(k, *v);
  return *this;
}

ObjectWriter& ObjectWriter::nullable_string(std::string_view k, const std::optional<std::string>& v) {
  if (v) return string(k, *v);
  return raw(k, "null");
}

ObjectWriter& ObjectWriter::unsigned_number(std::string_view k, std::uint64_t v) {
  key(k);
  fmt::format_to(std::back_inserter(out_), "{}", v);
  return *this;
}

ObjectWriter& ObjectWriter::nullable_unsigned(std::string_view k, const std::optional<std::uint64_t>& v) {
  if (v) return unsigned_number(k, *v);
  return raw(k, "null");
}

ObjectWriter& ObjectWriter::value(std::string_view k, const Value& v) { return raw(k, dump(v)); }

ObjectWriter& ObjectWriter::raw(std::string_view k, std::string_view json_text) {
  key(k);
  out_ += json_text;
  return *this;
}

std::string ObjectWriter::finish() {
  out_ += '}';
  return std::move(out_);
}

Result<ObjectReader> ObjectReader::of(const Value& value, std::string_view record) {
  if (!value.is_object()) {
    return fail(error::Json{fmt::format("invalid type: {}, expected {}", type_name(value), record)});
  }
  return ObjectReader(value, record);
}

const Value* ObjectReader::find(std::string_view key) const {
  const auto it = object_->find(key);
  return it == object_->end() ? nullptr : &*it;
}

VarrowickError ObjectReader::missing(std::string_view key) const {
  return error::Json{fmt::format("{}: missing field `{}`", record_, key)};
}

VarrowickError ObjectReader::invalid(std::string_view key, std::string_view expected) const {
  const Value* v = find(key);
  // Numbers are shown as they are; other values only by their type, since
  // texts may be a peer's content.
  const std::string got = v == nullptr ? "nothing" : v->is_number() ? dump(*v) : std::string(type_name(*v));
  return error::Json{fmt::format("{}: invalid value for field `{}`: {}, expected {}", record_, key, got, expected)};
}

Result<const Value*> ObjectReader::required(std::string_view key) const {
  const Value* v = find(key);
  if (v == nullptr) return tl::unexpected(missing(key));
  return v;
}

Result<std::string> ObjectReader::required_string(std::string_view key) const {
  const Value* v = find(key);
  if (v == nullptr) return tl::unexpected(missing(key));
  if (!v->is_string()) return tl::unexpected(invalid(key, "a string"));
  return v->get<std::string>();
}

Result<std::optional<std::string>> ObjectReader::optional_string(std::string_view key) const {
  const Value* v = find(key);
  if (v == nullptr || v->is_null()) return std::optional<std::string>{};
  if (!v->is_string()) return tl::unexpected(invalid(key, "a string or null"));
  return std::optional<std::string>(v->get<std::string>());
}

Result<std::uint64_t> ObjectReader::required_unsigned(std::string_view key, std::uint64_t max) const {
  const Value* v = find(key);
  if (v == nullptr) return tl::unexpected(missing(key));
  if (auto n = as_unsigned(*v, max)) return *n;
  return tl::unexpected(invalid(key, fmt::format("an integer from 0 to {}", max)));
}

Result<std::optional<std::uint64_t>> ObjectReader::optional_unsigned(std::string_view key, std::uint64_t max) const {
  const Value* v = find(key);
  if (v == nullptr || v->is_null()) return std::optional<std::uint64_t>{};
  if (auto n = as_unsigned(*v, max)) return std::optional<std::uint64_t>(*n);
  return tl::unexpected(invalid(key, fmt::format("an integer from 0 to {} or null", max)));
}

std::optional<std::uint64_t> as_unsigned(const Value& value, std::uint64_t max) {
  // The reader types a number by its text: a fraction or an exponent makes it
  // a float, a minus sign a signed integer, anything else an unsigned one.
  std::uint64_t n = 0;
  if (value.is_number_unsigned()) {
    n = value.get<std::uint64_t>();
  } else if (value.is_number_integer()) {
    const auto s = value.get<std::int64_t>();
    if (s < 0) return std::nullopt;
    n = static_cast<std::uint64_t>(s);
  } else {
    return std::nullopt;
  }
  if (n > max) return std::nullopt;
  return n;
}

std::string_view type_name(const Value& value) {
  if (value.is_number_float()) return "floating-point number";
  if (value.is_number_integer() && !value.is_number_unsigned() && value.get<std::int64_t>() < 0) {
    return "negative integer";
  }
  if (value.is_number()) return "integer";
  return value.type_name();
}

}  // namespace varrowick::json
