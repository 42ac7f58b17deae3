// The application menu bar in its five languages, the routing of its own
// items, the help address and the About texts.
#include "base/persist.h"
#include "cloud/app_config.h"
#include "cloud/state.h"
#include "core/menu/app_menu.h"
#include "settings/settings.h"

#include <gtest/gtest.h>

namespace talvenor::core::menu {
namespace {

using webview::NativeMenuItem;

std::vector<std::string> titles(const std::vector<NativeMenuItem>& bar) {
  std::vector<std::string> out;
  for (const auto& m : bar) out.push_back(m.text);
  return out;
}

// (id, text, accelerator) of every own item, depth first.
void own_items(const std::vector<NativeMenuItem>& items, std::vector<std::string>& out) {
  for (const auto& m : items) {
    if (m.kind == NativeMenuItem::Kind::Item) out.push_back(m.id + "=" + m.text + "|" + m.accelerator.value_or(""));
    own_items(m.items, out);
  }
}

TEST(AppMenu, TitlesInEachLanguageAndTurkishForAnyOther) {
  struct Case {
    const char* language;
    std::vector<std::string> titles;
  };
  const Case cases[] = {
      {"de", {"Talvenor", "Ablage", "Bearbeiten", "Darstellung", "Fenster", "Hilfe"}},
      {"en", {"Talvenor", "File", "Edit", "View", "Window", "Help"}},
      {"es", {"Talvenor", "Archivo", "Edición", "Visualización", "Ventana", "Ayuda"}},
      {"fr", {"Talvenor", "Fichier", "Édition", "Présentation", "Fenêtre", "Aide"}},
      {"tr", {"Talvenor", "Dosya", "Düzenle", "Görünüm", "Pencere", "Yardım"}},
      {"pt", {"Talvenor", "Dosya", "Düzenle", "Görünüm", "Pencere", "Yardım"}},
  };
  for (const auto& c : cases) EXPECT_EQ(titles(build_app_menu(c.language)), c.titles) << c.language;
}

TEST(AppMenu, OwnItemsCarryTheirIdsAndShortcuts) {
  std::vector<std::string> items;
  own_items(build_app_menu("fr"), items);
  EXPECT_EQ(items, (std::vector<std::string>{
                       "about_panel=À propos de Talvenor|", "preferences=Réglages...|CmdOrCtrl+,",
                       "new_connection=Nouvelle connexion|CmdOrCtrl+N", "help_link=Centre d'aide|",
                       "report_problem=Signaler un problème...|"}));
  // The standard items are the framework's, with the language's texts.
  const auto edit = build_app_menu("de")[2];
  std::vector<std::string> standard;
  for (const auto& m : edit.items) {
    if (m.kind == NativeMenuItem::Kind::Standard) standard.push_back(m.standard + "=" + m.text);
  }
  EXPECT_EQ(standard, (std::vector<std::string>{"Undo=Widerrufen", "Redo=Wiederholen", "Cut=Ausschneiden",
                                                "Copy=Kopieren", "Paste=Einsetzen", "SelectAll=Alles auswählen"}));
}

TEST(AppMenu, ClicksRouteToEventsHelpOrAbout) {
  ASSERT_TRUE(settings::update_settings([](settings::AppSettings& s) { s.language = "es"; }));
  std::vector<std::string> log;
  Actions a;
  a.reveal_main = [&] { log.push_back("reveal"); };
  a.emit = [&](std::string_view event, const nlohmann::json& payload) {
    log.push_back(std::string(event) + " " + payload.dump());
  };
  a.open_url = [&](const std::string& url) { log.push_back("open " + url); };
  a.show_about = [&](const std::string& language) { log.push_back("about " + language); };
  for (const char* id : {"preferences", "new_connection", "report_problem", "about_panel", "quit", "vpn:connect",
                         "help_link"}) {
    handle_menu_event(id, a);
  }
  EXPECT_EQ(log, (std::vector<std::string>{"reveal", "navigate \"settings\"", "reveal", "menu_new_connection null",
                                           "reveal", "navigate \"help\"", "about es",
                                           "open https://talvenor.com/help"}));
}

TEST(AppMenu, HelpAddressComesFromTheConfigurationOnlyAsText) {
  {
    cloud::State cloud;
    base::persist::save("app_config", {{"help_url", 42}});
    cloud::app_config::restore_from_disk();
    EXPECT_EQ(help_url(), "https://talvenor.com/help");
  }
  {
    cloud::State cloud;
    base::persist::save("app_config", {{"help_url", "https://example.test/help"}});
    cloud::app_config::restore_from_disk();
    EXPECT_EQ(help_url(), "https://example.test/help");
  }
  base::persist::remove("app_config");
}

TEST(AppMenu, AboutCreditsByLanguage) {
  EXPECT_EQ(about_texts("de").rights, "Alle Rechte vorbehalten.");
  EXPECT_TRUE(about_texts("de").credits.starts_with("Entwickelt von"));
  // Turkish puts the maker first.
  EXPECT_TRUE(about_texts("tr").credits.ends_with("tarafından geliştirildi."));
  EXPECT_EQ(about_texts("xx").rights, "Tüm hakları saklıdır.");
}

}  // namespace
}  // namespace talvenor::core::menu
