#include "desktop/plugins/qt_plugins.hpp"

#include <optional>
#include <utility>

#include <QApplication>
#include <QPalette>
#include <QUrl>
#include <QWindow>

#include "desktop/context/web_policy.hpp"

namespace varrowick::desktop::plugins {

namespace {

std::string error_json(std::string_view text) {
  std::string out;
  json::append_string(out, text);
  return out;
}

void ok(const PluginReply& reply, const json::Value& value) { reply(true, value.dump()); }
void fail(const PluginReply& reply, std::string_view text) { reply(false, error_json(text)); }

// Keys of an optional options object; a present key of the wrong type is an
// error naming it.
struct OptionReader {
  const json::Value* object = nullptr;
  std::string op;
  std::optional<std::string> error;

  const json::Value* find(const char* key) {
    if (object == nullptr) return nullptr;
    const auto it = object->find(key);
    if (it == object->end() || it->is_null()) return nullptr;
    return &*it;
  }
  std::optional<std::string> text(const char* key) {
    const json::Value* v = find(key);
    if (v == nullptr) return std::nullopt;
    if (!v->is_string()) {
      wrong(key, "a string");
      return std::nullopt;
    }
    return v->get<std::string>();
  }
  bool flag(const char* key) {
    const json::Value* v = find(key);
    if (v == nullptr) return false;
    if (!v->is_boolean()) {
      wrong(key, "a boolean");
      return false;
    }
    return v->get<bool>();
  }
  std::vector<platform::FileFilter> filters() {
    std::vector<platform::FileFilter> out;
    const json::Value* v = find("filters");
    if (v == nullptr) return out;
    if (!v->is_array()) {
      wrong("filters", "a list");
      return out;
    }
    for (const json::Value& f : *v) {
      const auto name = f.find("name");
      const auto extensions = f.find("extensions");
      if (!f.is_object() || name == f.end() || !name->is_string() || extensions == f.end() || !extensions->is_array()) {
        wrong("filters", "a list of {name, extensions}");
        return {};
      }
      platform::FileFilter filter{name->get<std::string>(), {}};
      for (const json::Value& e : *extensions) {
        if (!e.is_string()) {
          wrong("filters", "a list of {name, extensions}");
          return {};
        }
        filter.extensions.push_back(e.get<std::string>());
      }
      out.push_back(std::move(filter));
    }
    return out;
  }
  void wrong(const char* key, const char* expected) {
    if (!error) error = op + ": options." + key + " must be " + expected;
  }
};

std::optional<OptionReader> options_of(const json::Value& args, std::string op, const PluginReply& reply) {
  OptionReader reader{nullptr, std::move(op), std::nullopt};
  if (args.is_object()) {
    const auto it = args.find("options");
    if (it != args.end() && !it->is_null()) {
      if (!it->is_object()) {
        fail(reply, reader.op + ": options must be an object");
        return std::nullopt;
      }
      reader.object = &*it;
    }
  }
  return reader;
}

std::optional<std::uint32_t> rid_of(const json::Value& args) {
  if (!args.is_object()) return std::nullopt;
  const auto it = args.find("rid");
  if (it == args.end() || !it->is_number_unsigned()) return std::nullopt;
  return it->get<std::uint32_t>();
}

json::Value size_json(const QSize& size) { return json::Value{{"width", size.width()}, {"height", size.height()}}; }

void add_window_ops(const PluginAdder& add, QPointer<QWidget> window) {
  auto query = [&add, window](const char* name, std::function<json::Value(QWidget&)> read) {
    add(std::string("plugin:window|") + name, [window, read](const json::Value&, PluginReply reply) {
      if (window.isNull()) {
        fail(reply, "window not found");
        return;
      }
      ok(reply, read(*window));
    });
  };
  query("is_maximized", [](QWidget& w) { return json::Value(w.isMaximized()); });
  query("is_focused", [](QWidget& w) { return json::Value(w.isActiveWindow()); });
  query("is_minimized", [](QWidget& w) { return json::Value(w.isMinimized()); });
  query("is_fullscreen", [](QWidget& w) { return json::Value(w.isFullScreen()); });
  query("is_visible", [](QWidget& w) { return json::Value(w.isVisible()); });
  // Sizes in device pixels, as the page's window interface reports them.
  query("inner_size", [](QWidget& w) { return size_json(w.size() * w.devicePixelRatioF()); });
  query("outer_size", [](QWidget& w) { return size_json(w.frameGeometry().size() * w.devicePixelRatioF()); });
  query("scale_factor", [](QWidget& w) { return json::Value(w.devicePixelRatioF()); });
  query("title", [](QWidget& w) { return json::Value(w.windowTitle().toStdString()); });
  query("theme", [](QWidget& w) {
    // Light text on the window colour means a dark scheme.
    const QPalette palette = w.palette();
    const bool dark = palette.color(QPalette::Window).lightness() < palette.color(QPalette::WindowText).lightness();
    return json::Value(dark ? "dark" : "light");
  });
  add("plugin:window|start_dragging", [window](const json::Value&, PluginReply reply) {
    QWindow* handle = window.isNull() ? nullptr : window->windowHandle();
    if (handle == nullptr) {
      fail(reply, "window not found");
      return;
    }
    // A system without a window manager's move simply does not move it.
    handle->startSystemMove();
    ok(reply, nullptr);
  });
}

void add_dialog_ops(const PluginAdder& add, platform::FileDialogs* dialogs) {
  add("plugin:dialog|open", [dialogs](const json::Value& args, PluginReply reply) {
    auto reader = options_of(args, "dialog open", reply);
    if (!reader) return;
    platform::OpenDialogOptions options;
    options.title = reader->text("title");
    options.multiple = reader->flag("multiple");
    options.directory = reader->flag("directory");
    options.default_path = reader->text("defaultPath");
    options.filters = reader->filters();
    if (reader->error) {
      fail(reply, *reader->error);
      return;
    }
    const auto chosen = dialogs->open(options);
    if (!chosen) {
      ok(reply, nullptr);
    } else if (options.multiple) {
      ok(reply, json::Value(*chosen));
    } else {
      ok(reply, json::Value(chosen->front()));
    }
  });
  add("plugin:dialog|save", [dialogs](const json::Value& args, PluginReply reply) {
    auto reader = options_of(args, "dialog save", reply);
    if (!reader) return;
    platform::SaveDialogOptions options;
    options.title = reader->text("title");
    options.default_path = reader->text("defaultPath");
    options.filters = reader->filters();
    if (reader->error) {
      fail(reply, *reader->error);
      return;
    }
    const auto chosen = dialogs->save(options);
    ok(reply, chosen ? json::Value(*chosen) : json::Value(nullptr));
  });
}

void add_clipboard_ops(const PluginAdder& add, platform::Clipboard* clipboard, ImageHandles* images) {
  add("plugin:clipboard-manager|read_text",
      [clipboard](const json::Value&, PluginReply reply) { ok(reply, json::Value(clipboard->text())); });
  add("plugin:clipboard-manager|write_text", [clipboard](const json::Value& args, PluginReply reply) {
    const auto it = args.is_object() ? args.find("text") : args.end();
    if (!args.is_object() || it == args.end() || !it->is_string()) {
      fail(reply, "clipboard write_text: text must be a string");
      return;
    }
    clipboard->set_text(it->get<std::string>());
    ok(reply, nullptr);
  });
  add("plugin:clipboard-manager|read_image", [clipboard, images](const json::Value&, PluginReply reply) {
    std::optional<QImage> image = clipboard->image();
    if (!image) {
      fail(reply, "the clipboard holds no image");
      return;
    }
    ok(reply, json::Value{{"rid", images->add(std::move(*image))}});
  });
  add("plugin:image|size", [images](const json::Value& args, PluginReply reply) {
    const auto rid = rid_of(args);
    const QImage* image = rid ? images->find(*rid) : nullptr;
    if (image == nullptr) {
      fail(reply, "image resource not found");
      return;
    }
    ok(reply, size_json(image->size()));
  });
  add("plugin:image|rgba", [images](const json::Value& args, PluginReply reply) {
    const auto rid = rid_of(args);
    const QImage* image = rid ? images->find(*rid) : nullptr;
    if (image == nullptr) {
      fail(reply, "image resource not found");
      return;
    }
    ok(reply, json::Value(rgba_bytes(*image).toBase64().toStdString()));
  });
}

void add_shell_ops(const PluginAdder& add, platform::UrlOpener* opener) {
  add("plugin:shell|open", [opener](const json::Value& args, PluginReply reply) {
    const auto it = args.is_object() ? args.find("path") : args.end();
    if (!args.is_object() || it == args.end() || !it->is_string()) {
      fail(reply, "shell open: path must be a string");
      return;
    }
    const QUrl url(QString::fromStdString(it->get<std::string>()), QUrl::StrictMode);
    if (!context::is_external_web_url(url)) {
      fail(reply, "shell open: only http and https addresses can be opened");
      return;
    }
    if (!opener->open(url)) {
      fail(reply, "shell open: the system could not open the address");
      return;
    }
    ok(reply, nullptr);
  });
}

}  // namespace

std::uint32_t ImageHandles::add(QImage image) {
  const std::uint32_t rid = next_++;
  images_.emplace(rid, std::move(image));
  while (images_.size() > KEPT) images_.erase(images_.begin());
  return rid;
}

const QImage* ImageHandles::find(std::uint32_t rid) const {
  const auto it = images_.find(rid);
  return it == images_.end() ? nullptr : &it->second;
}

QByteArray rgba_bytes(const QImage& image) {
  const QImage rgba = image.convertToFormat(QImage::Format_RGBA8888);
  QByteArray bytes;
  const qsizetype row = static_cast<qsizetype>(rgba.width()) * 4;
  bytes.reserve(row * rgba.height());
  for (int y = 0; y < rgba.height(); ++y) {
    bytes.append(reinterpret_cast<const char*>(rgba.constScanLine(y)), row);
  }
  return bytes;
}

void register_qt_plugins(const PluginAdder& add, QtPluginParts parts) {
  add_window_ops(add, parts.window);
  add_dialog_ops(add, parts.dialogs);
  add_clipboard_ops(add, parts.clipboard, parts.images);
  add_shell_ops(add, parts.opener);
}

}  // namespace varrowick::desktop::plugins
