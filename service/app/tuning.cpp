// Transfer tuning values, read from the settings table at every call.

#include <charconv>
#include <limits>
#include <string_view>

#include "service/app/service_parts.hpp"

namespace varrowick {

namespace {

constexpr std::uint64_t MIB = 1024 * 1024;

// An unsigned decimal with at most one leading "+"; nothing else is allowed
// (no sign, no white space, no trimming). Too wide for T counts as invalid.
template <class T>
std::optional<T> parse_unsigned(std::string_view text) {
  // Only one plus is dropped, so "+8" reads as 8, while "+" alone ends up empty and "++8" fails
  // the digit check.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  T value{};
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // A number too wide for T sets ec, so for 32 bits "4294967296" gives no value instead of a
  // wrapped one.
  if (ec != std::errc{} || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// `fallback` is returned without passing through `for_zero` or `upper`, so it must itself lie in
// range.
struct TuningKey {
  std::string_view key;
  std::uint64_t fallback;
  std::uint64_t for_zero;
  std::uint64_t upper;
};

template <class T>
T read_tuning(const Database& db, const TuningKey& t) {
  auto stored = db.get_setting(t.key);
  // A failed read and a missing setting end alike, so callers get a usable number and no error.
  if (!stored || !*stored) return static_cast<T>(t.fallback);
  auto parsed = parse_unsigned<T>(**stored);
  if (!parsed) return static_cast<T>(t.fallback);
  std::uint64_t value = *parsed;
  // A stored zero is replaced before the cap applies. For PARALLEL_WORKERS, "0" gives 1, "20"
  // gives 8 and "abc" gives 3.
  if (value == 0) value = t.for_zero;
  if (value > t.upper) value = t.upper;
  return static_cast<T>(value);
}

constexpr std::uint64_t NO_BOUND = std::numeric_limits<std::uint64_t>::max();

constexpr TuningKey MAX_CONCURRENT_TASKS{"transfer.max_concurrent_tasks", 3, 1, 16};
constexpr TuningKey PARALLEL_WORKERS{"transfer.parallel_workers", 3, 1, 8};
constexpr TuningKey CHUNK_SIZE_MB{"transfer.chunk_size_mb", 2, 1, 16};
constexpr TuningKey POOL_BASE_WORKERS{"transfer.pool_base_workers", 4, 1, 8};
// Kept below the point where the byte count would overflow.
constexpr TuningKey BIG_FILE_THRESHOLD_MB{"transfer.big_file_threshold_mb", 50, 0, NO_BOUND / MIB};
constexpr TuningKey BIG_FILE_WORKERS{"transfer.big_file_workers", 8, 1, 8};
constexpr TuningKey MAX_CONCURRENT_FILES{"transfer.max_concurrent_files", 5, 1, 16};

}  // namespace

// Each field is a separate database read, so a setting changed meanwhile can leave old and new
// values side by side.
worker_pool::PoolConfig Tuning::pool_config() const {
  worker_pool::PoolConfig config;
  config.pool_base_workers = read_tuning<std::uint32_t>(*db_, POOL_BASE_WORKERS);
  config.big_file_threshold = read_tuning<std::uint64_t>(*db_, BIG_FILE_THRESHOLD_MB) * MIB;
  config.big_file_workers = read_tuning<std::uint32_t>(*db_, BIG_FILE_WORKERS);
  config.max_concurrent_files = read_tuning<std::uint32_t>(*db_, MAX_CONCURRENT_FILES);
  return config;
}

std::uint32_t Tuning::max_concurrent_tasks() const { return read_tuning<std::uint32_t>(*db_, MAX_CONCURRENT_TASKS); }

// Parsed as 64 bits, "5000000000" is capped to 8; a 32-bit read would reject it and use the
// fallback.
std::uint64_t Tuning::parallel_workers() const { return read_tuning<std::uint64_t>(*db_, PARALLEL_WORKERS); }

std::uint32_t Tuning::parallel_chunk_size() const {
  // The cap of 16 keeps the 32-bit product at 16,777,216 or less; from 4096 upwards it would wrap.
  return read_tuning<std::uint32_t>(*db_, CHUNK_SIZE_MB) * static_cast<std::uint32_t>(MIB);
}

}  // namespace varrowick
