// A named method channel between two parts of one process: each end installs
// a handler, calls carry a method name and one value, replies are a value, an
// error or "not implemented". Replies are delivered later on the caller's
// event loop, never inside the call.
#pragma once

#include <QObject>
#include <QString>
#include <QVariant>

#include <functional>
#include <memory>

namespace talvenor::channel {

struct MethodResult {
  enum class Kind { Success, Error, NotImplemented };
  Kind kind = Kind::Success;
  QVariant value;  // Success
  QString code, message;  // Error
  QVariant details;

  static MethodResult success(QVariant v = {}) { return {Kind::Success, std::move(v), {}, {}, {}}; }
  static MethodResult error(QString code, QString message) { return {Kind::Error, {}, std::move(code), std::move(message), {}}; }
  static MethodResult not_implemented() { return {Kind::NotImplemented, {}, {}, {}, {}}; }
  bool ok() const { return kind == Kind::Success; }
};

using Reply = std::function<void(MethodResult)>;
// `reply` may be called at once or later, exactly once.
using Handler = std::function<void(const QString& method, const QVariant& arguments, Reply reply)>;

class MethodChannel {
 public:
  // The one channel of this name in the process.
  static std::shared_ptr<MethodChannel> named(const QString& name);

  const QString& name() const { return name_; }

  // The window program's end, and the interface's end.
  void set_window_handler(Handler handler) { window_handler_ = std::move(handler); }
  void set_app_handler(Handler handler) { app_handler_ = std::move(handler); }

  // A call from the interface to the window program; without a handler the
  // reply is "not implemented".
  void invoke_window(const QString& method, const QVariant& arguments, Reply reply = {});
  // A call from the window program to the interface.
  void invoke_app(const QString& method, const QVariant& arguments, Reply reply = {});

 private:
  explicit MethodChannel(QString name) : name_(std::move(name)) {}
  void dispatch(const Handler& handler, const QString& method, const QVariant& arguments, Reply reply);

  QString name_;
  Handler window_handler_, app_handler_;
};

}  // namespace talvenor::channel
