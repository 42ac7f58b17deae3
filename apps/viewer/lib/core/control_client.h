// The interface's end of the control connection to the desktop program:
// connects with up to 40 attempts, says hello, heartbeats every 2 s, reads
// host messages line by line and signals once when the connection ends.
#pragma once

#include "core/host_messages.h"

#include <QObject>
#include <QPointer>
#include <QTcpSocket>
#include <QTimer>

#include <functional>
#include <string>

namespace talvenor::viewer {

class ControlClient : public QObject {
  Q_OBJECT
 public:
  static constexpr int kAttempts = 40;
  static constexpr int kRetryMs = 250;
  static constexpr int kHeartbeatMs = 2000;

  ControlClient(int port, std::string token, QObject* parent = nullptr);
  ~ControlClient() override;

  // Calls `done(true)` once connected and introduced, `done(false)` after
  // the last attempt failed.
  void connect_to_host(double scale, std::function<void(bool)> done);
  // Dropped without a connection; write errors are swallowed.
  void send(const Json& message);
  // Sends "close", then ends the connection.
  void close();
  bool connected() const { return socket_ != nullptr; }
  bool finished() const { return finished_; }
  int attempts_made() const { return attempts_; }

 signals:
  // Every parsed host message, in arrival order. A ReadError thrown while
  // reading a known message is reported through `read_failed`.
  void message(const talvenor::viewer::HostMessage& message);
  void read_failed(const QString& error);
  // Once, when the connection ended for any reason or was closed.
  void done();

 private:
  void attempt();
  void on_ready_read();
  void handle_line(std::string_view line);
  void end();

  int port_;
  std::string token_;
  double scale_ = 1.0;
  std::function<void(bool)> on_connected_;
  QPointer<QTcpSocket> socket_;
  QTcpSocket* pending_ = nullptr;
  QTimer heartbeat_;
  int attempts_ = 0;
  std::string buffer_;
  bool finished_ = false;
};

// Whether `bytes` are well-formed UTF-8 (no overlong forms, no surrogates).
bool valid_utf8(std::string_view bytes);

}  // namespace talvenor::viewer
