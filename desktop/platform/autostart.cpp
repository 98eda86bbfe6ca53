/*
 * Writes, removes and reads back the desktop entry that starts the program at login. enable turns
 * the program path into entry text, quoting it for the Exec line, and replaces the file in one
 * step; is_enabled reads that file again and lets entry_is_hidden judge it. Nothing about the
 * entry is cached, so a change made by the desktop's settings shows on the next call. The
 * recording fake touches no file.
 */
#include "desktop/platform/autostart.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <system_error>

#include <fmt/format.h>

#include "core/atomic_file.hpp"
#include "desktop/platform/entry_text.hpp"

namespace varrowick::desktop::platform {

namespace {

constexpr std::string_view ENTRY_NAME = "com.varrowick.desktop.desktop";

// One argument of an Exec line: always quoted; inside the quotes the
// quotation mark, the backtick, the dollar sign and the backslash are
// escaped, then every backslash doubled by the string-value rule, and a
// per cent sign written twice so it is no field code.
std::string exec_argument(std::string_view arg) {
  // Two passes, because a reader undoes the string-value escapes first and the quoting second. A
  // dollar sign becomes `\$` in this loop and `\\$` in the next; a single backslash becomes two
  // here and four there.
  std::string quoted;
  for (const char c : arg) {
    if (c == '"' || c == '`' || c == '$' || c == '\\') quoted += '\\';
    quoted += c;
  }
  std::string out = "\"";
  for (const char c : quoted) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '%') {
      out += "%%";
    } else {
      out += c;
    }
  }
  out += '"';
  return out;
}

}  // namespace

tl::expected<std::string, std::string> autostart_entry_text(const std::filesystem::path& program) {
  const std::string path = program.string();
  // A line break would end the Exec line and let the rest of the path be read as further keys;
  // exec_argument passes these characters through unescaped, so they are refused here.
  if (path.find_first_of("\n\r") != std::string::npos || path.find('\0') != std::string::npos) {
    return tl::unexpected(std::string("the program's path cannot be written into an autostart entry"));
  }
  return fmt::format(
      "[Desktop Entry]\n"
      "Type=Application\n"
      "Name=Varrowick\n"
      "Exec={}\n"
      "Terminal=false\n"
      "X-GNOME-Autostart-enabled=true\n",
      exec_argument(path));
}

// Each group header switches in_main_group on or off, so a Hidden=true in a later group does not
// count. The first match decides, and the value must be exactly "true": "True" or "1" leave the
// entry on.
bool entry_is_hidden(std::string_view text) {
  bool in_main_group = false;
  while (!text.empty()) {
    const auto end = text.find('\n');
    const std::string_view line = trim_entry_blanks(text.substr(0, end));
    // A last line without a line break was taken whole above (substr clamps npos); the empty view
    // then ends the loop.
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    if (line.starts_with('[')) {
      in_main_group = line == "[Desktop Entry]";
      continue;
    }
    if (!in_main_group) continue;
    const auto eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    // A commented-out "#Hidden=true" has the key "#Hidden" and so does not match.
    if (trim_entry_blanks(line.substr(0, eq)) == "Hidden" && trim_entry_blanks(line.substr(eq + 1)) == "true")
      return true;
  }
  return false;
}

XdgAutostart::XdgAutostart(std::filesystem::path entry_file, std::filesystem::path program)
    : entry_file_(std::move(entry_file)), program_(std::move(program)) {}

std::filesystem::path XdgAutostart::default_entry_file() {
  std::filesystem::path config;
  if (const char* xdg = std::getenv("XDG_CONFIG_HOME"); xdg != nullptr && std::filesystem::path(xdg).is_absolute()) {
    config = xdg;
  } else {
    const char* home = std::getenv("HOME");
    // Without HOME the entry's path is relative to the working directory.
    config = std::filesystem::path(home != nullptr ? home : ".") / ".config";
  }
  return config / "autostart" / ENTRY_NAME;
}

std::filesystem::path XdgAutostart::current_program() {
  std::error_code ec;
  auto path = std::filesystem::read_symlink("/proc/self/exe", ec);
  // An empty path stands for failure; enable then refuses it, because an empty path is not
  // absolute.
  return ec ? std::filesystem::path() : path;
}

tl::expected<void, std::string> XdgAutostart::enable() {
  if (!program_.is_absolute()) return tl::unexpected(std::string("the program's own path is not known"));
  auto text = autostart_entry_text(program_);
  if (!text) return tl::unexpected(std::move(text).error());
  std::error_code ec;
  // A folder that is already there is no error.
  std::filesystem::create_directories(entry_file_.parent_path(), ec);
  if (ec) return tl::unexpected(fmt::format("{}: {}", entry_file_.parent_path().string(), ec.message()));
  if (auto written = write_file_atomically(entry_file_, *text, 0644); !written) {
    return tl::unexpected(written.error().display());
  }
  return {};
}

tl::expected<void, std::string> XdgAutostart::disable() {
  // An entry that is already gone counts as success, so disable may be repeated.
  if (::unlink(entry_file_.c_str()) != 0 && errno != ENOENT) {
    return tl::unexpected(fmt::format("{}: {}", entry_file_.string(), std::generic_category().message(errno)));
  }
  return {};
}

tl::expected<bool, std::string> XdgAutostart::is_enabled() {
  std::error_code ec;
  const auto status = std::filesystem::status(entry_file_, ec);
  // Tested before `ec`, which may be set for a missing file too: that is the plain answer "off",
  // not a failure. status follows links, so a dangling link is also "off".
  if (status.type() == std::filesystem::file_type::not_found) return false;
  if (ec) return tl::unexpected(fmt::format("{}: {}", entry_file_.string(), ec.message()));
  std::ifstream in(entry_file_, std::ios::binary);
  if (!in) return tl::unexpected(fmt::format("{}: the autostart entry cannot be read", entry_file_.string()));
  std::ostringstream text;
  text << in.rdbuf();
  return !entry_is_hidden(text.str());
}

tl::expected<void, std::string> RecordingAutostart::enable() {
  calls.emplace_back("enable");
  // The call is recorded before this test, so failed calls are listed too, while `enabled` keeps
  // its value.
  if (!failure.empty()) return tl::unexpected(failure);
  enabled = true;
  return {};
}

tl::expected<void, std::string> RecordingAutostart::disable() {
  calls.emplace_back("disable");
  if (!failure.empty()) return tl::unexpected(failure);
  enabled = false;
  return {};
}

tl::expected<bool, std::string> RecordingAutostart::is_enabled() {
  calls.emplace_back("is_enabled");
  if (!failure.empty()) return tl::unexpected(failure);
  return enabled;
}

}  // namespace varrowick::desktop::platform
