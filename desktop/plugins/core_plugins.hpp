#pragma once
// The plug-in operations that need no window, put on the gate's allow-list:
//   plugin:event|listen      {event: string, handler: number} -> id (number)
//   plugin:event|unlisten    {event: string, eventId: number} -> null
//   plugin:path|resolve_directory {directory: "AppData"} -> $APPDATA (text);
//                            any other directory is refused
//   plugin:path|join         {paths: string[]} -> the joined, lexically
//                            normalised path
//   plugin:fs|mkdir          {path, options?: {recursive?: bool}} -> null
//   plugin:fs|exists         {path} -> boolean
//   plugin:fs|write_file     {path, data: base64 text, options?: {createNew?:
//                            bool}} -> null; createNew: only onto a free name
//                            (a taken one fails with "<path>: File exists")
//   plugin:autostart|enable {} / disable {} -> null; is_enabled {} -> boolean
// The fs operations are confined to $APPDATA (see fs_scope.hpp). Listening
// is bookkeeping only: the bridge sends every event and the page hands it to
// its own listeners of that name.
//
// Every operation runs on the GUI thread and answers at once.

#include <filesystem>

#include "desktop/platform/autostart.hpp"
#include "desktop/plugins/plugin_gate.hpp"

namespace varrowick::desktop {

struct PluginPlaces {
  std::filesystem::path app_data;  // $APPDATA

  // $XDG_DATA_HOME/com.varrowick.desktop; $XDG_DATA_HOME defaults to
  // ~/.local/share (and is ignored unless absolute).
  [[nodiscard]] static PluginPlaces from_environment();
};

// `autostart` must outlive the gate.
void register_core_plugins(PluginGate& gate, const PluginPlaces& places, platform::Autostart& autostart);

}  // namespace varrowick::desktop
