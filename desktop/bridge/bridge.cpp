#include "desktop/bridge/bridge.hpp"

#include <atomic>
#include <memory>
#include <utility>

#include <QMetaObject>

namespace varrowick::desktop::bridge {

Bridge::Bridge(DispatchFn dispatch, QObject* parent) : QObject(parent), dispatch_(std::move(dispatch)) {}

void Bridge::invoke(const QString& name, const QString& argsJson, double callId) {
  const std::string name_utf8 = name.toStdString();
  const std::string args_utf8 = argsJson.isEmpty() ? std::string("{}") : argsJson.toStdString();
  // The dispatcher promises one answer; a second one would give the page a
  // reply for a call it no longer waits for, so it is dropped here.
  auto answered = std::make_shared<std::atomic<bool>>(false);
  dispatch_(name_utf8, args_utf8, [this, callId, answered](bool ok, std::string json) {
    if (answered->exchange(true)) return;
    post_reply(callId, ok, std::move(json));
  });
}

void Bridge::post_reply(double call_id, bool ok, std::string json) {
  // The bridge outlives the runtime whose threads call this (the shell stops
  // the runtime before it destroys the window).
  QMetaObject::invokeMethod(
      this, [this, call_id, ok, json = std::move(json)] { Q_EMIT reply(call_id, ok, QString::fromStdString(json)); },
      Qt::QueuedConnection);
}

void Bridge::post_event(std::string name, std::string json) {
  QMetaObject::invokeMethod(
      this,
      [this, name = std::move(name), json = std::move(json)] {
        Q_EMIT event(QString::fromStdString(name), QString::fromStdString(json));
      },
      Qt::QueuedConnection);
}

}  // namespace varrowick::desktop::bridge
