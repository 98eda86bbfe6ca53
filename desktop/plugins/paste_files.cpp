/*
 * Stores pasted bytes in a folder per day without overwriting anything. store_paste makes the
 * folder through the scope, cleans the name once and then tries the variants built by candidate
 * until an exclusive create succeeds. Names are handled as UTF-8 and cut only between characters.
 * image_name supplies a name for a picture that has none and sends it through the same cleaning.
 */
#include "desktop/plugins/paste_files.hpp"

#include <algorithm>
#include <iterator>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "core/utf8.hpp"

namespace varrowick::desktop::paste {

namespace {

namespace fs = std::filesystem;

// Extensions up to this length survive the length cap.
constexpr std::size_t KEPT_EXTENSION_BYTES = 16;

// {stem, extension with its dot}; the extension starts at the last dot
// unless that is the first character.
std::pair<std::string_view, std::string_view> split_extension(std::string_view name) {
  // "a.tar.gz" splits into "a.tar" and ".gz", while ".profile" is all stem. The two parts always
  // join back to the input.
  const auto dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return {name, {}};
  return {name.substr(0, dot), name.substr(dot)};
}

// The longest prefix of well-formed `text` of at most `limit` bytes that
// ends on a character boundary.
std::string_view cut_utf8(std::string_view text, std::size_t limit) {
  std::size_t end = 0;
  while (end < text.size()) {
    // At least one byte is taken each round, so the loop ends even if the sequence length comes
    // back as 0. With a limit of 2, "a" followed by a two-byte character is cut to "a", since 1 +
    // 2 exceeds 2.
    const std::size_t n = std::max<std::size_t>(1, utf8::sequence_length(text.substr(end)));
    if (end + n > limit) break;
    end += n;
  }
  return text.substr(0, end);
}

bool is_control(std::string_view character) {
  // Reads the first byte unchecked, so `character` must not be empty.
  const auto first = static_cast<unsigned char>(character[0]);
  if (character.size() == 1) return first < 0x20 || first == 0x7f;
  // C1: U+0080 to U+009F, encoded C2 80 to C2 9F.
  return character.size() == 2 && first == 0xc2 && static_cast<unsigned char>(character[1]) < 0xa0;
}

std::string_view trim_spaces(std::string_view text) {
  while (!text.empty() && text.front() == ' ') text.remove_prefix(1);
  while (!text.empty() && text.back() == ' ') text.remove_suffix(1);
  return text;
}

}  // namespace

std::string day_folder(const std::tm& local) {
  return fmt::format("{:04}-{:02}-{:02}", local.tm_year + 1900, local.tm_mon + 1, local.tm_mday);
}

std::string image_name(const std::tm& local, std::string_view mime_type) {
  const auto slash = mime_type.find('/');
  std::string_view subtype = slash == std::string_view::npos ? std::string_view() : mime_type.substr(slash + 1);
  // Parameters after ";" are dropped: "image/svg+xml; charset=utf-8" gives "svg+xml". With no ";",
  // find returns npos and the whole subtype is kept.
  subtype = trim_spaces(subtype.substr(0, subtype.find(';')));
  std::string extension;
  // A separator left in the extension would make clean_name discard everything before it,
  // including the timestamp.
  std::copy_if(subtype.begin(), subtype.end(), std::back_inserter(extension),
               [](char c) { return c != '/' && c != '\\'; });
  if (extension.empty()) extension = "png";
  return clean_name(fmt::format("paste_{:04}{:02}{:02}_{:02}{:02}{:02}.{}", local.tm_year + 1900, local.tm_mon + 1,
                                local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec, extension));
}

std::string clean_name(std::string_view name) {
  const std::string text = utf8::lossy(name);
  std::string_view last = text;
  if (const auto cut = last.find_last_of("/\\"); cut != std::string_view::npos) last.remove_prefix(cut + 1);

  std::string kept;
  for (std::size_t at = 0; at < last.size();) {
    const std::size_t n = std::max<std::size_t>(1, utf8::sequence_length(last.substr(at)));
    const std::string_view character = last.substr(at, n);
    if (!is_control(character)) kept.append(character);
    at += n;
  }
  // Trimming and the dot tests come after control characters are gone, because removing those can
  // expose a leading space or turn the name into "..".
  std::string out(trim_spaces(kept));
  if (out.empty() || out == "." || out == "..") return std::string(PASTE_FALLBACK_NAME);
  if (out.size() <= PASTE_NAME_MAX_BYTES) return out;

  const auto [stem, extension] = split_extension(out);
  // A short extension is kept whole and the stem gives up the bytes. A longer one is treated as
  // ordinary text and cut with the rest. The name cap must not be below KEPT_EXTENSION_BYTES, or
  // the subtraction would wrap.
  if (extension.size() <= KEPT_EXTENSION_BYTES) {
    return std::string(cut_utf8(stem, PASTE_NAME_MAX_BYTES - extension.size())) + std::string(extension);
  }
  return std::string(cut_utf8(out, PASTE_NAME_MAX_BYTES));
}

std::string candidate(std::string_view name, const std::tm& local, std::uint32_t attempt) {
  // For "a.png" at 09:05:07 the attempts 0, 1 and 2 give "a.png", "a_090507.png" and
  // "a_090507_2.png".
  if (attempt == 0) return std::string(name);
  const auto [stem, extension] = split_extension(name);
  std::string out = fmt::format("{}_{:02}{:02}{:02}", stem, local.tm_hour, local.tm_min, local.tm_sec);
  if (attempt >= 2) out += fmt::format("_{}", attempt);
  out += extension;
  return out;
}

tl::expected<fs::path, std::string> store_paste(const FsScope& scope, std::string_view name, const std::tm& local,
                                                std::span<const std::uint8_t> data) {
  const fs::path folder = scope.root() / PASTE_FOLDER / day_folder(local);
  if (auto made = scope.mkdir(folder.string(), true); !made) return tl::unexpected(std::move(made).error());
  const std::string clean = clean_name(name);
  for (std::uint32_t attempt = 0; attempt < PASTE_MAX_CANDIDATES; ++attempt) {
    const fs::path target = folder / candidate(clean, local, attempt);
    // The exclusive create is itself the test for a free name, so two pastes at the same moment
    // cannot both claim it.
    auto written = scope.write_file(target.string(), data, FsScope::Write::CreateNew);
    if (written) return target;
    // Errors are told apart by their text, so the same target string must go to write_file and to
    // the comparison.
    if (written.error() == file_exists_text(target.string())) continue;
    // A symlink under the name is refused by the scope's check before the
    // exclusive open sees it; it is a taken name all the same.
    std::error_code ec;
    if (written.error() == forbidden_path_text(target.string()) && fs::is_symlink(fs::symlink_status(target, ec))) {
      continue;
    }
    // Any other failure ends the search, and its text goes to the caller.
    return tl::unexpected(std::move(written).error());
  }
  return tl::unexpected(fmt::format("no free name for a pasted file in {}", folder.string()));
}

}  // namespace varrowick::desktop::paste
