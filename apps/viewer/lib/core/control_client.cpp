#include "core/control_client.h"

#include <QHostAddress>

#include <algorithm>

namespace talvenor::viewer {

bool valid_utf8(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      ++i;
      continue;
    }
    int n = 0;
    std::uint32_t cp = 0, min = 0;
    if ((c & 0xE0) == 0xC0) n = 1, cp = c & 0x1F, min = 0x80;
    else if ((c & 0xF0) == 0xE0) n = 2, cp = c & 0x0F, min = 0x800;
    else if ((c & 0xF8) == 0xF0) n = 3, cp = c & 0x07, min = 0x10000;
    else return false;
    if (i + static_cast<std::size_t>(n) >= s.size()) return false;
    for (int k = 1; k <= n; ++k) {
      const auto d = static_cast<unsigned char>(s[i + k]);
      if ((d & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (d & 0x3F);
    }
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    i += n + 1;
  }
  return true;
}

ControlClient::ControlClient(int port, std::string token, QObject* parent)
    : QObject(parent), port_(port), token_(std::move(token)) {
  heartbeat_.setInterval(kHeartbeatMs);
  QObject::connect(&heartbeat_, &QTimer::timeout, this, [this] { send(protocol::heartbeat()); });
}

ControlClient::~ControlClient() {
  if (socket_) socket_->abort();
}

void ControlClient::connect_to_host(double scale, std::function<void(bool)> done) {
  scale_ = scale;
  on_connected_ = std::move(done);
  attempts_ = 0;
  attempt();
}

void ControlClient::attempt() {
  ++attempts_;
  pending_ = new QTcpSocket(this);
  auto* s = pending_;
  QObject::connect(s, &QTcpSocket::connected, this, [this, s] {
    pending_ = nullptr;
    s->setSocketOption(QAbstractSocket::LowDelayOption, 1);
    socket_ = s;
    send(protocol::hello(token_, scale_));
    heartbeat_.start();
    QObject::connect(s, &QTcpSocket::readyRead, this, &ControlClient::on_ready_read);
    QObject::connect(s, &QTcpSocket::disconnected, this, &ControlClient::end);
    QObject::connect(s, &QTcpSocket::errorOccurred, this, [this, s] {
      if (socket_ == s) end();
    });
    if (auto cb = std::exchange(on_connected_, nullptr)) cb(true);
    // Bytes that came with the connection.
    if (s->bytesAvailable() > 0) on_ready_read();
  });
  QObject::connect(s, &QTcpSocket::errorOccurred, this, [this, s] {
    if (pending_ != s) return;
    pending_ = nullptr;
    s->deleteLater();
    if (attempts_ >= kAttempts) {
      if (auto cb = std::exchange(on_connected_, nullptr)) cb(false);
      return;
    }
    QTimer::singleShot(kRetryMs, this, &ControlClient::attempt);
  });
  s->connectToHost(QHostAddress(QHostAddress::LocalHost), static_cast<quint16>(port_));
}

void ControlClient::send(const Json& message) {
  if (!socket_ || socket_->state() != QAbstractSocket::ConnectedState) return;
  std::string line = message.dump();
  line.push_back('\n');
  socket_->write(line.data(), static_cast<qint64>(line.size()));
  socket_->flush();
}

void ControlClient::on_ready_read() {
  if (!socket_) return;
  const QByteArray chunk = socket_->readAll();
  buffer_.append(chunk.constData(), static_cast<std::size_t>(chunk.size()));
  // A line ends at LF, CR LF or a lone CR; the empty line a CR LF leaves
  // behind is dropped like any blank line.
  std::size_t start = 0;
  for (;;) {
    const auto end_at = buffer_.find_first_of("\r\n", start);
    if (end_at == std::string::npos) break;
    const std::string_view line(buffer_.data() + start, end_at - start);
    start = end_at + 1;
    if (!valid_utf8(line)) {
      buffer_.clear();
      end();
      return;
    }
    handle_line(line);
    if (!socket_) return;
  }
  buffer_.erase(0, start);
}

void ControlClient::handle_line(std::string_view line) {
  const auto first = line.find_first_not_of(" \t\r\n\f\v");
  if (first == std::string_view::npos) return;
  Json value = Json::parse(line, nullptr, false);
  if (value.is_discarded() || !value.is_object()) return;
  std::optional<HostMessage> parsed;
  try {
    parsed = parse_host_message(value);
  } catch (const std::exception& e) {
    emit read_failed(QString::fromStdString(e.what()));
    return;
  }
  if (parsed) emit message(*parsed);
}

void ControlClient::end() {
  heartbeat_.stop();
  if (socket_) {
    auto* s = socket_.data();
    socket_ = nullptr;
    s->disconnect(this);
    s->abort();
    s->deleteLater();
  }
  if (!finished_) {
    finished_ = true;
    emit done();
  }
}

void ControlClient::close() {
  send(protocol::simple("close"));
  if (socket_ && socket_->bytesToWrite() > 0) socket_->waitForBytesWritten(200);
  end();
}

}  // namespace talvenor::viewer
