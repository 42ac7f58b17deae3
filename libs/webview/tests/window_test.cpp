// Window geometry, state and close handling under Xvfb with a real window
// manager, plus a screenshot kept as a test artefact.
#include "internal.h"
#include "talvenor/built_path.h"
#include "talvenor/webview/ask.h"
#include "support/display.h"
#include "support/harness.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <gdk/gdkx.h>

#include <cstdlib>

#ifndef TALVENOR_WEBVIEW_ARTIFACT_DIR
#error "TALVENOR_WEBVIEW_ARTIFACT_DIR must name the artefact directory"
#endif

namespace talvenor::webview {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using test::eval;
using test::spin_until;
using test::wait_for;
using test::wait_loaded;

constexpr const char* kPage =
    "<!doctype html><html><head><link rel=\"stylesheet\" href=\"/style.css\"></head>"
    "<body><h1>Talvenor</h1><p id=\"state\">ready</p></body></html>";
// The screenshot test looks for this background colour both in the computed style and on the
// screen, so a change here has to be made there too. The full height makes the colour reach the
// bottom of the window, where the pixel is probed.
constexpr const char* kStyle =
    "html, body { margin: 0; height: 100%; background: rgb(32, 96, 200); color: white; font: 24px sans-serif; }"
    "h1 { margin: 0; padding: 40px; }";

// Each test gets a fresh app and data directory, while the X display is shared. The app's events
// are recorded as they come and then passed to a handler the test may set.
class WindowTest : public ::testing::Test {
 protected:
  // Runs before the first app is made, so the toolkit finds DISPLAY already set. The window
  // manager is needed for maximising, focus, minimising and dragging.
  static void SetUpTestSuite() { test::display(true); }

  void SetUp() override {
    auto config = test::test_config(tmp.path(), {{"/index.html", {kPage, "text/html", {}}},
                                                 {"/style.css", {kStyle, "text/css", {}}}});
    // Only "main" may use these commands. Windows with other labels are driven from the C++ side
    // in these tests.
    for (const char* key : {"plugin:window|internal_toggle_maximize", "plugin:window|is_maximized",
                            "plugin:window|unmaximize", "plugin:window|inner_size", "plugin:window|close",
                            "plugin:window|set_size", "plugin:window|minimize", "plugin:window|is_minimized",
                            "plugin:window|start_dragging"}) {
      config.permissions.allow(key, {"main"});
    }
    auto made = App::create(std::move(config), {"talvenor"});
    ASSERT_TRUE(made) << made.error();
    app = std::move(*made);
    // The event is recorded before the handler sees it, so a close that is vetoed still shows up
    // in saw(). The handler is looked up at each event and may be set after SetUp.
    app->on_window_event([this](Window& w, WindowEvent& e) {
      events.push_back({w.label(), e.kind});
      if (on_event) on_event(w, e);
    });
  }

  // Returns only when the page has loaded and the window is mapped, so tests can use both at once.
  // The checks are EXPECT because ASSERT needs a function that returns void.
  Window& open(WindowOptions o) {
    auto w = app->create_window(o);
    EXPECT_TRUE(w) << (w ? "" : w.error());
    EXPECT_TRUE(wait_loaded(**w));
    EXPECT_TRUE(spin_until([&] { return (*w)->is_visible() && gtk_widget_get_mapped(GTK_WIDGET((*w)->impl().window)); }));
    return **w;
  }

  // Searches all events since SetUp. It tells that something happened at some time in the test,
  // not when or in what order.
  bool saw(const std::string& label, WindowEventKind kind) const {
    for (const auto& [l, k] : events) {
      if (l == label && k == kind) return true;
    }
    return false;
  }

  // Declared first and so destroyed last: the app's data directory lies inside it.
  test::TempDir tmp;
  std::vector<std::pair<std::string, WindowEventKind>> events;
  std::function<void(Window&, WindowEvent&)> on_event;
  std::unique_ptr<App> app;  // last: its windows report their end to the members above
};

// Every mouse press on the page starts a window move, as a drag region does.
void config_drag(Window& w) {
  // The closing null gives eval a plain value to return. Whether the drag was accepted shows up
  // later in window.dragged, once the promise settles. A failure here returns from this helper
  // only, not from the test that called it.
  ASSERT_TRUE(eval(w, R"JS(
    window.dragged = null;
    document.addEventListener('mousedown', () => {
      window.__TALVENOR__.window.getCurrentWindow().startDragging()
        .then(() => window.dragged = 'started', e => window.dragged = 'failed ' + e);
    });
    null)JS"));
}

WindowOptions main_options() {
  WindowOptions o;
  o.label = "main";
  o.title = "Talvenor";
  o.width = 1075;
  o.height = 650;
  o.min_width = 800;
  o.min_height = 450;
  o.center = true;
  return o;
}

TEST_F(WindowTest, OpensAtItsSizeCentredAndRefusesToShrinkBelowItsMinimum) {
  Window& w = open(main_options());
  // The window manager applies sizes asynchronously, so each change is waited for with the main
  // loop turning, not read back straight away.
  ASSERT_TRUE(spin_until([&] { return w.size().width == 1075 && w.size().height == 650; }));
  EXPECT_EQ(w.title(), "Talvenor");
  EXPECT_EQ(eval(w, "[innerWidth, innerHeight]"), "[1075,650]");
  // Centred on the 1920x1080 screen, give or take the frame.
  const Point p = w.inner_position();
  // Whole-number division gives 422 and 215. The vertical tolerance is wider because a title bar
  // pushes the content down.
  EXPECT_NEAR(p.x, (1920 - 1075) / 2, 20);
  EXPECT_NEAR(p.y, (1080 - 650) / 2, 40);

  // Both sides are below the minimum of 800 by 450, so both are raised to it.
  w.set_size({300, 200});
  EXPECT_TRUE(spin_until([&] { return w.size().width == 800 && w.size().height == 450; }))
      << w.size().width << "x" << w.size().height;
  // The page learns its new size after the window has it, so it needs a wait of its own.
  EXPECT_TRUE(wait_for(w, "innerWidth === 800 && innerHeight === 450 || null"));

  // The page asks through its own window interface, and is held to the minimum too.
  auto page_resize = [&](int width, int height) {
    return eval(w, "window.__TALVENOR__.window.getCurrentWindow().setSize({width: " + std::to_string(width) +
                       ", height: " + std::to_string(height) + "}); null");
  };
  // Growing to 900 by 500 first shows that the page's request takes effect. Without this step the
  // window would already be at its minimum, and the next check would pass even if the request were
  // ignored.
  ASSERT_TRUE(page_resize(900, 500));
  ASSERT_TRUE(spin_until([&] { return w.size().width == 900 && w.size().height == 500; }));
  ASSERT_TRUE(page_resize(640, 300));
  ASSERT_TRUE(spin_until([&] { return w.size().width == 800 && w.size().height == 450; }));
  // The answer comes through a promise, so the script parks it in window.r and wait_for polls
  // until it is no longer null. A refusal is parked too, which ends the wait early and fails the
  // comparison.
  ASSERT_TRUE(eval(w, "window.r = null; window.__TALVENOR__.window.getCurrentWindow().innerSize()"
                      ".then(s => window.r = s, e => window.r = {error: e}); null"));
  auto size = wait_for(w, "window.r");
  ASSERT_TRUE(size);
  EXPECT_EQ(json::parse(*size), json({{"width", 800}, {"height", 450}}));
  EXPECT_TRUE(saw("main", WindowEventKind::Resized));

  // Moved away, then centred again at run time.
  w.set_position({10, 10});
  ASSERT_TRUE(spin_until([&] { return w.position().x == 10 && w.position().y == 10; }));
  w.center();
  // The window is now 800 by 450, so the centred position is 560, 315 within the same tolerances
  // as above.
  EXPECT_TRUE(spin_until([&] {
    const Point c = w.inner_position();
    return std::abs(c.x - (1920 - 800) / 2) <= 20 && std::abs(c.y - (1080 - 450) / 2) <= 40;
  })) << w.inner_position().x << "," << w.inner_position().y;
}

// A pop-up of fixed size follows the size it is given, smaller or larger,
// and its page sees it.
TEST_F(WindowTest, AWindowTheUserCannotResizeTakesTheSizeItIsGiven) {
  WindowOptions o;
  o.label = "tray-popup";
  o.width = 312;
  o.height = 480;
  // No minimum is set here, so the sizes below are not held up by one.
  o.resizable = false;
  o.decorations = false;
  Window& w = open(o);
  ASSERT_TRUE(spin_until([&] { return w.size().width == 312 && w.size().height == 480; }));
  // One step down from 480, one up and one down again, so that both directions are covered and a
  // size that stuck would be noticed.
  for (int height : {437, 520, 260}) {
    w.set_size({312, height});
    EXPECT_TRUE(spin_until([&] { return w.size().width == 312 && w.size().height == height; }))
        << height << ": " << w.size().width << "x" << w.size().height;
    EXPECT_TRUE(wait_for(w, "innerHeight === " + std::to_string(height) + " || null")) << height;
  }
}

TEST_F(WindowTest, PageMaximisesAndRestoresItsWindow) {
  Window& w = open(main_options());
  // Each step: the page calls, the window manager follows, the page reads the state back.
  auto page_says_maximized = [&]() -> std::optional<std::string> {
    // window.m is cleared first, so that the answer of an earlier call cannot be taken for the new
    // one. A plain false still ends the wait, because only null is tried again.
    if (!eval(w, "window.m = null; window.__TALVENOR__.window.getCurrentWindow().isMaximized()"
                 ".then(v => window.m = v, e => window.m = 'error ' + e); null")) {
      return std::nullopt;
    }
    return wait_for(w, "window.m");
  };
  EXPECT_EQ(page_says_maximized(), "false");
  ASSERT_TRUE(eval(w, "window.__TALVENOR__.window.getCurrentWindow().toggleMaximize(); null"));
  // Waits for the window manager before the page is asked again; asked too early, the page could
  // still report the old state.
  ASSERT_TRUE(spin_until([&] { return w.is_maximized(); }));
  // The width of the whole screen, which shows that the page was laid out anew and not just that a
  // flag changed.
  EXPECT_TRUE(wait_for(w, "innerWidth === 1920 || null"));
  EXPECT_EQ(page_says_maximized(), "true");
  ASSERT_TRUE(eval(w, "window.__TALVENOR__.window.getCurrentWindow().unmaximize(); null"));
  ASSERT_TRUE(spin_until([&] { return !w.is_maximized(); }));
  // Restoring brings back the width from before, not the minimum.
  EXPECT_TRUE(wait_for(w, "innerWidth === 1075 || null"));
  EXPECT_EQ(page_says_maximized(), "false");
}

// A question with the program's own button texts: the person sees them, and
// the button pressed is the answer.
TEST_F(WindowTest, AQuestionWithItsOwnButtonTexts) {
  open(main_options());
  // Finds the dialog among all top-level windows of the process. Hidden ones are skipped, so a
  // dialog left over from the previous round is not picked up. Freeing the list does not touch the
  // widgets in it.
  const auto dialog_now = []() -> GtkWidget* {
    GList* all = gtk_window_list_toplevels();
    GtkWidget* found = nullptr;
    for (GList* l = all; l; l = l->next)
      if (GTK_IS_MESSAGE_DIALOG(l->data) && gtk_widget_get_visible(GTK_WIDGET(l->data))) found = GTK_WIDGET(l->data);
    g_list_free(all);
    return found;
  };
  // One round for each button, each with a dialog and an answer of its own.
  for (const bool yes : {false, true}) {
    std::optional<bool> answer;
    ask(*app, "main", "Soll sich Talvenor anmelden?", AskButtons{"Ja", "Nein"}, [&](bool a) { answer = a; });
    GtkWidget* dialog = nullptr;
    // The condition stores what it finds, so the dialog is at hand once the wait ends.
    ASSERT_TRUE(spin_until([&] { return (dialog = dialog_now()) != nullptr; }));
    gchar* text = nullptr;
    // Reading a string property yields a new copy, which is why it is freed below.
    g_object_get(dialog, "text", &text, nullptr);
    EXPECT_STREQ(text, "Soll sich Talvenor anmelden?");
    g_free(text);
    GtkWidget* pressed = nullptr;
    std::vector<std::string> labels;
    for (const auto response : {GTK_RESPONSE_NO, GTK_RESPONSE_YES}) {
      GtkWidget* b = gtk_dialog_get_widget_for_response(GTK_DIALOG(dialog), response);
      ASSERT_NE(b, nullptr);
      labels.emplace_back(gtk_button_get_label(GTK_BUTTON(b)));
      // Chooses the button whose meaning equals the wanted answer. With yes false, the NO response
      // gives false == false and is taken, while the YES response gives true == false and is
      // passed over.
      if ((response == GTK_RESPONSE_YES) == yes) pressed = b;
    }
    // The loop asks for NO first, so the order here is the reverse of AskButtons, where the text
    // for yes comes first.
    EXPECT_EQ(labels, (std::vector<std::string>{"Nein", "Ja"}));
    gtk_button_clicked(GTK_BUTTON(pressed));
    ASSERT_TRUE(spin_until([&] { return answer.has_value(); }));
    EXPECT_EQ(*answer, yes);
  }
}

TEST_F(WindowTest, CloseInterceptedAndHiddenThenRevealedKeepsThePage) {
  on_event = [](Window& w, WindowEvent& e) {
    // Only "main" is kept open; the viewer window further down has to close normally under the
    // same handler.
    if (e.kind == WindowEventKind::CloseRequested && w.label() == "main") {
      e.prevent_close();
      w.hide();
    }
  };
  Window& w = open(main_options());
  // Both values live only in the loaded page, so a reload or a new window would lose them.
  ASSERT_TRUE(eval(w, "window.counter = 41; document.getElementById('state').textContent = 'kept'; null"));

  // The window manager's close button, then the page's own close call.
  gtk_window_close(w.impl().window);
  ASSERT_TRUE(spin_until([&] { return !w.is_visible(); }));
  EXPECT_TRUE(saw("main", WindowEventKind::CloseRequested));
  // The same object, not a new window under the old label.
  ASSERT_EQ(app->window("main"), &w);
  // Giving focus to a hidden window also shows it again.
  w.focus();
  ASSERT_TRUE(spin_until([&] { return w.is_visible(); }));
  ASSERT_TRUE(eval(w, "window.__TALVENOR__.window.getCurrentWindow().close(); null"));
  ASSERT_TRUE(spin_until([&] { return !w.is_visible(); }));
  w.focus();
  ASSERT_TRUE(spin_until([&] { return w.is_visible(); }));
  // 41 + 1 = 42 together with the changed text proves that the page lived through two close
  // requests.
  EXPECT_EQ(eval(w, "[window.counter + 1, document.getElementById('state').textContent]"), "[42,\"kept\"]");
  EXPECT_FALSE(saw("main", WindowEventKind::Destroyed));

  // Without the handler's veto the window goes away.
  WindowOptions other = main_options();
  other.label = "viewer-1";
  other.center = false;
  Window& v = open(other);
  v.close();
  // After this the reference v points to a window that is gone, so the checks below ask the app by
  // label.
  ASSERT_TRUE(spin_until([&] { return saw("viewer-1", WindowEventKind::Destroyed); }));
  EXPECT_EQ(app->window("viewer-1"), nullptr);
  EXPECT_NE(app->window("main"), nullptr);
}

TEST_F(WindowTest, FocusMovesBetweenWindowsAndMinimiseIsReported) {
  WindowOptions a = main_options();
  Window& first = open(a);
  WindowOptions b = main_options();
  b.label = "tray-popup";
  b.width = 300;
  b.height = 200;
  // The minimum of 800 by 450 copied from the main options would otherwise override the 300 by 200
  // set above.
  b.min_width.reset();
  b.min_height.reset();
  Window& second = open(b);
  // Asked for explicitly, because the window opened last may have taken the focus.
  first.focus();
  ASSERT_TRUE(spin_until([&] { return first.is_focused(); }));
  second.focus();
  // Losing and gaining focus are separate events for two windows, so the wait covers both.
  ASSERT_TRUE(spin_until([&] { return second.is_focused() && !first.is_focused(); }));
  EXPECT_TRUE(saw("main", WindowEventKind::Focused));
  EXPECT_TRUE(saw("main", WindowEventKind::Unfocused));
  EXPECT_TRUE(saw("tray-popup", WindowEventKind::Focused));

  first.minimize();
  ASSERT_TRUE(spin_until([&] { return first.is_minimized(); }));
  // Focus also brings a minimised window back, so no separate call is needed.
  first.focus();
  ASSERT_TRUE(spin_until([&] { return !first.is_minimized() && first.is_focused(); }));
}

TEST_F(WindowTest, ScreenshotOfTheMainWindow) {
  Window& w = open(main_options());
  // Proves that the stylesheet was applied, but not yet that anything was drawn.
  ASSERT_TRUE(wait_for(w, "getComputedStyle(document.body).backgroundColor === 'rgb(32, 96, 200)' || null"));
  test::spin_for(500ms);  // let the frame reach the screen
  const Point p = w.inner_position();
  const Size s = w.size();
  GdkWindow* root = gdk_get_default_root_window();
  // Probes a single pixel in the middle, 20 above the bottom edge and clear of the text at the
  // top. For a 1075 by 650 window that is 537 across and 630 down. The probe is released on each
  // try before the result is returned.
  ASSERT_TRUE(spin_until([&] {
    GdkPixbuf* probe = gdk_pixbuf_get_from_window(root, p.x + s.width / 2, p.y + s.height - 20, 1, 1);
    const guchar* px = gdk_pixbuf_get_pixels(probe);
    const bool painted = px[0] == 32 && px[1] == 96 && px[2] == 200;
    g_object_unref(probe);
    return painted;
  })) << "the page's background never reached the screen";

  std::filesystem::create_directories(TALVENOR_WEBVIEW_ARTIFACT_DIR);
  const auto file = std::filesystem::path(TALVENOR_WEBVIEW_ARTIFACT_DIR) / "main-window.png";
  // Takes the whole screen, so the picture also shows the window frame and where the window
  // stands.
  GdkPixbuf* shot = gdk_pixbuf_get_from_window(root, 0, 0, 1920, 1080);
  ASSERT_NE(shot, nullptr);
  GError* error = nullptr;
  ASSERT_TRUE(gdk_pixbuf_save(shot, file.c_str(), "png", &error, nullptr)) << (error ? error->message : "");
  g_object_unref(shot);
  // A low bound that only rules out an empty or broken file; the content was checked by the pixel
  // above.
  EXPECT_GT(std::filesystem::file_size(file), 1000u);
}


TEST_F(WindowTest, PageStartsAWindowMoveFromAMousePress) {
  WindowOptions o = main_options();
  // A fixed start leaves room for the move: 100 + 300 + 1075 = 1475 across and 100 + 200 + 650 =
  // 950 down both fit the 1920 by 1080 screen.
  o.center = false;
  o.x = 100;
  o.y = 100;
  Window& w = open(o);
  config_drag(w);
  const Point before = w.inner_position();
  // The toolkit's own connection to the server, so it is not closed here.
  Display* dpy = gdk_x11_display_get_xdisplay(gdk_display_get_default());
  // Press on the page, as a user grabbing the header; the page asks to drag.
  XTestFakeMotionEvent(dpy, -1, before.x + 200, before.y + 100, CurrentTime);
  XTestFakeButtonEvent(dpy, 1, True, CurrentTime);
  // Xlib keeps requests in a buffer. Without the flush the press might not reach the server while
  // the test waits for the page.
  XFlush(dpy);
  // The move has to be under way before the pointer travels. A refusal would also end this wait,
  // and would then show as a window that stayed where it was.
  ASSERT_TRUE(wait_for(w, "window.dragged"));
  // Ten steps of 30 by 20 pixels add up to 300 by 200, the distance checked below. The pause lets
  // the window manager follow the pointer as it would with a real hand.
  for (int step = 1; step <= 10; ++step) {
    XTestFakeMotionEvent(dpy, -1, before.x + 200 + 30 * step, before.y + 100 + 20 * step, CurrentTime);
    XFlush(dpy);
    test::spin_for(20ms);
  }
  // Letting go of the button ends the move. It also sets up the last check, which needs no button
  // to be down.
  XTestFakeButtonEvent(dpy, 1, False, CurrentTime);
  XFlush(dpy);
  // Compared exactly: the frame moves along with the content, so its size drops out of the
  // difference.
  EXPECT_TRUE(spin_until([&] {
    const Point now = w.inner_position();
    return now.x == before.x + 300 && now.y == before.y + 200;
  })) << "moved to " << w.inner_position().x << "," << w.inner_position().y;
  // Without a button held there is nothing to drag.
  EXPECT_FALSE(w.start_dragging());
}

}  // namespace
}  // namespace talvenor::webview
