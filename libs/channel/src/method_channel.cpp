/*
 * Finds or creates channels by name and passes calls in either direction to the handler of the
 * other end. Both directions share dispatch, which wraps the caller's reply so that it is queued
 * to the application's thread, whether a handler answers or none is installed.
 */
#include "talvenor/channel/method_channel.h"

#include <QCoreApplication>
#include <QHash>
#include <QMetaObject>
#include <QPointer>

namespace talvenor::channel {

std::shared_ptr<MethodChannel> MethodChannel::named(const QString& name) {
  // Weak entries leave ownership to the callers: once the last one lets go, the same name yields a
  // new channel without handlers.
  static QHash<QString, std::weak_ptr<MethodChannel>> channels;
  if (auto existing = channels.value(name).lock()) return existing;
  std::shared_ptr<MethodChannel> made(new MethodChannel(name));
  channels.insert(name, made);
  return made;
}

void MethodChannel::dispatch(const Handler& handler, const QString& method, const QVariant& arguments, Reply reply) {
  // Replies go through the event loop so that a caller never sees its
  // callback run inside its own call.
  auto deliver = [reply = std::move(reply)](MethodResult result) {
    // A caller may pass no reply.
    if (!reply) return;
    QMetaObject::invokeMethod(
        QCoreApplication::instance(), [reply, result = std::move(result)] { reply(result); }, Qt::QueuedConnection);
  };
  if (!handler) {
    deliver(MethodResult::not_implemented());
    return;
  }
  handler(method, arguments, std::move(deliver));
}

void MethodChannel::invoke_window(const QString& method, const QVariant& arguments, Reply reply) {
  dispatch(window_handler_, method, arguments, std::move(reply));
}

void MethodChannel::invoke_app(const QString& method, const QVariant& arguments, Reply reply) {
  dispatch(app_handler_, method, arguments, std::move(reply));
}

}  // namespace talvenor::channel
