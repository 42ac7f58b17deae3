#include "commands/qr.h"

#include <qrencode.h>

#include <memory>

namespace talvenor::commands::qr {
namespace {

struct CodeFree {
  void operator()(QRcode* c) const { QRcode_free(c); }
};
struct InputFree {
  void operator()(QRinput* i) const { QRinput_free(i); }
};

QRcode* make(std::string_view bytes) {
  if (bytes.empty()) {
    // The library refuses empty data, but encodes an empty input list.
    std::unique_ptr<QRinput, InputFree> input(QRinput_new2(0, QR_ECLEVEL_M));
    return input ? QRcode_encodeInput(input.get()) : nullptr;
  }
  if (bytes.find('\0') != std::string_view::npos) {
    // A C string would end at the NUL: byte mode takes the whole text.
    return QRcode_encodeData(static_cast<int>(bytes.size()), reinterpret_cast<const unsigned char*>(bytes.data()), 0,
                             QR_ECLEVEL_M);
  }
  const std::string text(bytes);
  return QRcode_encodeString(text.c_str(), 0, QR_ECLEVEL_M, QR_MODE_8, 1);
}

}  // namespace

std::optional<Matrix> encode(std::string_view bytes) {
  // No version holds more than 7089 characters in any mode: a longer text is
  // refused before the library splits it.
  if (bytes.size() > 7089) return std::nullopt;
  std::unique_ptr<QRcode, CodeFree> code(make(bytes));
  if (!code || code->width <= 0) return std::nullopt;
  Matrix m;
  m.size = static_cast<std::uint32_t>(code->width);
  m.modules.resize(static_cast<std::size_t>(m.size) * m.size);
  for (std::size_t i = 0; i < m.modules.size(); ++i) m.modules[i] = (code->data[i] & 1) != 0;
  return m;
}

nlohmann::ordered_json to_json(const Matrix& m) {
  nlohmann::ordered_json out;
  auto modules = nlohmann::ordered_json::array();
  for (bool dark : m.modules) modules.push_back(dark);
  out["modules"] = std::move(modules);
  out["size"] = m.size;
  return out;
}

std::string pairing_text(const PairingPayload& p) {
  nlohmann::ordered_json o;
  o["deviceId"] = p.device_id;
  o["ip"] = p.ip;
  o["name"] = p.name;
  o["os"] = p.os;
  o["pin"] = p.pin;
  o["port"] = p.port;
  if (p.talvenor_id) o["talvenorId"] = *p.talvenor_id;
  return o.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace talvenor::commands::qr
