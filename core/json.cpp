#include "core/json.hpp"

#include <vector>

#include <fmt/format.h>

#include "core/limits.hpp"

namespace varrowick::json {

namespace {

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

// Builds the value from the parser's events, checking every bound as it
// goes; the first refusal stops the parse. `open_` holds the containers from
// the root down to the innermost open one. Values are only ever added to the
// innermost one, whose children are all closed, so the pointers stay valid
// when an array grows.
class StrictBuilder final : public nlohmann::json_sax<Value> {
 public:
  explicit StrictBuilder(const ReadLimits& limits) : limits_(limits) {}

  [[nodiscard]] Result<Value> run(std::string_view text) && {
    if (!Value::sax_parse(text.begin(), text.end(), this, nlohmann::detail::input_format_t::json,
                          /*strict=*/true, /*ignore_comments=*/false)) {
      return fail(error::Json{error_.empty() ? std::string("unreadable JSON") : std::move(error_)});
    }
    return std::move(root_);
  }

  bool null() override { return put(Value(nullptr)); }
  bool boolean(bool value) override { return put(Value(value)); }
  bool number_integer(number_integer_t value) override { return put(Value(value)); }
  bool number_unsigned(number_unsigned_t value) override { return put(Value(value)); }
  bool number_float(number_float_t value, const string_t&) override { return put(Value(value)); }
  bool string(string_t& value) override { return fits(value) && put(Value(std::move(value))); }
  bool binary(binary_t& value) override { return put(Value::binary(std::move(value))); }  // not in JSON text

  bool start_object(std::size_t) override { return open(Value::object()); }
  bool start_array(std::size_t) override { return open(Value::array()); }
  bool end_object() override { return close(); }
  bool end_array() override { return close(); }

  bool key(string_t& name) override {
    if (!fits(name)) return false;
    auto& members = open_.back()->get_ref<Value::object_t&>();
    auto [slot, added] = members.try_emplace(name);
    if (!added) {
      const bool refused = limits_.duplicates == ReadLimits::Duplicates::AnyDepth || open_.size() == 1;
      if (refused) return refuse(fmt::format("duplicate field `{}`", name));
      slot->second = Value();  // the later value replaces the earlier one
    }
    member_ = &slot->second;
    return true;
  }

  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) override {
    if (error_.empty()) error_ = library_message(e.what());
    return false;
  }

 private:
  bool refuse(std::string reason) {
    error_ = std::move(reason);
    return false;
  }

  bool fits(const string_t& text) {
    if (text.size() <= limits_.max_string_bytes) return true;
    return refuse(fmt::format("string longer than {} bytes", limits_.max_string_bytes));
  }

  // Places `value` where the parser stands: the root, the next element of
  // the innermost array, or the member whose key came last.
  Value* place(Value&& value) {
    if (open_.empty()) {
      root_ = std::move(value);
      return &root_;
    }
    Value& parent = *open_.back();
    if (parent.is_array()) {
      auto& elements = parent.get_ref<Value::array_t&>();
      elements.push_back(std::move(value));
      return &elements.back();
    }
    *member_ = std::move(value);
    return member_;
  }

  bool put(Value&& value) {
    place(std::move(value));
    return true;
  }

  bool open(Value&& container) {
    if (open_.size() >= limits_.max_depth) {
      return refuse(fmt::format("nesting deeper than {} levels", limits_.max_depth));
    }
    open_.push_back(place(std::move(container)));
    return true;
  }

  bool close() {
    open_.pop_back();
    return true;
  }

  const ReadLimits& limits_;
  Value root_;
  std::vector<Value*> open_;
  Value* member_ = nullptr;
  std::string error_;
};

}  // namespace

Result<Value> parse_strict(std::string_view text) { return parse_strict(text, ReadLimits{}); }

Result<Value> parse_strict(std::string_view text, const ReadLimits& limits) {
  return StrictBuilder(limits).run(text);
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
