#include "core/menu/app_menu.h"

#include "cloud/app_config.h"
#include "core/app_context.h"
#include "core/main_window.h"
#include "settings/settings.h"
#include "talvenor/webview/app.h"
#include "talvenor/webview/external.h"

#include <array>

namespace talvenor::core::menu {
namespace {

using webview::NativeMenuItem;

constexpr std::string_view kMaker = "Talvenor Labs";
constexpr std::string_view kCopyright = "© 2026 Talvenor Labs";
constexpr std::string_view kWebsite = "https://talvenor.com";
constexpr std::string_view kHelp = "https://talvenor.com/help";

enum Label {
  kAbout, kSettings, kServices, kHide, kHideOthers, kShowAll, kQuit, kFile, kNewConnection, kCloseWindow,
  kEdit, kUndo, kRedo, kCut, kCopy, kPaste, kSelectAll, kView, kFullScreen, kWindow, kMinimize, kZoom,
  kHelpMenu, kHelpCentre, kReport, kLabelCount
};

using Column = std::array<const char*, kLabelCount>;

constexpr Column kTr = {"Talvenor Hakkında", "Tercihler...", "Servisler", "Talvenor'yı Gizle", "Diğerlerini Gizle",
                        "Tümünü Göster", "Talvenor'dan Çık", "Dosya", "Yeni Bağlantı", "Pencereyi Kapat", "Düzenle",
                        "Geri Al", "Yinele", "Kes", "Kopyala", "Yapıştır", "Tümünü Seç", "Görünüm", "Tam Ekran",
                        "Pencere", "Simge Durumuna Küçült", "Yakınlaştır", "Yardım", "Yardım Merkezi",
                        "Sorun Bildir..."};
constexpr Column kEn = {"About Talvenor", "Settings...", "Services", "Hide Talvenor", "Hide Others", "Show All",
                        "Quit Talvenor", "File", "New Connection", "Close Window", "Edit", "Undo", "Redo", "Cut",
                        "Copy", "Paste", "Select All", "View", "Enter Full Screen", "Window", "Minimize", "Zoom",
                        "Help", "Help Center", "Report a Problem..."};
constexpr Column kDe = {"Über Talvenor", "Einstellungen...", "Dienste", "Talvenor ausblenden", "Andere ausblenden",
                        "Alle einblenden", "Talvenor beenden", "Ablage", "Neue Verbindung", "Fenster schließen",
                        "Bearbeiten", "Widerrufen", "Wiederholen", "Ausschneiden", "Kopieren", "Einsetzen",
                        "Alles auswählen", "Darstellung", "Vollbild ein", "Fenster", "Im Dock ablegen", "Zoomen",
                        "Hilfe", "Hilfe-Center", "Problem melden..."};
constexpr Column kEs = {"Acerca de Talvenor", "Ajustes...", "Servicios", "Ocultar Talvenor", "Ocultar otros",
                        "Mostrar todo", "Salir de Talvenor", "Archivo", "Nueva conexión", "Cerrar ventana", "Edición",
                        "Deshacer", "Rehacer", "Cortar", "Copiar", "Pegar", "Seleccionar todo", "Visualización",
                        "Usar pantalla completa", "Ventana", "Minimizar", "Zoom", "Ayuda", "Centro de ayuda",
                        "Informar de un problema..."};
constexpr Column kFr = {"À propos de Talvenor", "Réglages...", "Services", "Masquer Talvenor", "Masquer les autres",
                        "Tout afficher", "Quitter Talvenor", "Fichier", "Nouvelle connexion", "Fermer la fenêtre",
                        "Édition", "Annuler", "Rétablir", "Couper", "Copier", "Coller", "Tout sélectionner",
                        "Présentation", "Activer le mode plein écran", "Fenêtre", "Placer dans le Dock",
                        "Réduire/agrandir", "Aide", "Centre d'aide", "Signaler un problème..."};

const Column& column(std::string_view lang) {
  if (lang == "en") return kEn;
  if (lang == "de") return kDe;
  if (lang == "es") return kEs;
  if (lang == "fr") return kFr;
  return kTr;
}

std::string stored_language() {
  auto doc = settings::load_settings();
  return settings::resolve_language_value(doc ? doc->language : "auto");
}

}  // namespace

std::vector<NativeMenuItem> build_app_menu(std::string_view language) {
  const Column& l = column(language);
  using M = NativeMenuItem;
  // Linux has no Services menu and no "hide others": the window's own hide
  // stands in for the three hide items' place.
  return {
      M::submenu("Talvenor", {M::item("about_panel", l[kAbout]), M::separator(),
                              M::item("preferences", l[kSettings], "CmdOrCtrl+,"), M::separator(),
                              M::standard_item("Hide", l[kHide]), M::separator(),
                              M::standard_item("Quit", l[kQuit])}),
      M::submenu(l[kFile], {M::item("new_connection", l[kNewConnection], "CmdOrCtrl+N"), M::separator(),
                            M::standard_item("CloseWindow", l[kCloseWindow])}),
      M::submenu(l[kEdit], {M::standard_item("Undo", l[kUndo]), M::standard_item("Redo", l[kRedo]), M::separator(),
                            M::standard_item("Cut", l[kCut]), M::standard_item("Copy", l[kCopy]),
                            M::standard_item("Paste", l[kPaste]), M::separator(),
                            M::standard_item("SelectAll", l[kSelectAll])}),
      M::submenu(l[kView], {M::standard_item("Fullscreen", l[kFullScreen])}),
      M::submenu(l[kWindow], {M::standard_item("Minimize", l[kMinimize]), M::standard_item("Maximize", l[kZoom]),
                              M::separator(), M::standard_item("CloseWindow", l[kCloseWindow])}),
      M::submenu(l[kHelpMenu], {M::item("help_link", l[kHelpCentre]), M::separator(),
                                M::item("report_problem", l[kReport])}),
  };
}

std::vector<NativeMenuItem> build_app_menu() { return build_app_menu(stored_language()); }

std::string help_url() {
  if (auto config = cloud::app_config::get(); config && config->is_object()) {
    auto it = config->find("help_url");
    if (it != config->end() && it->is_string()) return it->get<std::string>();
  }
  return std::string(kHelp);
}

bool handle_menu_event(std::string_view id, const Actions& a) {
  if (id == "about_panel") {
    a.show_about(stored_language());
  } else if (id == "preferences") {
    a.reveal_main();
    a.emit("navigate", "settings");
  } else if (id == "new_connection") {
    a.reveal_main();
    a.emit("menu_new_connection", nullptr);
  } else if (id == "report_problem") {
    a.reveal_main();
    a.emit("navigate", "help");
  } else if (id == "help_link") {
    a.open_url(help_url());
  } else {
    return false;
  }
  return true;
}

AboutTexts about_texts(std::string_view lang) {
  const std::string maker(kMaker);
  if (lang == "en") return {"All rights reserved.", "Developed by\n" + maker};
  if (lang == "de") return {"Alle Rechte vorbehalten.", "Entwickelt von\n" + maker};
  if (lang == "es") return {"Todos los derechos reservados.", "Desarrollado por\n" + maker};
  if (lang == "fr") return {"Tous droits réservés.", "Développé par\n" + maker};
  return {"Tüm hakları saklıdır.", maker + "\ntarafından geliştirildi."};
}

void show_about_panel(const std::string& language) {
  const AboutTexts t = about_texts(language);
  const std::string copyright = std::string(kCopyright) + "\n" + t.rights;
  const std::string comments = t.credits + "\n\n" + std::string(kWebsite);
  const std::string version(app_context::kVersion);
  webview::show_about_dialog({"Talvenor", version, copyright, comments, std::string(kWebsite), "talvenor"});
}

void install(webview::App& app) {
  webview::set_native_window_menu(app, app_context::kMainLabel, build_app_menu());
  webview::on_native_menu_event([](webview::App& a, std::string_view id) {
    Actions actions;
    actions.reveal_main = [&a] { main_window::reveal(a); };
    actions.emit = [&a](std::string_view event, const nlohmann::json& payload) { a.emit(event, payload); };
    actions.open_url = [](const std::string& url) {
      // A failure to open it is not the user's to see.
      if (webview::check_external_uri(url)) (void)webview::launch_with_desktop(url);
    };
    actions.show_about = [](const std::string& language) {
      // Shown from a turn of its own, not inside the menu's signal.
      webview::post_to_main([language] { show_about_panel(language); });
    };
    handle_menu_event(id, actions);
  });
}

void rebuild_for_language() {
  webview::post_to_main([] {
    if (webview::App* app = webview::App::current()) {
      webview::set_native_window_menu(*app, app_context::kMainLabel, build_app_menu());
    }
  });
}

}  // namespace talvenor::core::menu
