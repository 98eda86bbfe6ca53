#pragma once
// Launch at login. The interface the autostart plug-in calls, the XDG form
// (an autostart entry the desktop session starts at login) and a recording
// fake for tests. Blocking file calls; the plug-in calls them on the GUI
// thread (small files in the user's config folder).
//
// XDG: the entry is $XDG_CONFIG_HOME/autostart/com.varrowick.desktop.desktop
// ($XDG_CONFIG_HOME defaults to ~/.config). Enabled means the file exists and
// does not say Hidden=true (the way a desktop's settings switch an entry
// off); enable writes the entry (replacing a hidden one), disable removes it.

#include <filesystem>
#include <string>
#include <vector>

#include <tl/expected.hpp>

namespace varrowick::desktop::platform {

class Autostart {
 public:
  virtual ~Autostart() = default;
  // Failures are texts the page shows as they stand.
  [[nodiscard]] virtual tl::expected<void, std::string> enable() = 0;
  [[nodiscard]] virtual tl::expected<void, std::string> disable() = 0;
  [[nodiscard]] virtual tl::expected<bool, std::string> is_enabled() = 0;
};

class XdgAutostart final : public Autostart {
 public:
  // `program`: the absolute path the entry starts.
  XdgAutostart(std::filesystem::path entry_file, std::filesystem::path program);

  // $XDG_CONFIG_HOME/autostart/com.varrowick.desktop.desktop, or under
  // ~/.config when the variable is unset or not absolute.
  [[nodiscard]] static std::filesystem::path default_entry_file();
  // This program's absolute path (/proc/self/exe).
  [[nodiscard]] static std::filesystem::path current_program();

  tl::expected<void, std::string> enable() override;
  tl::expected<void, std::string> disable() override;
  tl::expected<bool, std::string> is_enabled() override;

  [[nodiscard]] const std::filesystem::path& entry_file() const { return entry_file_; }

 private:
  std::filesystem::path entry_file_;
  std::filesystem::path program_;
};

// The text of the entry for `program`; fails for a path that a desktop entry
// cannot carry (a line break in it).
[[nodiscard]] tl::expected<std::string, std::string> autostart_entry_text(const std::filesystem::path& program);

// Whether the text of an entry switches it off (Hidden=true in its
// [Desktop Entry] group).
[[nodiscard]] bool entry_is_hidden(std::string_view text);

// Remembers the calls and answers from its fields.
class RecordingAutostart final : public Autostart {
 public:
  tl::expected<void, std::string> enable() override;
  tl::expected<void, std::string> disable() override;
  tl::expected<bool, std::string> is_enabled() override;

  std::vector<std::string> calls;  // "enable", "disable", "is_enabled"
  bool enabled = false;
  std::string failure;  // non-empty: every call fails with it
};

}  // namespace varrowick::desktop::platform
