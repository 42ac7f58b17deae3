#include "i18n/i18n.h"

namespace talvenor::viewer {

namespace {
const I18n::Language* find(const std::string& code) {
  for (const auto& l : I18n::table())
    if (l.code == code) return &l;
  return nullptr;
}
}  // namespace

void I18n::set_lang(const std::string& code) {
  const std::string next = find(code) ? code : "tr";
  if (next == lang_) return;
  lang_ = next;
  emit changed();
}

std::string I18n::t(const std::string& key) const {
  for (const auto* l : {find(lang_), find("tr")}) {
    if (!l) continue;
    if (auto it = l->texts.find(key); it != l->texts.end()) return it->second;
  }
  return key;
}

std::string fill(std::string text, const std::string& name, const std::string& value) {
  const std::string needle = "{" + name + "}";
  for (auto pos = text.find(needle); pos != std::string::npos; pos = text.find(needle, pos + value.size()))
    text.replace(pos, needle.size(), value);
  return text;
}

}  // namespace talvenor::viewer
