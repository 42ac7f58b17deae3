#include "viewer_session/keys.h"

#include <nlohmann/json.hpp>

namespace talvenor::viewer_session {

namespace {

bool flag(const nlohmann::json& object, const char* name) {
  auto it = object.find(name);
  return it != object.end() && it->is_boolean() && it->get<bool>();
}

// Each Unicode scalar value of valid UTF-8 text, as its own bytes.
std::vector<std::string> scalars(const std::string& text) {
  std::vector<std::string> out;
  std::size_t i = 0;
  while (i < text.size()) {
    const auto b = static_cast<unsigned char>(text[i]);
    std::size_t len = b < 0x80 ? 1 : (b & 0xE0) == 0xC0 ? 2 : (b & 0xF0) == 0xE0 ? 3 : 4;
    len = std::min(len, text.size() - i);
    out.push_back(text.substr(i, len));
    i += len;
  }
  return out;
}

}  // namespace

std::vector<std::string> to_host_messages(std::string_view message, const std::optional<std::string>& host_os) {
  auto parsed = nlohmann::json::parse(message, nullptr, false);
  if (parsed.is_discarded() || !parsed.is_object()) return {std::string(message)};
  auto type = parsed.find("type");
  if (type == parsed.end() || !type->is_string()) return {std::string(message)};
  const auto& kind = type->get_ref<const std::string&>();
  if (kind == "keyPress" || kind == "mouseClick") {
    if (host_os && *host_os == "macos") {
      const bool ctrl = flag(parsed, "ctrl");
      const bool meta = flag(parsed, "meta");
      parsed["ctrl"] = meta;
      parsed["meta"] = ctrl;
    }
    return {parsed.dump()};
  }
  if (kind == "typedText") {
    // nlohmann's parser only accepts valid UTF-8, so the text splits cleanly.
    std::string text;
    if (auto t = parsed.find("text"); t != parsed.end() && t->is_string()) text = t->get<std::string>();
    const bool caps = flag(parsed, "capsLock");
    std::vector<std::string> out;
    for (auto& ch : scalars(text)) {
      nlohmann::json key{{"alt", false}, {"capsLock", caps}, {"code", ""}, {"ctrl", false},
                         {"key", std::move(ch)}, {"meta", false}, {"shift", false}, {"type", "keyPress"}};
      out.push_back(key.dump());
    }
    return out;
  }
  return {std::string(message)};
}

}  // namespace talvenor::viewer_session
