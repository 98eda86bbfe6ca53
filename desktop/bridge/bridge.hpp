#pragma once
// The page's one door to the program: a QObject registered as "bridge" on the
// QWebChannel of the main window's page, and on no other page.
//
//   page -> shell   invoke(name, argsJson, callId)     one command or plug-in call
//   shell -> page   reply(callId, ok, json)            exactly one per call
//                   event(name, json)                  a UI event or a shell event
//
// ok: `json` is the result as JSON text ("null" for none); not ok: a JSON
// string holding the error text. The bridge checks nothing about a call: it
// hands it to the dispatcher, which knows the commands and the plug-in gate.
//
// Threads: the object lives on the GUI thread. Answers and events may come
// from any thread (the Asio runtime's); each crosses to the GUI thread as one
// queued call, so they reach the page in the order they were given.

#include <functional>
#include <string>
#include <string_view>

#include <QObject>
#include <QString>

namespace varrowick::desktop::bridge {

// Called exactly once per call, from any thread.
using ReplyFn = std::function<void(bool ok, std::string json)>;
// Called on the GUI thread for every call of the page.
using DispatchFn = std::function<void(std::string_view name, std::string_view args_json, ReplyFn reply)>;

class Bridge final : public QObject {
  Q_OBJECT
 public:
  explicit Bridge(DispatchFn dispatch, QObject* parent = nullptr);

  // From the page. `callId` is the page's number for matching the reply.
  Q_INVOKABLE void invoke(const QString& name, const QString& argsJson, double callId);

  // Any thread: sends one event to the page after those posted before it.
  void post_event(std::string name, std::string json);

 signals:
  void reply(double callId, bool ok, const QString& json);
  void event(const QString& name, const QString& json);

 private:
  void post_reply(double call_id, bool ok, std::string json);

  DispatchFn dispatch_;
};

}  // namespace varrowick::desktop::bridge
