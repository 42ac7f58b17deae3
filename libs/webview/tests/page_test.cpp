// Real pages in real web views under Xvfb: assets, the content policy,
// command calls and their answers, events, the framework's own commands and
// what a page may open outside.
#include "channel_server.h"
#include "internal.h"
#include "support/display.h"
#include "support/harness.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fstream>
#include <thread>

namespace talvenor::webview {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using test::eval;
using test::spin_until;
using test::wait_for;
using test::wait_loaded;

// Returns 261 bytes: the values 0 to 255 once each, then NUL, CR, LF, 0xff and 0xfe. A transfer
// that stops at NUL, rewrites line ends or checks for UTF-8 would change them.
std::string binary_blob() {
  std::string bytes;
  for (int i = 0; i < 256; ++i) bytes.push_back(static_cast<char>(i));
  // The length 5 has to be given because the literal starts with a NUL; without it the string
  // would be taken as empty and nothing appended.
  bytes += std::string("\0\r\n\xff\xfe", 5);
  return bytes;
}

// The site the tests load. The index page holds one script by file and one inline, so a test can
// tell which of them the policy let run, and its links are clicked by id later on. The map in an
// asset's last field holds extra response headers.
std::map<std::string, Asset> pages() {
  return {
      {"/index.html",
       {"<!doctype html><html><head><script src=\"/js/page.js\"></script>"
        "<script>window.inlineRan = true;</script></head><body>"
        "<a id=\"ext\" href=\"https://example.com/x\">x</a>"
        "<a id=\"file\" href=\"file:///etc/passwd\">f</a>"
        "<a id=\"blank\" target=\"_blank\" href=\"mailto:someone@example.com\">m</a>"
        "<a id=\"app\" href=\"talvenor://pair?code=1\">t</a>"
        "<a id=\"internal\" href=\"/second.html\">i</a></body></html>",
        "text/html",
        {}}},
      {"/second.html", {"<!doctype html><title>second</title>", "text/html", {}}},
      {"/js/page.js", {"window.pageScriptRan = true;", "text/javascript", {}}},
      {"/data.bin", {binary_blob(), "application/octet-stream", {{"X-Test", "yes"}}}},
  };
}

class PageTest : public ::testing::Test {
 protected:
  // Runs once before the first test of the suite, so the display is set up before a test creates
  // its App.
  static void SetUpTestSuite() { test::display(false); }

  // Moves config into the App, so a test has to finish its changes to config before this call, and
  // call it before open(), which uses app.
  void start(std::vector<std::string> args = {"talvenor"}) {
    auto made = App::create(std::move(config), std::move(args));
    ASSERT_TRUE(made) << made.error();
    app = std::move(*made);
  }

  // Creates a 400x300 window and waits until its page has loaded, so the caller can run scripts in
  // it at once. A failed load is reported under the window's label.
  Window& open(const std::string& label, const std::string& url = "index.html") {
    WindowOptions o;
    o.label = label;
    o.url = url;
    o.width = 400;
    o.height = 300;
    auto w = app->create_window(o);
    EXPECT_TRUE(w) << (w ? "" : w.error());
    EXPECT_TRUE(wait_loaded(**w)) << label << " did not load";
    return **w;
  }

  // Declared first because config's initialiser reads its path and members are initialised in
  // order of declaration. It is also destroyed last, after the App that was given this path.
  test::TempDir tmp;
  // Built by a lambda called on the spot, so that each test starts with the same pages and a
  // recording launcher and can then alter single fields.
  AppConfig config = [this] {
    auto c = test::test_config(tmp.path(), pages());
    // Stands in for opening something on the desktop: it notes the URI and returns an empty
    // expected, which means success. A test can then compare the exact list of what was let out.
    c.launcher = [this](const std::string& uri) -> std::expected<void, std::string> {
      opened.push_back(uri);
      return {};
    };
    return c;
  }();
  // Declared before app and so destroyed after it: the launcher can still append here while the
  // App is being torn down.
  std::vector<std::string> opened;
  std::unique_ptr<App> app;
};

TEST_F(PageTest, ServesAssetsByteExactWithTheirTypeAndPolicy) {
  std::vector<std::string> asked;
  // Wraps the usual provider to note each path before answering it. It has to be set before
  // start(), which moves config away.
  config.assets = [&asked, files = test::serve(pages())](std::string_view path) {
    asked.emplace_back(path);
    return files(path);
  };
  start();
  Window& w = open("main");
  // The work runs in an async function that leaves its result in window.r, which starts as null
  // for the wait below to watch. The catch turns a failed fetch into an error entry, so the test
  // can print the reason. The closing null makes the script's own value plain instead of a
  // promise.
  ASSERT_TRUE(eval(w, R"JS(
    window.r = null;
    (async () => {
      const a = await fetch('/data.bin?cache=no');
      const bytes = Array.from(new Uint8Array(await a.arrayBuffer()));
      const m = await fetch('/nothing/here%20too.css#frag');
      window.r = {status: a.status, type: a.headers.get('content-type'), extra: a.headers.get('x-test'),
                  csp: a.headers.get('content-security-policy'), bytes, missing: m.status,
                  missingCsp: m.headers.get('content-security-policy'),
                  inline: !!window.inlineRan, external: !!window.pageScriptRan};
    })().catch(e => window.r = {error: String(e)});
    null)JS"));
  auto r = wait_for(w, "window.r");
  ASSERT_TRUE(r);
  auto doc = json::parse(*r);
  ASSERT_FALSE(doc.contains("error")) << doc.dump();
  EXPECT_EQ(doc["status"], 200);
  EXPECT_EQ(doc["type"], "application/octet-stream");
  EXPECT_EQ(doc["extra"], "yes");
  // Pages may also reach the loopback channel server, and nothing else.
  const std::string policy = detail::channel_policy(std::string(kDefaultContentSecurityPolicy));
  EXPECT_EQ(policy, std::string(kDefaultContentSecurityPolicy) + "; connect-src 'self' ws://127.0.0.1:" +
                        std::to_string(detail::channel_port()));
  EXPECT_EQ(doc["csp"], policy);
  std::string received;
  // JSON has no type for raw bytes, so the page sent a list of numbers. 255 is read as an int and
  // cast back to the char 0xff.
  for (const auto& b : doc["bytes"]) received.push_back(static_cast<char>(b.get<int>()));
  EXPECT_EQ(received, binary_blob());
  EXPECT_EQ(doc["missing"], 404);
  // An answer of 404 carries the policy as well, so an error page is held to the same rules as a
  // real one.
  EXPECT_EQ(doc["missingCsp"], policy);
  // The policy lets the app's own script file run and stops the inline one.
  EXPECT_EQ(doc["external"], true);
  // Had the inline script run, window.inlineRan would be true; left undefined, the page's double
  // negation turns it into false.
  EXPECT_EQ(doc["inline"], false);
  // The provider sees the path alone, still percent-encoded.
  EXPECT_NE(std::find(asked.begin(), asked.end(), "/data.bin"), asked.end());
  // The query and the fragment are gone: '/data.bin?cache=no' was asked for as '/data.bin', and
  // '#frag' was dropped here. '%20' was not turned into a space.
  EXPECT_NE(std::find(asked.begin(), asked.end(), "/nothing/here%20too.css"), asked.end());
}

// A command handler that keeps the slow calls' replies to answer them later.
struct Recorder {
  // Filled before the command name is looked at, so unknown and throwing commands are in it too.
  // An empty list therefore proves that no call reached the handler.
  std::vector<CommandRequest> calls;
  // Keyed by the number n that the page passed with the call, so a test can choose which call to
  // answer first.
  std::map<int, Reply> slow;

  // The returned function holds a pointer to this recorder, so the recorder has to be there for as
  // long as calls can arrive. Returning true means the command was taken, even when its answer is
  // still to come.
  CommandHandler handler() {
    return [this](const CommandRequest& req, Reply& reply) {
      calls.push_back(req);
      auto args = json::parse(req.args_json);
      if (req.command == "slow") {
        // Keeps the reply without answering it. The page's promise stays pending until a test
        // resolves the stored reply.
        slow[args["n"].get<int>()] = reply;
      } else if (req.command == "fail") {
        reply.reject("invalid_credentials");
      } else if (req.command == "fail_obj") {
        // The outer braces hold pairs that start with a string, so they become an object, while
        // {"x"} becomes a list of one: {"code": "blocked", "blockers": ["x"]}.
        reply.reject({{"code", "blocked"}, {"blockers", {"x"}}});
      } else if (req.command == "echo") {
        reply.resolve({{"args", args}, {"label", req.window_label}, {"uri", req.page_uri}});
      } else if (req.command == "throw") {
        // The text "boom" stays on the native side; the page is told no more than
        // "internal_error".
        throw std::runtime_error("boom");
      } else {
        // False tells the framework that the command is unknown, and the page gets "Command Fail
        // not found". Names are compared with case, so 'Fail' ends up here although 'fail' is
        // known.
        return false;
      }
      return true;
    };
  }
};

// Gives the page a helper that stores how a promise ended, as {ok: value} or {err: reason} under a
// key, and notes the order in which they settled. A test can then wait for a number of keys in out
// and read all outcomes at once. These globals go with the page, so the script has to run again
// after a reload.
constexpr const char* kNote = R"JS(
  window.out = {}; window.order = [];
  window.note = (k, p) => p.then(v => { out[k] = {ok: v}; order.push(k); },
                                 e => { out[k] = {err: e}; order.push(k); });
  null)JS";

TEST_F(PageTest, InvokeResolvesEachCallWithItsOwnAnswerAndRejectsWithCodes) {
  start();
  Recorder rec;
  app->on_command(rec.handler());
  Window& w = open("main");
  ASSERT_TRUE(eval(w, kNote));
  // Eight calls go out together, and the two slow ones stay open while the others are answered, so
  // a mix-up between calls would put an answer under the wrong key.
  ASSERT_TRUE(eval(w, R"JS(
    const I = window.__TALVENOR__.core.invoke;
    note('first', I('slow', {n: 1}));
    note('second', I('slow', {n: 2}));
    note('fail', I('fail'));
    note('obj', I('fail_obj'));
    note('unknown', I('Fail'));
    note('echo', I('echo', {a: [1, 'x'], s: '\u2028\u00e7'}));
    note('notObject', I('echo', 5));
    note('throws', I('throw'));
    null)JS"));
  // Both replies have to be stored before they are used: operator[] on a missing key would put an
  // empty Reply in the map.
  ASSERT_TRUE(spin_until([&] { return rec.slow.size() == 2; }));
  // The later call is answered first, and from another thread.
  std::thread([r = rec.slow[2]] { r.resolve(2); }).join();
  // The second answer must have settled in the page before the first is given; otherwise the order
  // checked at the end would be down to chance.
  ASSERT_TRUE(wait_for(w, "window.out.second || null"));
  std::thread([r = rec.slow[1]] { r.resolve({{"n", 1}}); }).join();
  // Eight keys mean that every note has settled. Taking out and order in one script gives a
  // matching pair.
  auto out = wait_for(w, "Object.keys(window.out).length === 8 ? {out, order} : null");
  ASSERT_TRUE(out);
  auto doc = json::parse(*out);
  const auto& o = doc["out"];
  EXPECT_EQ(o["first"], json({{"ok", {{"n", 1}}}}));
  EXPECT_EQ(o["second"], json({{"ok", 2}}));
  EXPECT_EQ(o["fail"], json({{"err", "invalid_credentials"}}));
  EXPECT_EQ(o["obj"], json({{"err", {{"blockers", {"x"}}, {"code", "blocked"}}}}));
  EXPECT_EQ(o["unknown"], json({{"err", "Command Fail not found"}}));
  // The echo command would have resolved with whatever it was given, so this error shows that
  // arguments which are no object are turned down ahead of the handler.
  EXPECT_EQ(o["notObject"], json({{"err", "invalid_call"}}));
  EXPECT_EQ(o["throws"], json({{"err", "internal_error"}}));
  // U+2028 counts as a line end in older JavaScript source though JSON allows it unescaped, so
  // this checks that it survives the way there and back.
  EXPECT_EQ(o["echo"]["ok"]["args"], json({{"a", {1, "x"}}, {"s", "\u2028\u00e7"}}));
  EXPECT_EQ(o["echo"]["ok"]["label"], "main");
  EXPECT_EQ(o["echo"]["ok"]["uri"], app->url_for("index.html"));
  auto order = doc["order"].get<std::vector<std::string>>();
  EXPECT_LT(std::find(order.begin(), order.end(), "second"), std::find(order.begin(), order.end(), "first"));

  // Answering again changes nothing; the page stays as it was.
  EXPECT_FALSE(rec.slow[1].reject("late"));

  // A reloaded page (as the watchdog does) gets the interface again.
  w.reload();
  // Just after reload() the old document may still be there, complete and with its out object.
  // Requiring out to be undefined makes sure that the new page is the one being looked at.
  ASSERT_TRUE(wait_for(w, "document.readyState === 'complete' && window.out === undefined && !!window.__TALVENOR__ || null"));
  ASSERT_TRUE(eval(w, kNote));
  ASSERT_TRUE(eval(w, "note('again', window.__TALVENOR__.core.invoke('echo', {})); null"));
  auto again = wait_for(w, "window.out.again || null");
  ASSERT_TRUE(again);
  EXPECT_EQ(json::parse(*again)["ok"]["label"], "main");
}

TEST_F(PageTest, CallsThatDoNotComeFromTheAppPagesShimAreRefused) {
  start();
  Recorder rec;
  app->on_command(rec.handler());
  Window& w = open("main");
  // The raw channel without the window's token: another frame or a forged call.
  ASSERT_TRUE(eval(w, R"JS(
    window.raw = null;
    window.webkit.messageHandlers.talvenor.postMessage(JSON.stringify({t: 'guess', c: 'echo', a: {}}))
      .then(v => window.raw = v, e => window.raw = 'rejected ' + e);
    null)JS"));
  // The raw channel answers with JSON text, and wait_for encodes that text once more, hence the
  // two parses. The refusal comes as a resolved promise; a rejected one would have put 'rejected '
  // in front.
  auto raw = wait_for(w, "window.raw");
  ASSERT_TRUE(raw);
  EXPECT_EQ(json::parse(json::parse(*raw).get<std::string>()), json({{"err", "forbidden_origin"}}));

  // A page of another origin, even holding the right token, reaches nothing.
  auto& impl = w.impl();
  // Disconnects the handlers that were connected to the view with this window's impl as their
  // data, so that they have no say in the load of a foreign page that follows.
  g_signal_handlers_disconnect_matched(impl.view, G_SIGNAL_MATCH_DATA, 0, 0, nullptr, nullptr, &impl);
  // The base address gives the document its origin, so a page of another origin can be had without
  // any network.
  webkit_web_view_load_html(impl.view, "<html><body>outside</body></html>", "https://outside.example/");
  ASSERT_TRUE(wait_for(w, "location.origin === 'https://outside.example' && document.readyState === 'complete' || null"));
  // The interface is not offered to this origin. The inner quotes are there because eval returns
  // the value as JSON.
  EXPECT_EQ(eval(w, "typeof window.__TALVENOR__"), "\"undefined\"");
  // Dumping the token as JSON gives a quoted and escaped string, which can be put into the script
  // as a literal.
  ASSERT_TRUE(eval(w, "window.raw = null; window.webkit.messageHandlers.talvenor.postMessage(JSON.stringify({t: " +
                          json(impl.token).dump() +
                          ", c: 'echo', a: {}})).then(v => window.raw = v, e => window.raw = 'rejected ' + e); null"));
  raw = wait_for(w, "window.raw");
  ASSERT_TRUE(raw);
  EXPECT_EQ(json::parse(json::parse(*raw).get<std::string>()), json({{"err", "forbidden_origin"}}));
  // The recorder notes a call before anything else, so an empty list means that both refusals came
  // ahead of the handler.
  EXPECT_TRUE(rec.calls.empty());
}

TEST_F(PageTest, EventsReachOneWindowOrAllOfThem) {
  // The table covers what pages ask for themselves. The native emit calls do not depend on it: the
  // countdown test uses them with listen alone granted.
  config.permissions = test::grant_all({"plugin:event|listen", "plugin:event|emit", "plugin:event|emit_to"});
  start();
  Window& a = open("a");
  Window& b = open("viewer-b");
  // Listening is asynchronous and resolves to the function that ends the subscription. Keeping
  // that function in window.unlisten also marks the moment from which 'ping:x' can be expected to
  // arrive.
  const char* subscribe = R"JS(
    window.got = []; window.other = [];
    window.__TALVENOR__.event.listen('ping:x', e => got.push(e.payload)).then(u => window.unlisten = u);
    window.__TALVENOR__.event.listen('pong', e => other.push(e.payload));
    null)JS";
  for (Window* w : {&a, &b}) {
    ASSERT_TRUE(eval(*w, subscribe));
    ASSERT_TRUE(wait_for(*w, "window.unlisten ? true : null"));
  }
  // Holds text that could end a line, a string, a script element or a comment if it were pasted
  // into a script unescaped. The last two bytes are the UTF-8 form of the letter ç.
  const std::string tricky = "line\u2028sep\u2029</script><!-- \"quoted\" 'single' \\ \xc3\xa7";
  app->emit_to("a", "ping:x", 1);
  app->emit("ping:x", json{{"text", tricky}, {"n", nullptr}});
  // The join keeps the order fixed: window b gets the broadcast first and then this one, while
  // window a gets 1 and then the broadcast.
  std::thread([&] { app->emit_to("viewer-b", "ping:x", "from a thread"); }).join();
  auto got_a = wait_for(a, "got.length >= 2 ? got : null");
  auto got_b = wait_for(b, "got.length >= 2 ? got : null");
  ASSERT_TRUE(got_a && got_b);
  EXPECT_EQ(json::parse(*got_a), json::parse(R"([1, {"text": "line\u2028sep\u2029</script><!-- \"quoted\" 'single' \\ ç", "n": null}])"));
  EXPECT_EQ(json::parse(*got_b), json::array({{{"text", tricky}, {"n", nullptr}}, "from a thread"}));

  // A page's own events: to every window, or to one by label.
  ASSERT_TRUE(eval(b, "window.__TALVENOR__.event.emit('pong', 'to all'); null"));
  ASSERT_TRUE(eval(b, "window.__TALVENOR__.event.emitTo('a', 'pong', 'to a'); null"));
  auto other_a = wait_for(a, "other.length >= 2 ? other : null");
  ASSERT_TRUE(other_a);
  EXPECT_EQ(json::parse(*other_a), json::array({"to all", "to a"}));
  // A broadcast from a page comes back to the page that sent it, while the one addressed to 'a'
  // does not show up here.
  EXPECT_EQ(eval(b, "other"), "[\"to all\"]");

  // After unlisten nothing more arrives; names that could break out of the script are refused.
  ASSERT_TRUE(eval(a, "window.unlisten(); null"));
  EXPECT_TRUE(app->emit("ping:x", 3));
  // The event name becomes part of a script, so a quote in it could end the string early. The
  // refused name is repeated at the end of the message.
  EXPECT_EQ(app->emit("ping:x');alert(1);//", 4).error(), "gecersiz olay adi: ping:x');alert(1);//");
  EXPECT_FALSE(app->emit_to("a", "", 5));
  // Waiting for the third event in b shows that the broadcast has gone out before a is checked for
  // not having received it.
  ASSERT_TRUE(wait_for(b, "got.length >= 3 ? got : null"));
  EXPECT_EQ(eval(a, "got.length"), "2");
  // The callback for 'pong' is the one left; unlisten has removed that of 'ping:x'.
  EXPECT_EQ(eval(a, "window.__TALVENOR__.core.callbackCount()"), "1");
  // Leaves time for an event that should have been refused to turn up before the whole list is
  // compared.
  test::spin_for(100ms);
  auto final_b = eval(b, "got");
  ASSERT_TRUE(final_b);
  EXPECT_EQ(json::parse(*final_b), json::array({{{"text", tricky}, {"n", nullptr}}, "from a thread", 3}));
}

// A countdown's ticks reach a page only when it could not have counted on
// to them itself; a window without the rule gets every one.
TEST_F(PageTest, ACountdownReachesItsPageOnlyWithWhatThePageCannotCountItself) {
  config.permissions = test::grant_all({"plugin:event|listen"});
  start();
  std::vector<Window*> windows;
  for (const char* label : {"popup", "plain"}) {
    WindowOptions o;
    o.label = label;
    o.width = 200;
    o.height = 100;
    o.visible = false;
    // For the event "tick", the first name is the field that tells one countdown from another and
    // the second is the field that holds the seconds left.
    if (o.label == "popup") o.countdowns = {{"tick", {"pin", "left"}}};
    auto made = app->create_window(o);
    ASSERT_TRUE(made) << made.error();
    windows.push_back(*made);
    ASSERT_TRUE(wait_loaded(**made));
  }
  Window& w = *windows[0];
  // Both subscriptions have to stand before listening is set, since the test needs 'other' as a
  // marker behind the ticks. Entries carry their event name so that the two can be told apart.
  const std::string listen = R"JS(
    window.got = [];
    Promise.all(['tick', 'other'].map(n => window.__TALVENOR__.event.listen(n, e => got.push([n, e.payload]))))
      .then(() => window.listening = true);
    null)JS";
  for (Window* each : windows) {
    ASSERT_TRUE(eval(*each, listen));
    ASSERT_TRUE(wait_for(*each, "window.listening ? true : null"));
  }
  const auto tick = [](const char* pin, int left) { return json{{"pin", pin}, {"left", left}}; };
  // Scripts reach a page in order: once "other" is there, a tick sent before it would be too.
  const auto got = [&](Window& in, const char* marker, bool sent = false) -> json {
    if (!sent) app->emit("other", marker);
    auto list = wait_for(in, std::string("got.length && got[got.length - 1][1] === '") + marker + "' ? got : null");
    if (!list) return json();
    json ticks = json::array();
    for (const auto& e : json::parse(*list))
      if (e[0] == "tick") ticks.push_back(e[1]);
    return ticks;
  };

  app->emit("tick", tick("a", 10));  // the first since the page listens
  std::thread([&] {
    app->emit("tick", tick("a", 10));  // what the page shows
    app->emit_to("popup", "tick", tick("a", 9));  // a second early: the page would still show 10
    app->emit("other", "m1");
  }).join();
  // The repeated 10 was held back. The 9 came through because hardly any time had passed and the
  // page's own count would still have stood at 10.
  EXPECT_EQ(got(w, "m1", true), json::array({tick("a", 10), tick("a", 9)}));
  // The count has to move on in real time: a second after 9 the page has reached 8 by itself, so
  // the next tick tells it nothing new.
  std::this_thread::sleep_for(1s);
  app->emit("tick", tick("a", 8));  // a second on: the page counted it
  app->emit("tick", tick("b", 300));  // another PIN
  app->emit("tick", tick("b", 301));  // a count that went up
  app->emit("tick", json{{"pin", "b"}});  // no count to go on from
  app->emit("tick", tick("c", 0));
  app->emit("tick", tick("c", 0));  // at 0 the page stays at 0
  // Of the nine ticks sent to this window so far, the second 10, the 8 and the second 0 are
  // missing; the other six are here in the order they were sent.
  EXPECT_EQ(got(w, "m2"), json::array({tick("a", 10), tick("a", 9), tick("b", 300), tick("b", 301),
                                       json{{"pin", "b"}}, tick("c", 0)}));

  // A new listener knows nothing of earlier ticks, so what the page is taken to know has to be
  // forgotten when it subscribes. This listener does nothing, so got still grows by one entry per
  // tick.
  ASSERT_TRUE(eval(w, "window.__TALVENOR__.event.listen('tick', () => {}).then(() => window.again = true); null"));
  ASSERT_TRUE(wait_for(w, "window.again ? true : null"));
  app->emit("tick", tick("c", 0));  // listened again: the next one comes through
  EXPECT_EQ(got(w, "m3").size(), 7u);
  // Ten ticks were sent in all, and the one with 9 left was addressed to the popup alone, which
  // leaves nine.
  EXPECT_EQ(got(*windows[1], "m4").size(), 9u) << "a window without the rule gets every tick";
}

TEST_F(PageTest, FrameworkCommandsFollowThePermissionTable) {
  // The star matches the rest of a label, so 'viewer-b' would be let in, while 'tray-popup' fits
  // neither entry.
  config.permissions.allow("plugin:app|version", {"main", "viewer-*"});
  config.permissions.allow("plugin:deep-link|get_current", {"main"});
  // Allowed for every window but not implemented, which separates the two errors: this one gets
  // past the permission check and then ends as not found.
  config.permissions.allow("plugin:menu|no_such_command", {"*"});
  // Puts a link among the start arguments. getCurrent is expected to return the link alone,
  // without '--minimized'.
  start({"talvenor", "--minimized", "talvenor://open?device=7"});
  Recorder rec;
  app->on_command(rec.handler());
  Window& main = open("main");
  Window& tray = open("tray-popup");
  const char* calls = R"JS(
    const T = window.__TALVENOR__;
    note('version', T.app.getVersion());
    note('links', T.deepLink.getCurrent());
    note('unimplemented', T.core.invoke('plugin:menu|no_such_command', {}));
    note('ownCommand', T.core.invoke('echo', {}));
    note('listen', T.event.listen('x', () => {}));
    null)JS";
  // The same calls run in both windows, so a difference in the answers can come from the window's
  // label alone.
  for (Window* w : {&main, &tray}) {
    ASSERT_TRUE(eval(*w, kNote));
    ASSERT_TRUE(eval(*w, calls));
  }
  auto m = wait_for(main, "Object.keys(out).length === 5 ? out : null");
  auto t = wait_for(tray, "Object.keys(out).length === 5 ? out : null");
  ASSERT_TRUE(m && t);
  auto dm = json::parse(*m), dt = json::parse(*t);
  EXPECT_EQ(dm["version"], json({{"ok", "0.1.15"}}));
  EXPECT_EQ(dm["links"], json({{"ok", {"talvenor://open?device=7"}}}));
  EXPECT_EQ(dm["unimplemented"], json({{"err", "Command plugin:menu|no_such_command not found"}}));
  EXPECT_EQ(dm["listen"], json({{"err", "Command plugin:event|listen not allowed by ACL"}}));
  EXPECT_EQ(dt["version"], json({{"err", "Command plugin:app|version not allowed by ACL"}}));
  EXPECT_EQ(dt["links"], json({{"err", "Command plugin:deep-link|get_current not allowed by ACL"}}));
  // The application's own commands are the handler's business, from every window.
  EXPECT_EQ(dt["ownCommand"]["ok"]["label"], "tray-popup");
  EXPECT_EQ(dm["ownCommand"]["ok"]["label"], "main");
  // A refused subscription leaves nothing behind in the page.
  EXPECT_EQ(eval(main, "window.__TALVENOR__.core.callbackCount()"), "0");
}

TEST_F(PageTest, LinksAndShellOpenReachOnlyAllowedSchemesOutside) {
  config.permissions.allow("plugin:shell|open", {"*"});
  start();
  Window& w = open("main");
  // Kept before the clicks, to show afterwards that none of them made the window leave its page.
  const std::string home = w.uri();
  for (const char* id : {"ext", "file", "blank", "app"}) {
    ASSERT_TRUE(eval(w, std::string("document.getElementById('") + id + "').click(); null"));
  }
  ASSERT_TRUE(eval(w, kNote));
  // Three schemes go through the shell command, and the last call passes a number as the path to
  // reach the argument check.
  ASSERT_TRUE(eval(w, R"JS(
    const S = window.__TALVENOR__.shell;
    note('tel', S.open('tel:123'));
    note('file', S.open('file:///etc/passwd'));
    note('https', S.open('https://a.example/page'));
    note('bad', window.__TALVENOR__.core.invoke('plugin:shell|open', {path: 5}));
    null)JS"));
  auto out = wait_for(w, "Object.keys(out).length === 4 ? out : null");
  ASSERT_TRUE(out);
  auto doc = json::parse(*out);
  EXPECT_EQ(doc["tel"], json({{"err", "unsupported_scheme"}}));
  EXPECT_EQ(doc["file"], json({{"err", "unsupported_scheme"}}));
  // The launcher's empty success has no value to pass on, so the promise resolves with null.
  EXPECT_EQ(doc["https"], json({{"ok", nullptr}}));
  EXPECT_EQ(doc["bad"]["err"], "invalid args `path` for command plugin:shell|open: expected a string");
  // A click has no promise to wait for, so the links get some time to reach the launcher before
  // the list is compared.
  test::spin_for(200ms);
  // The comparison is exact: the links with file: and talvenor: and the shell calls with tel: and
  // file: must be missing, and the order is that of the clicks followed by the shell call.
  EXPECT_EQ(opened, (std::vector<std::string>{"https://example.com/x", "mailto:someone@example.com",
                                              "https://a.example/page"}));
  EXPECT_EQ(w.uri(), home);  // no link took the page away

  // A link within the app's own origin is followed in the window itself and does not go to the
  // launcher.
  ASSERT_TRUE(eval(w, "document.getElementById('internal').click(); null"));
  EXPECT_TRUE(wait_for(w, "document.title === 'second' || null"));
  EXPECT_EQ(w.uri(), app->url_for("second.html"));
}


// Returns the file dialog now on screen, or null. Should two be visible, the later one in GTK's
// list wins, which is why respond() waits for a dialog to go before the next is looked up.
GtkFileChooser* visible_chooser() {
  GtkFileChooser* found = nullptr;
  GList* all = gtk_window_list_toplevels();
  for (GList* it = all; it; it = it->next) {
    if (GTK_IS_FILE_CHOOSER_DIALOG(it->data) && gtk_widget_get_visible(GTK_WIDGET(it->data))) {
      found = GTK_FILE_CHOOSER(it->data);
    }
  }
  // Frees the list alone; the windows in it belong to GTK, and so does the one returned.
  g_list_free(all);
  return found;
}

GtkFileChooser* open_chooser() {
  GtkFileChooser* found = nullptr;
  // The condition also stores what it found, so after a timeout found is still null and the
  // caller's check reports it.
  spin_until([&] { return (found = visible_chooser()) != nullptr; }, 60s);
  return found;
}

// Answers the open dialog and waits until it has gone, so that the next
// look-up finds the next dialog.
bool respond(GtkFileChooser* chooser, int response) {
  gtk_dialog_response(GTK_DIALOG(chooser), response);
  return spin_until([] { return visible_chooser() == nullptr; });
}

// The dialog's file list: the tree view that lists the current folder.
GtkTreeView* file_list(GtkWidget* widget) {
  // Ends the recursion: a tree view is returned as it is, a widget without children gives null,
  // and a container is searched child by child.
  if (GTK_IS_TREE_VIEW(widget)) return GTK_TREE_VIEW(widget);
  if (!GTK_IS_CONTAINER(widget)) return nullptr;
  GtkTreeView* found = nullptr;
  // The forall variant also visits a container's internal children, which composite widgets like
  // this dialog may use. The lambda captures nothing so that it can serve as a C callback, and
  // passes its result through the pointer.
  gtk_container_forall(
      GTK_CONTAINER(widget),
      [](GtkWidget* child, gpointer out) {
        auto** result = static_cast<GtkTreeView**>(out);
        // The walk cannot be stopped early, so once a list is found the remaining children are
        // skipped and the first match stays.
        if (*result == nullptr) *result = file_list(child);
      },
      &found);
  return found;
}

// True once the dialog shows `folder` with all `entries` of it listed.
bool folder_listed(GtkFileChooser* chooser, const std::filesystem::path& folder, int entries) {
  // GTK returns a newly allocated string, or null when there is no current folder. The comparison
  // has to come before the free.
  char* current = gtk_file_chooser_get_current_folder(chooser);
  const bool here = current && folder == current;
  g_free(current);
  if (!here) return false;
  GtkTreeView* view = file_list(GTK_WIDGET(chooser));
  GtkTreeModel* model = view ? gtk_tree_view_get_model(view) : nullptr;
  // A null parent counts the top-level rows. For a folder with a.txt and b.txt the list is
  // complete at two rows; while it loads, the number differs.
  return model && gtk_tree_model_iter_n_children(model, nullptr) == entries;
}

// Chooses `path` in the open dialog and accepts. A choice made while the
// folder still loads is held for the end of the load and can be dropped
// there, so the choice is made once the folder is listed, and made again
// should the dialog still lose it.
bool choose(GtkFileChooser* chooser, const std::filesystem::path& path) {
  constexpr auto kSlowDialog = 60s;  // a fresh machine's first dialog loads its themes and icons
  const auto folder = path.parent_path();
  int entries = 0;
  // Counts what the list should show. The iterator leaves out '.' and '..', so two files give 2.
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(folder)) ++entries;
  if (!spin_until([&] { return folder_listed(chooser, folder, entries); }, kSlowDialog)) return false;
  // Empty until the first attempt, so the first choice is made at once. Later ones are at least
  // 500 ms apart, which gives the dialog time to take one in.
  std::optional<std::chrono::steady_clock::time_point> last;
  const bool selected = spin_until(
      [&] {
        // Reads back what the dialog holds instead of relying on the call that set it; the loop
        // ends when both agree.
        char* name = gtk_file_chooser_get_filename(chooser);
        const bool same = name && path == name;
        g_free(name);
        const auto now = std::chrono::steady_clock::now();
        if (!same && (!last || now - *last > 500ms)) {
          gtk_file_chooser_select_filename(chooser, path.c_str());
          last = now;
        }
        return same;
      },
      kSlowDialog);
  // Accepts the dialog if the choice held. Otherwise the result is false and the dialog stays
  // unanswered.
  return selected && respond(chooser, GTK_RESPONSE_ACCEPT);
}

TEST_F(PageTest, FilePickerAnswersThePageWithWhatWasChosen) {
  config.permissions.allow("plugin:dialog|open", {"main"});
  start();
  Window& w = open("main");
  const auto folder = tmp.path() / "pick";
  std::filesystem::create_directories(folder);
  // The temporary stream closes its file at the end of the statement, so both files are complete
  // before a dialog lists the folder.
  for (const char* name : {"a.txt", "b.txt"}) std::ofstream(folder / name) << name;
  ASSERT_TRUE(eval(w, kNote));

  // As JSON the path is quoted and escaped, ready to stand in the scripts as a literal.
  const std::string dir = json(folder.string()).dump();
  ASSERT_TRUE(eval(w, "note('many', window.__TALVENOR__.dialog.open({multiple: true, defaultPath: " + dir + "})); null"));
  GtkFileChooser* chooser = open_chooser();
  ASSERT_NE(chooser, nullptr);
  EXPECT_TRUE(gtk_file_chooser_get_select_multiple(chooser));
  ASSERT_TRUE(choose(chooser, folder / "a.txt"));
  auto many = wait_for(w, "out.many || null");
  ASSERT_TRUE(many);
  // With multiple set the answer is a list, even for a single file. The next dialog, opened
  // without it, answers with a plain string.
  EXPECT_EQ(json::parse(*many), json({{"ok", {(folder / "a.txt").string()}}}));

  ASSERT_TRUE(eval(w, "note('one', window.__TALVENOR__.dialog.open({defaultPath: " + dir + "})); null"));
  chooser = open_chooser();
  ASSERT_NE(chooser, nullptr);
  EXPECT_FALSE(gtk_file_chooser_get_select_multiple(chooser));
  ASSERT_TRUE(choose(chooser, folder / "b.txt"));
  auto one = wait_for(w, "out.one || null");
  ASSERT_TRUE(one);
  EXPECT_EQ(json::parse(*one), json({{"ok", (folder / "b.txt").string()}}));

  // Opened without options, and cancelled: the page gets null as a normal answer, not a rejection.
  ASSERT_TRUE(eval(w, "note('none', window.__TALVENOR__.dialog.open()); null"));
  chooser = open_chooser();
  ASSERT_NE(chooser, nullptr);
  ASSERT_TRUE(respond(chooser, GTK_RESPONSE_CANCEL));
  auto none = wait_for(w, "out.none || null");
  ASSERT_TRUE(none);
  EXPECT_EQ(json::parse(*none), json({{"ok", nullptr}}));

  // A filter name that is no string is refused in the argument check, so there is no dialog to
  // answer here.
  ASSERT_TRUE(eval(w, "note('bad', window.__TALVENOR__.dialog.open({filters: [{name: 1}]})); null"));
  auto bad = wait_for(w, "out.bad || null");
  ASSERT_TRUE(bad);
  EXPECT_TRUE(json::parse(*bad)["err"].get<std::string>().starts_with("invalid args `options`"));

  // The native side's save dialog suggests the name in the folder given.
  std::optional<std::vector<std::string>> saved;
  app->show_file_dialog({FileDialogMode::Save, "Save", "main", folder.string(), "report.txt", {}},
                        [&](std::vector<std::string> paths) { saved = std::move(paths); });
  chooser = open_chooser();
  ASSERT_NE(chooser, nullptr);
  // The name can be read back once the dialog has taken in both the folder and the suggestion, so
  // accepting has to wait for that. The file itself need not exist.
  ASSERT_TRUE(spin_until([&] {
    char* name = gtk_file_chooser_get_filename(chooser);
    const bool ready = name && folder / "report.txt" == name;
    g_free(name);
    return ready;
  }));
  ASSERT_TRUE(respond(chooser, GTK_RESPONSE_ACCEPT));
  // The optional tells a callback that has not run yet from one that ran with an empty list.
  ASSERT_TRUE(spin_until([&] { return saved.has_value(); }));
  EXPECT_EQ(*saved, std::vector<std::string>{(folder / "report.txt").string()});
}

}  // namespace
}  // namespace talvenor::webview
