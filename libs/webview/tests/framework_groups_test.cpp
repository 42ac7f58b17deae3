// The framework's path, image, resources, menu, tray, webview and window-read
// commands, called from a real page under Xvfb.
#include "internal.h"
#include "support/display.h"
#include "support/harness.h"

#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>

namespace talvenor::webview {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using test::eval;
using test::wait_for;
using test::wait_loaded;

// The single page each test loads. It does nothing of its own, because run() puts the work into it
// afterwards.
std::map<std::string, Asset> pages() {
  return {{"/index.html", {"<!doctype html><html><body><input id=t></body></html>", "text/html", {}}}};
}

// Runs `body` (an async function body with `I(key, args)` answering {ok} or
// {err}) in the page and returns what it returns.
json run(Window& w, const std::string& body) {
  // The body is spliced into an async function so that it can await commands one after another.
  // `I` never rejects: a refusal becomes {err}, which lets a test collect failures beside
  // successes. window.done is cleared first, or a second run() in the same window could pick up
  // the first one's answer. A body that throws still sets it, with {thrown}, so the cause is
  // reported instead of a timeout. The closing null keeps the script's own value from being a
  // promise.
  const std::string script = R"JS(
    window.done = undefined;
    (async () => {
      const I = (k, a) => window.__TALVENOR__.core.invoke('plugin:' + k, a || {}).then(v => ({ok: v}), e => ({err: e}));
      )JS" + body + R"JS(
    })().then(v => { window.done = {value: v}; }, e => { window.done = {value: {thrown: String(e)}}; });
    null)JS";
  // Failures come back as plain JSON strings, which equal none of the objects and arrays the tests
  // compare against.
  if (!eval(w, script)) return json("eval failed");
  // The body's result is wrapped in {value} so that window.done is truthy once the promise
  // settles, even for a false or 0 result; until then the expression gives null and the wait goes
  // on.
  auto out = wait_for(w, "window.done ? window.done.value : null", 20s);
  return out ? json::parse(*out) : json("no answer");
}

// Encodes a w by h image of one opaque colour as PNG bytes, so a test knows what each decoded
// pixel must be.
std::vector<std::uint8_t> png_of(int w, int h, std::uint8_t r, std::uint8_t g, std::uint8_t b) {
  GdkPixbuf* pixbuf = gdk_pixbuf_new(GDK_COLORSPACE_RGB, TRUE, 8, w, h);
  // The fill colour is packed as 0xRRGGBBAA: 10, 200, 30 gives 0x0AC81EFF. The casts to guint32
  // come before the shifts because a plain 200 << 24 would be done in int and does not fit.
  gdk_pixbuf_fill(pixbuf, (guint32(r) << 24) | (guint32(g) << 16) | (guint32(b) << 8) | 0xff);
  gchar* buffer = nullptr;
  gsize size = 0;
  // The first nullptr is the unused error slot, the second ends the variadic list of encoder
  // options and must stay.
  gdk_pixbuf_save_to_buffer(pixbuf, &buffer, &size, "png", nullptr, nullptr);
  // The buffer belongs to GLib, so its bytes are copied out before g_free releases it.
  std::vector<std::uint8_t> out(buffer, buffer + size);
  g_free(buffer);
  g_object_unref(pixbuf);
  return out;
}

class FrameworkGroups : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { test::display(false); }

  // Creates the app and its one window and returns once the page has loaded. It moves `config`
  // away, so a test calls it once, and any change to `config` has to come before the call.
  Window& start() {
    // Read back by the path test, as a folder below the user's config directory, and by the
    // app|identifier check.
    config.identifier = "app.example.test";
    // With this backend the tray test reads the resulting state through app->trays().
    config.tray_backend = TrayBackendKind::Memory;
    std::vector<std::string> keys;
    // Every group is paired with every command name below, so the grants include pairs such as
    // plugin:path|popup that no test uses.
    for (const char* group :
         {"path", "image", "resources", "menu", "tray", "webview", "window", "app", "event", "updater"}) {
      // `install` is absent from this list, and the updater test depends on that: it expects
      // plugin:updater|install to be refused. Adding the name here would break it.
      for (const char* cmd :
           {"basename", "dirname", "extname", "is_absolute", "join", "normalize", "resolve", "resolve_directory",
            "new", "from_bytes", "from_path", "rgba", "size", "close", "append", "prepend", "insert", "remove",
            "remove_at", "items", "get", "text", "set_text", "is_enabled", "set_enabled", "set_accelerator",
            "is_checked", "set_checked", "set_icon", "create_default", "set_as_window_menu", "set_as_app_menu",
            "popup", "get_by_id", "remove_by_id", "set_menu", "set_tooltip", "set_title", "set_visible",
            "set_temp_dir_path", "get_all_webviews", "webview_size", "webview_position", "internal_toggle_devtools",
            "primary_monitor", "available_monitors", "monitor_from_point", "cursor_position", "get_all_windows",
            "theme", "is_decorated", "is_always_on_top", "identifier", "framework_version", "listen", "check",
            "download"}) {
        keys.push_back(std::string("plugin:") + group + "|" + cmd);
      }
    }
    config.permissions = test::grant_all(keys);
    auto made = App::create(std::move(config), {"talvenor"});
    // gtest's ASSERT macros return without a value, so they do not compile in a function that
    // returns Window&; hence the EXPECT forms here.
    EXPECT_TRUE(made) << (made ? "" : made.error());
    app = std::move(*made);
    WindowOptions o;
    // The label and the size below are expected literally by later tests: "main" in the window and
    // web view lists and in the updater handler, 400 by 300 as the web view's size.
    o.label = "main";
    o.width = 400;
    o.height = 300;
    auto w = app->create_window(o);
    EXPECT_TRUE(w);
    EXPECT_TRUE(wait_loaded(**w));
    return **w;
  }

  // Declared before `config`, whose initializer uses its path. Members are destroyed in reverse,
  // so the app is gone before the directory object is.
  test::TempDir tmp;
  AppConfig config = test::test_config(tmp.path(), pages());
  std::unique_ptr<App> app;
};

TEST_F(FrameworkGroups, PathsAreWorkedOutLexicallyAndBaseDirectoriesFollowTheDesktop) {
  Window& w = start();
  // The cases run in order and their answers are matched by position with the expected list. Two
  // calls treat a later absolute piece differently: join keeps going, so '/a', 'b/../c', '/d'
  // gives /a/c/d, while resolve starts again at it, so '/a', 'b', '/c', 'd/..' drops /a/b and ends
  // at /c.
  auto out = run(w, R"JS(
    const r = {};
    const cases = [
      ['basename', {path: '/a/b/c.txt'}], ['basename', {path: '/a/b/c.txt', ext: '.txt'}], ['basename', {path: '/a/b/'}],
      ['basename', {path: '/'}], ['dirname', {path: '/a/b/c'}], ['dirname', {path: 'c'}], ['extname', {path: 'x/y.tar.gz'}],
      ['extname', {path: 'Makefile'}], ['is_absolute', {path: '/x'}], ['is_absolute', {path: 'x'}],
      ['join', {paths: ['/a', 'b/../c', '/d']}], ['join', {paths: ['a', 5]}], ['normalize', {path: '/a/./b//c/../'}],
      ['normalize', {path: ''}], ['resolve', {paths: ['/a', 'b', '/c', 'd/..']}],
      ['resolve_directory', {directory: 'AppConfig', path: 'settings.json'}],
      ['resolve_directory', {directory: 'Nowhere'}],
    ];
    const out = [];
    for (const [k, a] of cases) out.push(await I('path|' + k, a));
    return out;)JS");
  // Worked out at run time, since GLib's config directory depends on the user and environment
  // running the test.
  const std::string cfg = (std::filesystem::path(g_get_user_config_dir()) / "app.example.test" / "settings.json").string();
  // One entry per case above, in the same order; a case added there needs its answer at the same
  // index. nlohmann reads {{"ok", x}} as an object with one key, not as a nested array.
  const json expected = json::array({
      {{"ok", "c.txt"}}, {{"ok", "c"}}, {{"ok", "b"}}, {{"err", "path has no base name"}}, {{"ok", "/a/b"}},
      {{"err", "path has no parent"}}, {{"ok", "gz"}}, {{"err", "path has no extension"}}, {{"ok", true}},
      {{"ok", false}}, {{"ok", "/a/c/d"}},
      {{"err", "invalid args `paths` for command plugin:path|join: expected an array of strings"}},
      {{"ok", "/a/b"}}, {{"ok", "."}}, {{"ok", "/c"}}, {{"ok", cfg}},
      {{"err", "invalid args `directory` for command plugin:path|resolve_directory: expected a base directory name"}},
  });
  // Stops before the loop indexes `out`. A string from a failed run() has size 1 and ends here
  // too, with its text printed.
  ASSERT_EQ(out.size(), expected.size()) << out.dump();
  for (std::size_t i = 0; i < expected.size(); ++i) EXPECT_EQ(out[i], expected[i]) << "case " << i;
}

TEST_F(FrameworkGroups, ImagesAreMadeDecodedReadAndClosed) {
  Window& w = start();
  const auto png = png_of(3, 2, 10, 200, 30);
  const auto file = tmp.path() / "icon.png";
  {
    // The inner scope closes the stream, which flushes the file before the page asks for it by
    // path.
    std::ofstream f(file, std::ios::binary);
    f.write(reinterpret_cast<const char*>(png.data()), static_cast<std::streamsize>(png.size()));
  }
  // Bytes and path are dumped as JSON, which makes them valid script literals with their quoting
  // done. The returned object's fields are evaluated from top to bottom, so `back` reads the
  // pixels before `close`, and `again` and `closeAgain` use the same rid after it. The `short`
  // image offers 3 bytes where 2 by 1 pixels of RGBA need 8.
  auto out = run(w, "const png = " + json(png).dump() + "; const file = " + json(file.string()).dump() + R"JS(;
    const made = await I('image|new', {rgba: [1, 2, 3, 4, 5, 6, 7, 8], width: 2, height: 1});
    const short = await I('image|new', {rgba: [1, 2, 3], width: 2, height: 1});
    const decoded = await I('image|from_bytes', {bytes: png});
    const junk = await I('image|from_bytes', {bytes: [1, 2, 3, 4]});
    const loaded = await I('image|from_path', {path: file});
    const missing = await I('image|from_path', {path: file + '.none'});
    const px = await I('image|rgba', {rid: decoded.ok});
    return {made, short: !!short.err, size: await I('image|size', {rid: decoded.ok}),
            loadedSize: await I('image|size', {rid: loaded.ok}), firstPixel: px.ok.slice(0, 4), count: px.ok.length,
            back: await I('image|rgba', {rid: made.ok}), junk: !!junk.err, missing: !!missing.err,
            close: await I('resources|close', {rid: made.ok}), again: await I('image|size', {rid: made.ok}),
            closeAgain: await I('resources|close', {rid: made.ok})};)JS");
  EXPECT_TRUE(out["made"]["ok"].is_number_unsigned()) << out.dump();
  EXPECT_TRUE(out["short"].get<bool>());
  EXPECT_EQ(out["size"], json({{"ok", {{"width", 3}, {"height", 2}}}}));
  EXPECT_EQ(out["loadedSize"], json({{"ok", {{"width", 3}, {"height", 2}}}}));
  EXPECT_EQ(out["firstPixel"], json({10, 200, 30, 255}));
  // 3 by 2 pixels at 4 bytes each.
  EXPECT_EQ(out["count"], 24);
  EXPECT_EQ(out["back"], json({{"ok", {1, 2, 3, 4, 5, 6, 7, 8}}}));
  EXPECT_TRUE(out["junk"].get<bool>());
  EXPECT_TRUE(out["missing"].get<bool>());
  EXPECT_EQ(out["close"], json({{"ok", nullptr}}));
  // A closed rid is unknown to every later call tried here, a second close included.
  EXPECT_EQ(out["again"], json({{"err", "resource not found"}}));
  EXPECT_EQ(out["closeAgain"], json({{"err", "resource not found"}}));
}

TEST_F(FrameworkGroups, MenusAreBuiltEditedShownOnTheWindowAndReportClicks) {
  Window& w = start();
  // The order of calls matters. The submenu starts with Open, the append makes it Open, separator,
  // Wrap, and `items` is taken at that point. remove_at 1 then takes the separator out, and the
  // insert at 9 is refused because only two entries remain. The click listener is awaited first,
  // so it is in place before the native side activates anything.
  auto out = run(w, R"JS(
    window.clicks = [];
    await window.__TALVENOR__.event.listen('menu-event', e => window.clicks.push(e.payload));
    const open = await I('menu|new', {kind: 'MenuItem', options: {id: 'open', text: 'Open', accelerator: 'CmdOrCtrl+O'}});
    const wrap = await I('menu|new', {kind: 'Check', options: {id: 'wrap', text: 'Wrap', checked: true}});
    const sep = await I('menu|new', {kind: 'Predefined', options: {item: 'Separator'}});
    const badKey = await I('menu|new', {kind: 'MenuItem', options: {text: 'x', accelerator: 'Ctrl+Nope+Q'}});
    const file = await I('menu|new', {kind: 'Submenu', options: {id: 'file', text: 'File', items: [open.ok.rid]}});
    const bar = await I('menu|new', {kind: 'Menu', options: {items: [file.ok.rid]}});
    const r = {};
    r.appendTwo = await I('menu|append', {rid: file.ok.rid, items: [sep.ok.rid, wrap.ok.rid]});
    r.intoItself = await I('menu|append', {rid: file.ok.rid, items: [file.ok.rid]});
    r.menuIntoMenu = await I('menu|append', {rid: file.ok.rid, items: [bar.ok.rid]});
    r.items = await I('menu|items', {rid: file.ok.rid});
    r.get = await I('menu|get', {rid: file.ok.rid, id: 'wrap'});
    r.setText = await I('menu|set_text', {rid: open.ok.rid, text: 'Open…'});
    r.text = await I('menu|text', {rid: open.ok.rid});
    r.checkOnPlain = await I('menu|set_checked', {rid: open.ok.rid, checked: true});
    r.checked = await I('menu|is_checked', {rid: wrap.ok.rid});
    r.removeAt = await I('menu|remove_at', {rid: file.ok.rid, position: 1});
    r.insert = await I('menu|insert', {rid: file.ok.rid, items: [sep.ok.rid], position: 9});
    r.previous = await I('menu|set_as_window_menu', {rid: bar.ok.rid});
    r.badKey = badKey;
    r.sepId = sep.ok.id;
    return r;)JS");
  EXPECT_EQ(out["appendTwo"], json({{"ok", nullptr}})) << out.dump();
  EXPECT_EQ(out["intoItself"], json({{"err", "a menu cannot hold itself or another menu"}}));
  EXPECT_EQ(out["menuIntoMenu"], json({{"err", "a menu cannot hold itself or another menu"}}));
  ASSERT_EQ(out["items"]["ok"].size(), 3u);
  EXPECT_EQ(out["items"]["ok"][0]["id"], "open");
  EXPECT_EQ(out["items"]["ok"][2]["kind"], "Check");
  EXPECT_EQ(out["get"]["ok"]["id"], "wrap");
  EXPECT_EQ(out["text"], json({{"ok", "Open…"}}));
  EXPECT_EQ(out["checkOnPlain"], json({{"err", "not a check item"}}));
  EXPECT_EQ(out["checked"], json({{"ok", true}}));
  EXPECT_EQ(out["removeAt"]["ok"]["kind"], "Predefined");
  EXPECT_EQ(out["insert"], json({{"err", "position out of range"}}));
  // The call answers with the menu it replaced; the window had none.
  EXPECT_EQ(out["previous"], json({{"ok", nullptr}}));
  EXPECT_EQ(out["badKey"], json({{"err", "invalid accelerator"}}));

  // The bar is on the window: one "File" entry whose menu holds Open and Wrap.
  auto& impl = w.impl();
  ASSERT_NE(impl.menubar, nullptr);
  // The returned list is the caller's to free, but the widgets in it still belong to the
  // container, so only g_list_free is used.
  GList* top = gtk_container_get_children(GTK_CONTAINER(impl.menubar));
  ASSERT_EQ(g_list_length(top), 1u);
  EXPECT_STREQ(gtk_menu_item_get_label(GTK_MENU_ITEM(top->data)), "File");
  GtkWidget* sub = gtk_menu_item_get_submenu(GTK_MENU_ITEM(top->data));
  GList* entries = gtk_container_get_children(GTK_CONTAINER(sub));
  // Three entries less the removed separator; the refused insert added nothing.
  EXPECT_EQ(g_list_length(entries), 2u);
  // The text was changed after the item had gone into the submenu, so this shows that the edit
  // reaches the built menu.
  EXPECT_STREQ(gtk_menu_item_get_label(GTK_MENU_ITEM(entries->data)), "Open…");
  g_list_free(entries);
  g_list_free(top);

  // A click on the check item flips it and tells the pages.
  EXPECT_TRUE(app->activate_menu_item("wrap"));
  EXPECT_FALSE(app->activate_menu_item("nothing"));
  // The event reaches the page asynchronously, so the test waits for the first click to appear.
  auto clicks = wait_for(w, "window.clicks.length ? window.clicks : null");
  ASSERT_TRUE(clicks);
  // Wrap was created checked, so one activation reports false. The unknown id left no entry.
  EXPECT_EQ(json::parse(*clicks), json::array({{{"id", "wrap"}, {"checked", false}}}));
}

TEST_F(FrameworkGroups, TraysKeepTheirStateAndIdsAreUnique) {
  Window& w = start();
  // The second tray is created without options, so the id it is removed by is the one handed back
  // in its answer. Removing it twice tells a real removal from one that finds nothing.
  auto out = run(w, R"JS(
    const icon = await I('image|new', {rgba: [255, 0, 0, 255], width: 1, height: 1});
    const quit = await I('menu|new', {kind: 'MenuItem', options: {id: 'quit', text: 'Quit'}});
    const menu = await I('menu|new', {kind: 'Menu', options: {items: [quit.ok.rid]}});
    const t = await I('tray|new', {options: {id: 'main', icon: icon.ok, menu: menu.ok.rid, tooltip: 'Talvenor'}});
    const r = {t};
    r.same = await I('tray|new', {options: {id: 'main'}});
    r.second = await I('tray|new', {});
    r.found = await I('tray|get_by_id', {id: 'main'});
    r.title = await I('tray|set_title', {rid: t.ok.rid, title: '3'});
    r.hidden = await I('tray|set_visible', {rid: t.ok.rid, visible: false});
    r.relTemp = await I('tray|set_temp_dir_path', {rid: t.ok.rid, path: 'rel'});
    r.removed = await I('tray|remove_by_id', {id: r.second.ok.id});
    r.removedAgain = await I('tray|remove_by_id', {id: r.second.ok.id});
    return r;)JS");
  EXPECT_EQ(out["t"]["ok"]["id"], "main") << out.dump();
  EXPECT_EQ(out["same"], json({{"err", "tray id in use"}}));
  // get_by_id answers with the bare rid, the same number that tray|new gave.
  EXPECT_EQ(out["found"]["ok"], out["t"]["ok"]["rid"]);
  EXPECT_EQ(out["relTemp"]["err"], "invalid args `path` for command plugin:tray|set_temp_dir_path: expected an absolute path or null");
  EXPECT_EQ(out["removed"], json({{"ok", true}}));
  // An id that is already gone is answered with false, not with an error.
  EXPECT_EQ(out["removedAgain"], json({{"ok", false}}));
  // Read on the native side, after the page's calls: only "main" is left, with the title and
  // visibility set after its creation.
  auto trays = app->trays();
  ASSERT_EQ(trays.size(), 1u);
  EXPECT_EQ(trays[0].id, "main");
  EXPECT_EQ(trays[0].tooltip, "Talvenor");
  EXPECT_EQ(trays[0].title, "3");
  EXPECT_FALSE(trays[0].visible);
  // The page passed only the image's rid, so these bytes show that the tray resolved it to pixels.
  EXPECT_EQ(trays[0].icon_rgba, (std::vector<std::uint8_t>{255, 0, 0, 255}));
  // Holds the id of the menu's entry; the menu itself was passed by rid.
  EXPECT_EQ(trays[0].menu_ids, std::vector<std::string>{"quit"});
}

TEST_F(FrameworkGroups, WindowAndWebviewReadsDescribeTheRealDisplay) {
  Window& w = start();
  auto out = run(w, R"JS(
    return {primary: await I('window|primary_monitor'), all: await I('window|available_monitors'),
            at: await I('window|monitor_from_point', {x: 1, y: 1}), off: await I('window|monitor_from_point', {x: -5000, y: 1}),
            cursor: await I('window|cursor_position'), windows: await I('window|get_all_windows'),
            theme: await I('window|theme'), decorated: await I('window|is_decorated'), top: await I('window|is_always_on_top'),
            views: await I('webview|get_all_webviews'), size: await I('webview|webview_size'),
            devtools: await I('webview|internal_toggle_devtools'), id: await I('app|identifier')};)JS");
  ASSERT_TRUE(out["primary"]["ok"].is_object()) << out.dump();
  EXPECT_GT(out["primary"]["ok"]["size"]["width"].get<int>(), 0);
  ASSERT_EQ(out["all"]["ok"].size(), 1u);
  EXPECT_EQ(out["all"]["ok"][0]["size"], out["primary"]["ok"]["size"]);
  EXPECT_EQ(out["at"]["ok"], out["all"]["ok"][0]);
  // A point outside every monitor is a valid question with the answer null, not an error.
  EXPECT_EQ(out["off"], json({{"ok", nullptr}}));
  EXPECT_TRUE(out["cursor"]["ok"].contains("x"));
  EXPECT_EQ(out["windows"], json({{"ok", {"main"}}}));
  EXPECT_EQ(out["theme"], json({{"ok", "light"}}));
  EXPECT_EQ(out["decorated"], json({{"ok", true}}));
  EXPECT_EQ(out["top"], json({{"ok", false}}));
  // The extra braces matter: the inner pair list is one object, and the level around it makes an
  // array of one.
  EXPECT_EQ(out["views"], json({{"ok", {{{"label", "main"}, {"windowLabel", "main"}}}}}));
  EXPECT_EQ(out["size"]["ok"], json({{"width", 400}, {"height", 300}}));
  // The command is among those granted in start(), so this refusal comes from the build setting
  // and not from the permission check.
  EXPECT_EQ(out["devtools"], json({{"err", "developer tools are off in this build"}}));
  EXPECT_EQ(out["id"], json({{"ok", "app.example.test"}}));
}

}  // namespace
}  // namespace talvenor::webview

namespace talvenor::webview {
namespace {

TEST_F(FrameworkGroups, UpdaterCallsGoToTheProgramWithTheirChannelOrAreRefused) {
  Window& w = start();
  // Has to run before on_updater_command below: a permitted updater call with no handler set is
  // answered with this error.
  EXPECT_EQ(run(w, "return await I('updater|check');"), json({{"err", "updater_unavailable"}}));

  std::vector<std::pair<std::string, json>> calls;
  // Stands in for the program: it records each call, answers `check` with a made-up update, and
  // treats anything else as a download that reports over the page's channel.
  app->on_updater_command([&](const std::string& command, const std::string& label, const json& args, Reply reply) {
    EXPECT_EQ(label, "main");
    calls.emplace_back(command, args);
    if (command == "check") {
      reply.resolve(json{{"rid", 4}, {"version", "9.0.0"}});
      return;
    }
    auto channel = app->open_channel(label, args["onEvent"]["__channel__"].get<std::uint64_t>());
    // Inside the lambda a failed ASSERT leaves only the lambda, so the download would go
    // unanswered and run() would end with "no answer".
    ASSERT_TRUE(channel) << channel.error();
    const std::string event = R"({"event":"Finished"})";
    (void)(*channel)->send(std::vector<std::uint8_t>(event.begin(), event.end()));
    // The local channel is let go of when the handler returns; the event it holds is still
    // delivered.
    reply.resolve(nullptr);
  });
  // The page's updater interface: the update found, then its download with progress.
  const json got = run(w, R"JS(
    const u = await window.__TALVENOR__.updater.check();
    window.seen = [];
    await u.download((e) => window.seen.push(e));
    return {rid: u.rid, version: u.version};)JS");
  EXPECT_EQ(got, json({{"rid", 4}, {"version", "9.0.0"}}));
  // The download's answer and its progress event travel separately, so the event may arrive after
  // run() has returned and is waited for on its own.
  const auto seen = wait_for(w, "window.seen.length ? window.seen : null", 20s);
  ASSERT_TRUE(seen) << "the progress event";
  EXPECT_EQ(json::parse(*seen), json::array({{{"event", "Finished"}}}));
  // The very first check is not counted, since no handler was set then.
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].first, "check");
  EXPECT_EQ(calls[1].first, "download");
  // The rid handed out by `check` comes back with the download, which ties the two calls together.
  EXPECT_EQ(calls[1].second["rid"], 4);
  // A command the window was not granted never reaches the program.
  EXPECT_EQ(run(w, "return await I('updater|install', {rid: 4});"),
            json({{"err", "Command plugin:updater|install not allowed by ACL"}}));
  // Still two: the refused install did not run the handler.
  EXPECT_EQ(calls.size(), 2u);
}

}  // namespace
}  // namespace talvenor::webview
