// The current language of the viewer window and its texts by key.
#pragma once

#include <QObject>

#include <map>
#include <string>
#include <vector>

namespace talvenor::viewer {

class I18n : public QObject {
  Q_OBJECT
 public:
  struct Language {
    std::string code;
    std::map<std::string, std::string> texts;
  };
  static const std::vector<Language>& table();

  const std::string& lang() const { return lang_; }
  // An unknown code selects "tr"; notifies only on a change.
  void set_lang(const std::string& code);
  // The current language's text, else the Turkish one, else the key itself.
  std::string t(const std::string& key) const;

 signals:
  void changed();

 private:
  std::string lang_ = "tr";
};

// Replaces every "{name}" in `text` with `value`.
std::string fill(std::string text, const std::string& name, const std::string& value);

}  // namespace talvenor::viewer
