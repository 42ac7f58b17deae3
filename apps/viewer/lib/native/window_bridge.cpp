#include "native/window_bridge.h"

#include <cmath>

namespace talvenor::viewer {

namespace {

bool is_num(const QVariant& v) {
  switch (v.typeId()) {
    case QMetaType::Int: case QMetaType::UInt: case QMetaType::LongLong: case QMetaType::ULongLong:
    case QMetaType::Double: case QMetaType::Float: case QMetaType::Long: case QMetaType::ULong:
      return true;
    default:
      return false;
  }
}

int int_or_zero(const QVariantMap& m, const char* key) {
  const QVariant v = m.value(key);
  return is_num(v) ? static_cast<int>(std::trunc(v.toDouble())) : 0;
}

QVariantMap args_of(const QVariant& v) { return v.typeId() == QMetaType::QVariantMap ? v.toMap() : QVariantMap(); }

std::string text_of(const QVariant& v) {
  if (!v.isValid() || v.isNull()) return "null";
  return v.toString().toStdString();
}

// Invokes `method` and routes success and errors; `on_ok` gets the value.
void call(channel::MethodChannel& ch, const QString& method, const QVariant& args, std::function<void(const QVariant&)> on_ok,
          WindowBridge::Failed failed) {
  ch.invoke_window(method, args, [on_ok = std::move(on_ok), failed = std::move(failed), method](channel::MethodResult r) {
    if (r.ok()) {
      if (on_ok) on_ok(r.value);
    } else if (failed) {
      failed(r.kind == channel::MethodResult::Kind::NotImplemented ? BridgeError{"unimplemented", method} : BridgeError{r.code, r.message});
    }
  });
}

}  // namespace

std::optional<AppMenuAction> app_menu_action_from_id(const std::string& id) {
  if (id == "disconnect") return AppMenuAction::Disconnect;
  if (id == "fullscreen") return AppMenuAction::Fullscreen;
  if (id == "fitToHost") return AppMenuAction::FitToHost;
  return std::nullopt;
}

QVariantList app_menu_spec(bool fit_enabled, const I18n& texts) {
  auto t = [&](const char* key) { return QString::fromStdString(texts.t(key)); };
  auto role = [&](const char* name, const char* key) { return QVariantMap{{"role", name}, {"title", t(key)}}; };
  auto action = [&](const char* id, const char* key, bool enabled) {
    return QVariantMap{{"action", id}, {"title", t(key)}, {"enabled", enabled}};
  };
  QVariantList menus;
  menus << QVariantMap{{"title", QString()},
                       {"items", QVariantList{role("hideApp", "viewer.menu.hideApp"), role("hideOthers", "viewer.menu.hideOthers"),
                                              role("showAll", "viewer.menu.showAll"), QVariantMap{{"separator", true}},
                                              action("disconnect", "viewer.disconnect", true)}}};
  menus << QVariantMap{{"title", t("viewer.menu.view")},
                       {"items", QVariantList{action("fullscreen", "viewer.fullscreen", true),
                                              action("fitToHost", "viewer.fitToHost", fit_enabled)}}};
  menus << QVariantMap{{"title", t("viewer.menu.window")},
                       {"items", QVariantList{role("minimize", "viewer.menu.minimize"), role("zoom", "viewer.menu.zoom"),
                                              role("bringAllToFront", "viewer.menu.bringAllToFront")}}};
  return menus;
}

WindowBridge::WindowBridge(std::shared_ptr<channel::MethodChannel> channel) : channel_(std::move(channel)) {
  channel_->set_app_handler([this, alive = std::weak_ptr<bool>(alive_)](const QString& m, const QVariant& a, channel::Reply r) {
    if (alive.expired()) return r(channel::MethodResult::success());
    handle(m, a, std::move(r));
  });
}

WindowBridge::~WindowBridge() { channel_->set_app_handler({}); }

void WindowBridge::handle(const QString& method, const QVariant& arguments, channel::Reply reply) {
  const QVariantMap a = args_of(arguments);
  if (method == "fullscreenChanged") {
    if (on_fullscreen_changed) on_fullscreen_changed(a.value("on").typeId() == QMetaType::Bool && a.value("on").toBool());
  } else if (method == "pointerAt") {
    const QVariant x = a.value("x"), y = a.value("y");
    if (on_pointer) on_pointer(is_num(x) && is_num(y) ? std::optional(std::pair(x.toDouble(), y.toDouble())) : std::nullopt);
  } else if (method == "windowDiag") {
    if (on_window_diag) on_window_diag(text_of(a.value("line")));
  } else if (method == "menuAction") {
    if (on_menu_action) on_menu_action(text_of(a.value("id")));
  } else if (method == "scroll") {
    const QVariant dx = a.value("dx"), x = a.value("x"), y = a.value("y"), dy = a.value("dy"), phase = a.value("phase");
    // A required member missing fails this call only.
    if (!is_num(dx) || !is_num(x) || !is_num(y) || (a.contains("dy") && !dy.isNull() && !is_num(dy)) ||
        (a.contains("phase") && !phase.isNull() && !is_num(phase))) {
      return reply(channel::MethodResult::error("argument", "scroll"));
    }
    ScrollEvent e{dx.toDouble(), is_num(dy) ? dy.toDouble() : 0.0, is_num(phase) ? static_cast<int>(std::trunc(phase.toDouble())) : 0,
                  x.toDouble(), y.toDouble()};
    if (on_scroll) on_scroll(e);
  }
  reply(channel::MethodResult::success());
}

void WindowBridge::attach(int width, int height, const std::vector<std::int64_t>& slot_ids,
                          const std::optional<std::string>& rendezvous, std::function<void(std::int64_t)> ok, Failed failed) {
  QVariantList list;
  for (auto s : slot_ids) list << QVariant::fromValue<qlonglong>(s);
  QVariantMap args{{"width", width}, {"height", height}, {"slots", list}};
  if (rendezvous) args.insert("rendezvous", QString::fromStdString(*rendezvous));
  call(*channel_, "attach", args, [ok = std::move(ok), failed](const QVariant& v) {
    if (!is_num(v)) {
      if (failed) failed({"attach", "doku kimligi yok"});
      return;
    }
    ok(v.toLongLong());
  }, failed);
}

void WindowBridge::frame(std::int64_t slot) {
  channel_->invoke_window("frame", QVariantMap{{"slot", QVariant::fromValue<qlonglong>(slot)}});
}

void WindowBridge::focus() { channel_->invoke_window("focus", QVariant()); }

void WindowBridge::set_title(const std::string& title) {
  channel_->invoke_window("setTitle", QVariantMap{{"title", QString::fromStdString(title)}});
}

void WindowBridge::set_fullscreen(bool on, Done done, Failed failed) {
  call(*channel_, "setFullscreen", QVariantMap{{"on", on}}, [done = std::move(done)](const QVariant&) { if (done) done(); },
       std::move(failed));
}

void WindowBridge::is_fullscreen(std::function<void(bool)> done, Failed failed) {
  call(*channel_, "isFullscreen", QVariant(), [done = std::move(done)](const QVariant& v) {
    done(v.typeId() == QMetaType::Bool && v.toBool());
  }, std::move(failed));
}

void WindowBridge::set_content_size(int width, int height, std::function<void(int, int)> done, Failed failed) {
  call(*channel_, "setContentSize", QVariantMap{{"width", width}, {"height", height}}, [done = std::move(done)](const QVariant& v) {
    const QVariantMap m = args_of(v);
    done(int_or_zero(m, "width"), int_or_zero(m, "height"));
  }, std::move(failed));
}

void WindowBridge::screen_available(std::function<void(int, int)> done, Failed failed) {
  call(*channel_, "screenAvailable", QVariant(), [done = std::move(done)](const QVariant& v) {
    const QVariantMap m = args_of(v);
    done(int_or_zero(m, "width"), int_or_zero(m, "height"));
  }, std::move(failed));
}

void WindowBridge::cursor_image(std::function<void(std::optional<CursorImageData>)> done) {
  channel_->invoke_window("cursorImage", QVariant(), [done](channel::MethodResult r) {
    if (!r.ok() || r.value.typeId() != QMetaType::QVariantMap) return done(std::nullopt);
    const QVariantMap m = r.value.toMap();
    if (m.value("rgba").typeId() != QMetaType::QByteArray || !is_num(m.value("width")) || !is_num(m.value("height")))
      return done(std::nullopt);
    auto optional_number = [&](const char* k, double fallback) { return is_num(m.value(k)) ? m.value(k).toDouble() : fallback; };
    done(CursorImageData{m.value("rgba").toByteArray(), int_or_zero(m, "width"), int_or_zero(m, "height"),
                         optional_number("hotX", 0), optional_number("hotY", 0), optional_number("scale", 1)});
  });
}

void WindowBridge::set_cursor_hidden(bool hidden) { channel_->invoke_window("setCursorHidden", QVariantMap{{"hidden", hidden}}); }

void WindowBridge::set_app_menu(const QVariantList& menus) { channel_->invoke_window("setAppMenu", QVariantMap{{"menus", menus}}); }

void WindowBridge::open_main_app(Done done) {
  channel_->invoke_window("openMainApp", QVariant(), [done = std::move(done)](channel::MethodResult) {
    if (done) done();
  });
}

}  // namespace talvenor::viewer
