#include "core/parallel_transfer/records.hpp"

#include <algorithm>
#include <unordered_set>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/byte_order.hpp"
#include "core/limits.hpp"
#include "core/log.hpp"

namespace varrowick {

namespace {

tl::unexpected<VarrowickError> refuse(std::string message) { return fail(error::Protocol{std::move(message)}); }

// Length, version, magic, in that order, so that a short record of the wrong
// version is reported as short. `what` is "meta" or "ack".
Result<void> check_head(std::span<const std::uint8_t> bytes, std::size_t min_len,
                        const std::array<std::uint8_t, 4>& magic, std::string_view what) {
  if (bytes.size() < min_len) return refuse(fmt::format("{} too short", what));
  if (bytes[0] != SLOT_RECORD_VERSION) {
    return refuse(fmt::format("{} version mismatch: got {}, expected {}", what, bytes[0], SLOT_RECORD_VERSION));
  }
  if (!std::equal(magic.begin(), magic.end(), bytes.begin() + 1)) return refuse(fmt::format("{} magic mismatch", what));
  return {};
}

void put_head(std::uint8_t* out, const std::array<std::uint8_t, 4>& magic) {
  out[0] = SLOT_RECORD_VERSION;
  std::copy(magic.begin(), magic.end(), out + 1);
}

std::string index_out_of_range(std::uint64_t index, std::uint64_t count) {
  return fmt::format("chunk index {} out of range ({} chunks)", index, count);
}

// The same refusal with `prefix` in front of its text.
tl::unexpected<VarrowickError> prefixed(std::string_view prefix, const VarrowickError& error) {
  const auto* inner = error.as<error::Protocol>();
  return refuse(fmt::format("{}{}", prefix, inner != nullptr ? inner->message : error.display()));
}

// Longest reader message kept: the parser quotes the token it stopped at,
// which comes from the peer and may be as long as the frame.
constexpr std::size_t MAX_READER_MESSAGE = 256;

// nlohmann prefixes its messages with "[json.exception.<kind>.<id>] ".
std::string json_message(const nlohmann::json::exception& e) {
  std::string_view text = e.what();
  if (const auto end = text.find("] "); end != std::string_view::npos) text.remove_prefix(end + 2);
  if (text.size() <= MAX_READER_MESSAGE) return std::string(text);
  std::size_t cut = MAX_READER_MESSAGE;
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;  // not inside a UTF-8 sequence
  return fmt::format("{}...", text.substr(0, cut));
}

// Reads a WorkerAssignment straight from the parser's events, without
// building a document. Only the chunk list and the set of keys seen grow with
// the input, and each is checked against its cap before it grows.
// Unknown keys are skipped by depth. The first refusal stops the parse.
class AssignmentReader final : public nlohmann::json_sax<nlohmann::json> {
 public:
  [[nodiscard]] Result<WorkerAssignment> run(std::span<const std::uint8_t> bytes) && {
    const bool parsed =
        nlohmann::json::sax_parse(bytes.begin(), bytes.end(), this, nlohmann::detail::input_format_t::json, true);
    if (!parsed) return refuse(fmt::format("parse assignment: {}", error_.empty() ? "unreadable" : error_));
    if (!have_task_id_) return missing("task_id");
    if (!have_file_size_) return missing("file_size");
    if (!have_chunk_size_) return missing("chunk_size");
    if (!have_chunks_) return missing("chunks");
    return std::move(out_);
  }

  bool null() override { return scalar("null", std::nullopt); }
  bool boolean(bool value) override { return scalar(fmt::format("boolean `{}`", value), std::nullopt); }
  bool number_integer(number_integer_t value) override {
    // The lexer gives signed integers for negative numbers only.
    return scalar(fmt::format("integer `{}`", value), std::nullopt, /*out_of_range=*/true);
  }
  bool number_unsigned(number_unsigned_t value) override { return scalar({}, value); }
  bool number_float(number_float_t value, const string_t&) override {
    return scalar(fmt::format("floating point `{}`", value), std::nullopt);
  }
  bool string(string_t& value) override {
    if (depth_ == 1 && field_ == Field::TaskId) {
      out_.task_id = std::move(value);
      have_task_id_ = true;
      return true;
    }
    return scalar("string", std::nullopt);
  }
  bool binary(binary_t&) override { return scalar("bytes", std::nullopt); }

  bool start_object(std::size_t) override { return open("map", false); }
  bool end_object() override { return close(); }
  bool start_array(std::size_t) override { return open("sequence", true); }
  bool end_array() override { return close(); }

  bool key(string_t& name) override {
    if (depth_ != 1) return true;  // inside a skipped value
    if (seen_.contains(name)) return stop(fmt::format("duplicate field `{}`", name));
    if (seen_.size() >= WorkerAssignment::MAX_FIELDS) {
      return stop(fmt::format("more than {} fields", WorkerAssignment::MAX_FIELDS));
    }
    field_ = name == "task_id"      ? Field::TaskId
             : name == "file_size"  ? Field::FileSize
             : name == "chunk_size" ? Field::ChunkSize
             : name == "chunks"     ? Field::Chunks
                                    : Field::Unknown;
    seen_.insert(std::move(name));
    return true;
  }

  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) override {
    if (error_.empty()) error_ = json_message(e);
    return false;
  }

 private:
  enum class Field { Unknown, TaskId, FileSize, ChunkSize, Chunks };

  [[nodiscard]] static tl::unexpected<VarrowickError> missing(std::string_view key) {
    return refuse(fmt::format("parse assignment: missing field `{}`", key));
  }

  bool stop(std::string message) {
    error_ = std::move(message);
    return false;
  }

  [[nodiscard]] std::string_view expected() const {
    if (depth_ == 0) return "struct WorkerAssignment";
    if (in_chunks_) return "u64";
    switch (field_) {
      case Field::TaskId:
        return "a string";
      case Field::FileSize:
      case Field::ChunkSize:
        return "u64";
      case Field::Chunks:
        return "a sequence";
      case Field::Unknown:
        break;
    }
    return "";
  }

  // True when the value at this point is skipped: inside an unknown key's
  // value, or the value of an unknown key itself.
  [[nodiscard]] bool skipping() const {
    return depth_ > 2 || (depth_ == 2 && !in_chunks_) || (depth_ == 1 && field_ == Field::Unknown);
  }

  // A scalar value; `number` is set for a non-negative integer, `what`
  // describes any other value for the type error.
  bool scalar(const std::string& what, std::optional<std::uint64_t> number, bool out_of_range = false) {
    if (skipping()) return true;
    if (!number) {
      // A negative integer where a u64 belongs is a range error, elsewhere a type error.
      const bool range = out_of_range && expected() == "u64";
      return stop(fmt::format("invalid {}: {}, expected {}", range ? "value" : "type", what, expected()));
    }
    if (in_chunks_) {
      if (out_.chunks.size() >= WorkerAssignment::MAX_CHUNKS) {
        return stop(fmt::format("more than {} chunks", WorkerAssignment::MAX_CHUNKS));
      }
      out_.chunks.push_back(*number);
      return true;
    }
    if (field_ == Field::FileSize) {
      out_.file_size = *number;
      have_file_size_ = true;
      return true;
    }
    if (field_ == Field::ChunkSize) {
      out_.chunk_size = *number;
      have_chunk_size_ = true;
      return true;
    }
    return stop(fmt::format("invalid type: integer `{}`, expected {}", *number, expected()));
  }

  bool open(std::string_view what, bool is_array) {
    if (depth_ == 0 && !is_array) {
      depth_ = 1;
      return true;
    }
    if (depth_ == 1 && field_ == Field::Chunks && is_array) {
      depth_ = 2;
      in_chunks_ = true;
      have_chunks_ = true;
      return true;
    }
    if (!skipping()) return stop(fmt::format("invalid type: {}, expected {}", what, expected()));
    if (depth_ >= WorkerAssignment::MAX_DEPTH) return stop("nesting too deep");
    ++depth_;
    return true;
  }

  bool close() {
    --depth_;
    if (depth_ == 1) in_chunks_ = false;
    return true;
  }

  WorkerAssignment out_;
  std::unordered_set<std::string> seen_;
  std::string error_;
  std::size_t depth_ = 0;  // 1 inside the record, 2 inside one of its values, ...
  Field field_ = Field::Unknown;
  bool in_chunks_ = false;
  bool have_task_id_ = false;
  bool have_file_size_ = false;
  bool have_chunk_size_ = false;
  bool have_chunks_ = false;
};

}  // namespace

Result<std::uint64_t> chunk_count(std::uint64_t file_size, std::uint64_t chunk_size) {
  if (chunk_size == 0) return refuse("chunk size must be at least 1");
  const std::uint64_t count = file_size / chunk_size + (file_size % chunk_size != 0 ? 1 : 0);
  return std::max<std::uint64_t>(count, 1);
}

Result<ChunkSpan> chunk_span(std::uint64_t index, std::uint64_t file_size, std::uint64_t chunk_size) {
  const auto count = chunk_count(file_size, chunk_size);
  if (!count) return tl::unexpected(count.error());
  if (index >= *count) return refuse(index_out_of_range(index, *count));
  // With the index below the count the product stays within the file size,
  // but a wrong offset would mean writing elsewhere in the file: check it.
  std::uint64_t offset = 0;
  if (__builtin_mul_overflow(index, chunk_size, &offset) || offset > file_size) {
    return refuse(index_out_of_range(index, *count));
  }
  const std::uint64_t length = std::min(chunk_size, file_size - offset);
  if (length > UINT32_MAX) {
    return refuse(fmt::format("chunk {} length {} does not fit a chunk header", index, length));
  }
  return ChunkSpan{offset, static_cast<std::uint32_t>(length)};
}

std::array<std::uint8_t, WorkerChunkMeta::LEN> WorkerChunkMeta::encode() const {
  std::array<std::uint8_t, LEN> out{};
  put_head(out.data(), MAGIC);
  put_le(out.data() + 5, chunk_index);
  put_le(out.data() + 13, offset);
  put_le(out.data() + 21, length);
  return out;
}

Result<WorkerChunkMeta> WorkerChunkMeta::decode(std::span<const std::uint8_t> bytes) {
  if (auto head = check_head(bytes, LEN, MAGIC, "meta"); !head) return tl::unexpected(head.error());
  return WorkerChunkMeta{get_le<std::uint64_t>(bytes.data() + 5), get_le<std::uint64_t>(bytes.data() + 13),
                         get_le<std::uint32_t>(bytes.data() + 21)};
}

Result<void> WorkerChunkMeta::check_geometry(std::uint64_t file_size, std::uint64_t chunk_size) const {
  const auto span = chunk_span(chunk_index, file_size, chunk_size);
  if (!span) return prefixed("chunk meta: ", span.error());
  if (span->offset != offset || span->length != length) {
    return refuse(
        fmt::format("chunk meta: chunk {} lies at offset {} with {} bytes, header says offset {} with {} bytes",
                    chunk_index, span->offset, span->length, offset, length));
  }
  return {};
}

ChunkNackReason chunk_nack_reason_from_byte(std::uint8_t byte) {
  return byte == static_cast<std::uint8_t>(ChunkNackReason::RecvWatchdogInterrupted)
             ? ChunkNackReason::RecvWatchdogInterrupted
             : ChunkNackReason::ChunkHashMismatch;
}

std::string_view chunk_nack_reason_name(ChunkNackReason reason) {
  return reason == ChunkNackReason::RecvWatchdogInterrupted ? "RecvWatchdogInterrupted" : "ChunkHashMismatch";
}

std::vector<std::uint8_t> ChunkAck::encode() const {
  std::vector<std::uint8_t> out;
  out.reserve(LEN_WITH_REASON);
  out.resize(LEN);
  put_head(out.data(), MAGIC);
  put_le(out.data() + 5, chunk_index);
  out[13] = ok ? 1 : 0;
  if (reason) out.push_back(static_cast<std::uint8_t>(*reason));
  return out;
}

Result<ChunkAck> ChunkAck::decode(std::span<const std::uint8_t> bytes) {
  if (auto head = check_head(bytes, LEN, MAGIC, "ack"); !head) return tl::unexpected(head.error());
  ChunkAck ack{get_le<std::uint64_t>(bytes.data() + 5), bytes[13] != 0, std::nullopt};
  if (!ack.ok && bytes.size() >= LEN_WITH_REASON) ack.reason = chunk_nack_reason_from_byte(bytes[14]);
  return ack;
}

std::vector<std::uint8_t> WorkerAssignment::serialize() const {
  const std::string id = nlohmann::json(task_id).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  std::string text;
  text.reserve(64 + id.size() + 21 * chunks.size());
  fmt::format_to(std::back_inserter(text), R"({{"task_id":{},"file_size":{},"chunk_size":{},"chunks":[)", id, file_size,
                 chunk_size);
  for (std::size_t i = 0; i < chunks.size(); ++i) {
    if (i != 0) text.push_back(',');
    fmt::format_to(std::back_inserter(text), "{}", chunks[i]);
  }
  text.append("]}");
  return {text.begin(), text.end()};
}

Result<WorkerAssignment> WorkerAssignment::parse(std::span<const std::uint8_t> bytes) {
  return AssignmentReader{}.run(bytes);
}

Result<void> WorkerAssignment::validate(std::string_view expected_task_id, std::uint64_t expected_file_size) const {
  // The task id came from the peer: it is compared, never echoed.
  if (task_id != expected_task_id)
    return refuse(fmt::format("assignment: task id mismatch (expected {})", expected_task_id));
  if (file_size != expected_file_size) {
    return refuse(fmt::format("assignment: file size mismatch: got {}, expected {}", file_size, expected_file_size));
  }
  const auto count = chunk_count(file_size, chunk_size);
  if (!count) return prefixed("assignment: ", count.error());
  // Chunk 0 is the longest one: if its length fits the header, all do.
  const auto first = chunk_span(0, file_size, chunk_size);
  if (!first) return prefixed("assignment: ", first.error());
  // Each chunk goes as one data frame: a longer one could never be sent.
  if (first->length > MAX_FRAME_LEN) {
    return refuse(
        fmt::format("assignment: chunks of {} bytes exceed the frame limit ({} bytes)", first->length, MAX_FRAME_LEN));
  }
  for (const std::uint64_t index : chunks) {
    if (index >= *count) return refuse("assignment: " + index_out_of_range(index, *count));
  }
  std::vector<std::uint64_t> sorted = chunks;
  std::sort(sorted.begin(), sorted.end());
  if (const auto repeat = std::adjacent_find(sorted.begin(), sorted.end()); repeat != sorted.end()) {
    return refuse(fmt::format("assignment: chunk index {} listed twice", *repeat));
  }
  return {};
}

void rollback_chunk_to_pending(const ChunkManifest& manifest, std::uint64_t chunk_index) {
  const auto logger = log::get("varrowick_core::parallel_transfer");
  // set_state refuses an index outside the manifest: a one-byte write past
  // its end would lengthen the file and break its layout.
  if (auto written = manifest.set_state(chunk_index, ChunkManifest::PENDING); !written) {
    logger->warn("rollback_chunk_to_pending: set_state failed for chunk {}: {}", chunk_index,
                 written.error().display());
    return;
  }
  if (auto synced = manifest.sync_data(); !synced) {
    logger->warn("rollback_chunk_to_pending: sync_data failed for chunk {}: {}", chunk_index, synced.error().display());
  }
}

}  // namespace varrowick
