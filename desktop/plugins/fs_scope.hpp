#pragma once
// The file-system plug-in's scope and its three operations (create a
// folder, test existence, write a file), confined to the shell's
// application-data folder ($APPDATA) and everything below it. Reading file
// contents is not offered at all.
//
// The check, for a path as the page gives it:
//   1. it must be absolute and have no ".." component (refused as given,
//      so "$APPDATA/../x" cannot walk out lexically);
//   2. it is normalised lexically ("." and repeated separators go);
//   3. its longest existing prefix is resolved with canonical() (symlinks
//      followed) and the rest appended, the root likewise;
//   4. the result must be the root itself or lie below it, compared
//      component by component.
// Anything else is refused with "forbidden path: " followed by the path as
// given.
//
// The operations then open the root and walk down to the target one folder
// at a time with O_NOFOLLOW, and create or write the last component relative
// to its folder with O_NOFOLLOW: a symlink planted anywhere below the root
// after the check is not followed, and a write through it is refused with
// the same "forbidden path: " text (an exclusive write onto a symlink fails
// as a taken name instead). Other failures are "<path>: <the
// system's text>".
//
// Blocking file calls on small paths; the plug-in runs them on the GUI
// thread. Nothing here holds state between calls.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <span>
#include <string>
#include <string_view>

#include <tl/expected.hpp>

namespace varrowick::desktop {

[[nodiscard]] std::string forbidden_path_text(std::string_view path);
// "<path>: File exists", the failure of an exclusive write onto a taken name.
[[nodiscard]] std::string file_exists_text(std::string_view path);

class FsScope {
 public:
  explicit FsScope(std::filesystem::path app_data) : root_(std::move(app_data)) {}
  // For tests: `between_check_and_open` runs after an operation's check and
  // before it opens anything, where another process could plant a symlink.
  FsScope(std::filesystem::path app_data, std::function<void()> between_check_and_open)
      : root_(std::move(app_data)), between_check_and_open_(std::move(between_check_and_open)) {}

  [[nodiscard]] const std::filesystem::path& root() const { return root_; }

  // The part of `path` below the resolved root (empty for the root itself),
  // or the refusal text.
  [[nodiscard]] tl::expected<std::filesystem::path, std::string> check(std::string_view path) const;

  // The operations; each checks `path` first.
  [[nodiscard]] tl::expected<void, std::string> mkdir(std::string_view path, bool recursive) const;
  [[nodiscard]] tl::expected<bool, std::string> exists(std::string_view path) const;
  // Creates or replaces the file; its folder must exist. With CreateNew
  // the file is created exclusively: a name that is taken (by anything,
  // a symlink included) fails with file_exists_text and changes nothing.
  enum class Write : std::uint8_t { Replace, CreateNew };
  [[nodiscard]] tl::expected<void, std::string> write_file(std::string_view path, std::span<const std::uint8_t> data,
                                                           Write mode = Write::Replace) const;

 private:
  std::filesystem::path root_;
  std::function<void()> between_check_and_open_;
};

}  // namespace varrowick::desktop
