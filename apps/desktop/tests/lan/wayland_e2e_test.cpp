// The host on a Wayland desktop, as a LAN viewer meets it: the screen through
// the portal session and PipeWire, and what the viewer and the permission
// rows say when the portal is missing or the user refuses.
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "../host_session/fixture.h"
#include "../support/process.h"
#include "capture/pipewire_provider.h"
#include "capture/portal_session.h"
#include "client.h"
#include "commands/permissions.h"
#include "core/startup/lan_host.h"
#include "capture/portal_displays.h"
#include "screen_engine/dirty.h"
#include "screen_engine/engine.h"
#include "screen_engine/host_cursor.h"
#include "settings/settings.h"
#include "talvenor/log/testing.h"
#include "talvenor/rt/task.h"
#include "wayland_desktop.h"

// Last: its X headers' macros clash with names above.
#include "screen_check.h"

namespace talvenor::lan {
namespace {

using Json = nlohmann::json;
using namespace std::chrono_literals;

std::uint16_t free_port() {
  boost::asio::io_context io;
  boost::asio::ip::tcp::acceptor a(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
  return a.local_endpoint().port();
}

// The rows' state of one permission id.
std::string row_state(const nlohmann::ordered_json& rows, std::string_view id) {
  for (const auto& row : rows) {
    if (row["id"] == id) return row["state"].get<std::string>();
  }
  return "missing";
}

// The permission rows read the session type of the process.
class WaylandSessionEnv {
 public:
  WaylandSessionEnv() {
    if (const char* v = std::getenv("XDG_SESSION_TYPE")) saved_ = v;
    ::setenv("XDG_SESSION_TYPE", "wayland", 1);
  }
  ~WaylandSessionEnv() {
    if (saved_) {
      ::setenv("XDG_SESSION_TYPE", saved_->c_str(), 1);
    } else {
      ::unsetenv("XDG_SESSION_TYPE");
    }
  }

 private:
  std::optional<std::string> saved_;
};

// The program's host on the portal road, asking the portal on `bus`, and one
// paired viewer.
struct WaylandHost {
  explicit WaylandHost(std::string bus, std::chrono::milliseconds dialog_timeout = 60s)
      : fixture{host_session::testing::StateFixture::Options{.ws_port = free_port(), .udp_port = free_port()}} {
    std::filesystem::create_directories(log_dir);
    core::startup::HostOptions options;
    options.state = fixture.state;
    options.server.bind_address = boost::asio::ip::make_address_v4("127.0.0.1");
    options.server.broadcast_address = boost::asio::ip::make_address_v4("127.0.0.1");
    options.codecs = screen_engine::HostList{{true, false, codec::CodecFamily::Jpeg}};
    options.capture_log_dir = log_dir;
    options.wayland = true;
    options.portal_bus = std::move(bus);
    options.portal_token_file = home.path() / "token";
    options.portal_dialog_timeout = dialog_timeout;
    options.webrtc_upgrade = false;
    options.adjust_engine = [this](screen_engine::EngineEnv& env) {
      env.settings = [s = settings] { return std::shared_ptr<const settings::AppSettings>(s); };
      env.refresh_rate = [](std::uint32_t) { return std::optional<double>(); };
    };
    fixture.state->mark_first_registration_done();
    host = core::startup::HostRuntime::start(runtime, std::move(options));
  }

  void pair(testing::ViewerClient& viewer, const std::string& id) {
    // The server binds its listener a moment after the host starts.
    bool connected = false;
    for (int i = 0; i < 200 && !connected; ++i) {
      connected = viewer.connect("127.0.0.1", fixture.state->ws_port(), 200ms);
      if (!connected) std::this_thread::sleep_for(50ms);
    }
    ASSERT_TRUE(connected);
    viewer.send(Json{{"type", "pair"}, {"deviceName", id}, {"pin", fixture.state->pin()}, {"deviceId", id}});
    ASSERT_TRUE(viewer.next_of("pairResponse").value()["success"].get<bool>());
    ASSERT_TRUE(viewer.next_of("hello"));
  }

  static void share(testing::ViewerClient& viewer, unsigned width, unsigned height) {
    viewer.send(Json{{"type", "startScreenShare"}, {"touchpadWidth", width}, {"touchpadHeight", height},
                     {"scaleFactor", 1.0}, {"quality", 80}, {"fps", 15}});
  }

  ~WaylandHost() {
    host.reset();
    runtime.stop();
    runtime.join();
  }

  test::TempDir home;
  std::shared_ptr<settings::AppSettings> settings = std::make_shared<settings::AppSettings>();
  std::filesystem::path log_dir = std::filesystem::path(::testing::TempDir()) / "lan-wayland";
  host_session::testing::StateFixture fixture;
  rt::Runtime runtime{rt::RuntimeOptions{.worker_threads = 2, .blocking_threads = 1}};
  std::unique_ptr<core::startup::HostRuntime> host;
};

struct Rgb {
  int r = 0, g = 0, b = 0;
};

Rgb rgb_of(std::uint32_t colour) { return {int(colour >> 16) & 0xff, int(colour >> 8) & 0xff, int(colour) & 0xff}; }

// The mean colour of a small square of a decoded picture.
Rgb sample(const std::vector<std::uint8_t>& rgb, int width, int cx, int cy) {
  Rgb sum;
  int n = 0;
  for (int y = cy - 4; y <= cy + 4; ++y) {
    for (int x = cx - 4; x <= cx + 4; ++x) {
      const std::size_t i = (std::size_t(y) * width + x) * 3;
      sum.r += rgb[i], sum.g += rgb[i + 1], sum.b += rgb[i + 2];
      ++n;
    }
  }
  return {sum.r / n, sum.g / n, sum.b / n};
}

bool near(Rgb a, Rgb b) { return std::abs(a.r - b.r) < 24 && std::abs(a.g - b.g) < 24 && std::abs(a.b - b.b) < 24; }

std::string text(Rgb c) { return fmt::format("({}, {}, {})", c.r, c.g, c.b); }

// Waits for a frame whose left and right quarters show the two colours.
::testing::AssertionResult shows(testing::ViewerClient& viewer, std::uint32_t left, std::uint32_t right,
                                 std::chrono::milliseconds wait = 30s) {
  const auto deadline = std::chrono::steady_clock::now() + wait;
  std::string last = "no frame";
  while (std::chrono::steady_clock::now() < deadline) {
    auto m = viewer.next(1s);
    if (!m) {
      if (viewer.closed()) return ::testing::AssertionFailure() << "the host closed; " << last;
      continue;
    }
    if (!m->binary) {
      const auto j = m->json();
      if (j.is_object() && j.value("type", "") == "screenShareStopped") {
        return ::testing::AssertionFailure() << "share stopped: " << j.dump();
      }
      continue;
    }
    int w = 0, h = 0;
    const auto picture = lan::testing::decode_jpeg(m->data, w, h);
    if (picture.empty() || w < 32 || h < 32) continue;
    const Rgb l = sample(picture, w, w / 4, h / 2), r = sample(picture, w, 3 * w / 4, h / 2);
    if (near(l, rgb_of(left)) && near(r, rgb_of(right))) return ::testing::AssertionSuccess();
    last = fmt::format("last frame {}x{}: left {} right {}", w, h, text(l), text(r));
  }
  return ::testing::AssertionFailure() << last;
}

// The host and a paired viewer on a headless Wayland desktop.
class WaylandDesktopHost : public ::testing::Test {
 protected:
  void SetUp() override {
    try {
      desktop_ = std::make_unique<test::WaylandDesktop>(monitors());
    } catch (const std::exception& e) {
      GTEST_FAIL() << "the Wayland desktop did not come up: " << e.what();
    }
    rig_ = std::make_unique<WaylandHost>(desktop_->bus_address(), dialog_timeout());
    ASSERT_TRUE(rig_->host->engine());
  }
  void TearDown() override {
    rig_.reset();
    desktop_.reset();
  }
  virtual std::vector<test::MonitorSize> monitors() const { return {test::MonitorSize{640, 480}}; }
  virtual std::chrono::milliseconds dialog_timeout() const { return 60s; }

  // Shares and answers the dialog that the share brings up.
  void share_answering(testing::ViewerClient& viewer, test::WaylandDesktop::Answer answer) {
    auto answered = std::async(std::launch::async, [&] { return desktop_->answer_dialog(answer); });
    WaylandHost::share(viewer, 640, 480);
    ASSERT_EQ(answered.get(), "") << desktop_->logs();
  }

  WaylandSessionEnv session_type_;
  std::unique_ptr<test::WaylandDesktop> desktop_;
  std::unique_ptr<WaylandHost> rig_;
};

// The first share asks once; the picture is the native window's, and every
// later share of the run is served by the same session without a dialog.
TEST_F(WaylandDesktopHost, ANativeWindowReachesTheViewerAndLaterSharesNeedNoDialog) {
  log::testing::CaptureLogs logs("info");
  test::WaylandWindow window(*desktop_, 0xe020c0, 0x20c040);
  EXPECT_EQ(row_state(commands::permissions::list(), "screen_recording"), "unknown");
  testing::ViewerClient viewer;
  rig_->pair(viewer, "viewer-first");
  ASSERT_FALSE(HasFatalFailure());
  share_answering(viewer, test::WaylandDesktop::Answer::share);
  ASSERT_FALSE(HasFatalFailure());
  EXPECT_TRUE(shows(viewer, 0xe020c0, 0x20c040));
  EXPECT_TRUE(logs.contains("capture provider: pipewire"));
  EXPECT_EQ(row_state(commands::permissions::list(), "screen_recording"), "granted");
  EXPECT_EQ(row_state(commands::permissions::list(), "accessibility"), "granted");

  // A change on screen reaches the viewer.
  window.paint(0x2040e0, 0xe0e020);
  EXPECT_TRUE(shows(viewer, 0x2040e0, 0xe0e020));

  // The share ends and its capture with it; the next viewer's share is
  // served by the session the first one started, with no dialog.
  viewer.send(Json{{"type", "stopScreenShare"}});
  ASSERT_TRUE(viewer.next_of("screenShareStopped", 10s));
  testing::ViewerClient second;
  rig_->pair(second, "viewer-second");
  ASSERT_FALSE(HasFatalFailure());
  WaylandHost::share(second, 640, 480);
  EXPECT_TRUE(shows(second, 0x2040e0, 0xe0e020));
  EXPECT_NE(desktop_->answer_dialog(test::WaylandDesktop::Answer::share, 1s), "") << "no second dialog";
}

// The viewer's pointer and keys go through the same portal session: a click
// at a point of the picture and typed text arrive in the native window there.
TEST_F(WaylandDesktopHost, AViewersClickAndTypedTextReachTheNativeWindowAtThePointShown) {
  test::WaylandWindow window(*desktop_, 0xe020c0, 0x20c040);
  testing::ViewerClient viewer;
  rig_->pair(viewer, "viewer-input");
  ASSERT_FALSE(HasFatalFailure());
  share_answering(viewer, test::WaylandDesktop::Answer::share);
  ASSERT_FALSE(HasFatalFailure());
  ASSERT_TRUE(shows(viewer, 0xe020c0, 0x20c040));
  const auto session = capture::portal::current();
  ASSERT_TRUE(session && !session->streams().empty());
  const std::uint32_t display = capture::portal::display_id_of(session->streams().front().stable_id);

  viewer.send(Json{{"type", "mouseMoveTo"}, {"x", 0.25}, {"y", 0.75}, {"displayId", display}});
  viewer.send(Json{{"type", "mouseClick"}, {"button", "left"}});
  EXPECT_TRUE(window.wait_for([](const std::vector<test::WindowEvent>& evs) {
    for (const auto& e : evs) {
      if (e.kind == "release" && e.fields == std::vector<std::string>{"160", "360", "1"}) return true;
    }
    return false;
  }, 20s)) << window.describe();
  viewer.send(Json{{"type", "textInput"}, {"text", "Hi, 42!"}});
  viewer.send(Json{{"type", "keyPress"}, {"key", "Enter"}, {"code", "Enter"}});
  EXPECT_TRUE(window.wait_for([&](const std::vector<test::WindowEvent>& evs) {
    bool entered = false;
    for (const auto& e : evs) entered = entered || (e.kind == "key" && !e.fields.empty() && e.fields[0] == "Return");
    return entered && window.typed() == "Hi, 42!";
  }, 20s)) << window.describe();
}

// The compositor's stream node of the shared monitor, by its media class.
std::optional<std::uint32_t> compositor_stream_node(const test::WaylandDesktop& desktop) {
  const auto dump = test::run_process("/usr/bin/pw-dump", {}, desktop.session_env({}), 20s);
  const auto objects = Json::parse(dump.out, nullptr, false);
  if (!objects.is_array()) return std::nullopt;
  for (const auto& o : objects) {
    if (o.value("type", "") != "PipeWire:Interface:Node") continue;
    const auto props = o["info"].value("props", Json::object());
    if (props.value("media.class", "") == "Stream/Output/Video") return o["id"].get<std::uint32_t>();
  }
  return std::nullopt;
}

// The compositor ends the stream: the host builds it again (through a fresh
// session, which on this portal asks again) and the frames go on, with no
// end of the share on the way.
TEST_F(WaylandDesktopHost, AStreamTheCompositorEndsIsRebuiltAndFramesGoOn) {
  log::testing::CaptureLogs logs("info");
  test::WaylandWindow window(*desktop_, 0xe020c0, 0x20c040);
  testing::ViewerClient viewer;
  rig_->pair(viewer, "viewer-rebuilt");
  ASSERT_FALSE(HasFatalFailure());
  share_answering(viewer, test::WaylandDesktop::Answer::share);
  ASSERT_FALSE(HasFatalFailure());
  ASSERT_TRUE(shows(viewer, 0xe020c0, 0x20c040));

  const auto node = compositor_stream_node(*desktop_);
  ASSERT_TRUE(node);
  auto answered = std::async(std::launch::async, [&] {
    return desktop_->answer_dialog(test::WaylandDesktop::Answer::share);
  });
  const auto destroyed =
      test::run_process("/usr/bin/pw-cli", {"destroy", std::to_string(*node)}, desktop_->session_env({}), 20s);
  ASSERT_EQ(destroyed.exit_code, 0) << test::describe(destroyed);
  EXPECT_EQ(answered.get(), "");
  window.paint(0x2040e0, 0xe0e020);
  EXPECT_TRUE(shows(viewer, 0x2040e0, 0xe0e020));
  EXPECT_TRUE(logs.contains("PipeWire dugumu kalkti"));
  EXPECT_NE(compositor_stream_node(*desktop_).value_or(*node), *node);
}

// Refused: the rows read "denied", the share ends with the reason, and the
// host serves on.
TEST_F(WaylandDesktopHost, ARefusedDialogStopsTheShareWithItsReasonAndDeniesTheRows) {
  testing::ViewerClient viewer;
  rig_->pair(viewer, "viewer-refused");
  ASSERT_FALSE(HasFatalFailure());
  share_answering(viewer, test::WaylandDesktop::Answer::cancel);
  ASSERT_FALSE(HasFatalFailure());
  auto stopped = viewer.next_of("screenShareStopped", 20s);
  ASSERT_TRUE(stopped);
  EXPECT_NE((*stopped)["reason"].get<std::string>().find("refused"), std::string::npos) << stopped->dump();
  EXPECT_TRUE(viewer.frames.empty());
  EXPECT_EQ(row_state(commands::permissions::list(), "screen_recording"), "denied");
  EXPECT_EQ(row_state(commands::permissions::list(), "accessibility"), "denied");
  testing::ViewerClient later;
  rig_->pair(later, "viewer-after-refusal");
}

// The pointer the compositor draws reaches the host as the stream's cursor
// metadata: its place for the cursor follow and the viewers' position
// messages, its image for the host cursor's shape.
TEST_F(WaylandDesktopHost, TheStreamsCursorMetadataGivesThePointerAndItsImage) {
  test::WaylandWindow window(*desktop_, 0xe020c0, 0x20c040);
  testing::ViewerClient viewer;
  rig_->pair(viewer, "viewer-cursor");
  ASSERT_FALSE(HasFatalFailure());
  share_answering(viewer, test::WaylandDesktop::Answer::share);
  ASSERT_FALSE(HasFatalFailure());
  ASSERT_TRUE(shows(viewer, 0xe020c0, 0x20c040));

  auto displays = std::dynamic_pointer_cast<capture::portal::PortalDisplays>(rig_->host->engine()->display_backend());
  ASSERT_TRUE(displays);
  const auto stream = displays->stream_of(displays->main_display());
  ASSERT_TRUE(stream);
  const auto reader = screen_engine::host_cursor::portal_shape_reader(displays);
  std::pair<double, double> at;
  decltype(reader()) shape;  // X.h, included last, names a macro CursorShape
  for (int i = 0; i < 300; ++i) {
    // The compositor sends cursor metadata when the pointer moves.
    ASSERT_TRUE(capture::portal::current()->notify_pointer_motion_absolute(stream->node_id, 100 + i % 2, 120));
    std::this_thread::sleep_for(30ms);
    at = displays->pointer();
    shape = reader();
    if (at.second == 120 && shape) break;
  }
  EXPECT_NEAR(at.first, 100, 1);
  EXPECT_EQ(at.second, 120);
  ASSERT_TRUE(shape) << "no cursor image in the metadata";
  EXPECT_GT(shape->width, 0u);
  EXPECT_EQ(shape->rgba.size(), std::size_t(shape->width) * shape->height * 4);
}

class UnansweredDialogHost : public WaylandDesktopHost {
 protected:
  std::chrono::milliseconds dialog_timeout() const override { return 3s; }
};

// Nobody at the desktop: the viewer is told instead of waiting for ever, the
// dialog is withdrawn, and a later share asks again.
TEST_F(UnansweredDialogHost, AnUnansweredDialogTellsTheViewer) {
  testing::ViewerClient viewer;
  rig_->pair(viewer, "viewer-unanswered");
  ASSERT_FALSE(HasFatalFailure());
  WaylandHost::share(viewer, 640, 480);
  auto stopped = viewer.next_of("screenShareStopped", 30s);
  ASSERT_TRUE(stopped);
  EXPECT_NE((*stopped)["reason"].get<std::string>().find("nobody answered"), std::string::npos) << stopped->dump();
  EXPECT_NE(desktop_->answer_dialog(test::WaylandDesktop::Answer::share, 1s), "") << "the dialog was withdrawn";
  EXPECT_EQ(row_state(commands::permissions::list(), "screen_recording"), "unknown");

  test::WaylandWindow window(*desktop_, 0xe020c0, 0x20c040);
  share_answering(viewer, test::WaylandDesktop::Answer::share);
  ASSERT_FALSE(HasFatalFailure());
  EXPECT_TRUE(shows(viewer, 0xe020c0, 0x20c040));
}

class TwoMonitorHost : public WaylandDesktopHost {
 protected:
  std::vector<test::MonitorSize> monitors() const override {
    return {test::MonitorSize{640, 480}, test::MonitorSize{640, 480}};
  }
};

// Both monitors are displays with ids of their place, and "selectMonitor"
// moves the picture from one to the other and back.
TEST_F(TwoMonitorHost, SelectMonitorMovesBetweenTheSharedMonitors) {
  test::WaylandWindow first(*desktop_, 0xe020c0, 0x20c040, 0);
  test::WaylandWindow second(*desktop_, 0x2040e0, 0xe0e020, 1);
  testing::ViewerClient viewer;
  rig_->pair(viewer, "viewer-two");
  ASSERT_FALSE(HasFatalFailure());
  share_answering(viewer, test::WaylandDesktop::Answer::share);
  ASSERT_FALSE(HasFatalFailure());
  auto changed = viewer.next_of("displaysChanged", 20s);
  ASSERT_TRUE(changed);
  const auto& displays = (*changed)["displays"];
  ASSERT_EQ(displays.size(), 2u) << changed->dump();
  const auto id_of = [](std::int32_t x) { return capture::portal::display_id_of(fmt::format("monitor@{},0", x)); };
  EXPECT_EQ(displays[0]["id"].get<std::uint32_t>(), id_of(0));
  EXPECT_EQ(displays[1]["id"].get<std::uint32_t>(), id_of(640));
  EXPECT_TRUE(displays[0]["primary"].get<bool>());

  viewer.send(Json{{"type", "selectMonitor"}, {"displayId", id_of(640)}});
  EXPECT_TRUE(shows(viewer, 0x2040e0, 0xe0e020));
  viewer.send(Json{{"type", "selectMonitor"}, {"displayId", id_of(0)}});
  EXPECT_TRUE(shows(viewer, 0xe020c0, 0x20c040));
}

// A small desktop with a native window, the share granted, and a provider
// on its session.
class PipeWireCapture : public ::testing::Test {
 protected:
  void SetUp() override {
    auto answered =
        std::async(std::launch::async, [&] { return desktop.answer_dialog(test::WaylandDesktop::Answer::share); });
    ASSERT_TRUE(session->ensure_started(60s));
    ASSERT_EQ(answered.get(), "") << desktop.logs();
  }

  test::WaylandDesktop desktop{{test::MonitorSize{640, 480}}};
  test::WaylandWindow window{desktop, 0xe020c0, 0x20c040};
  std::shared_ptr<capture::portal::RemoteDesktopSession> session =
      capture::portal::RemoteDesktopSession::create({.bus_address = desktop.bus_address(), .token_file = {}});
  std::shared_ptr<capture::portal::PortalDisplays> displays =
      std::make_shared<capture::portal::PortalDisplays>(session);
  capture::pipewire::PipeWireProvider provider{displays, rt::real_clock()};
};

// Between cycles the capture thread rests until its next tick; on the
// PipeWire road a picture the compositor hands over ends the rest at once,
// and a rest that already ended for it does not end again for the same one.
TEST_F(PipeWireCapture, ARestEndsWhenANewPictureComes) {
  capture::CaptureConfig config;
  config.fps = 30;
  const auto mode = capture::CaptureMode::full_screen(displays->main_display());
  const auto take = [&] {
    auto frame = provider.next_frame(config, mode);
    if (frame) provider.recycle(std::move(*frame));
    return frame.has_value();
  };
  const auto rest = [&](std::chrono::milliseconds longest) {
    const auto t0 = std::chrono::steady_clock::now();
    provider.rest(longest, rt::real_clock());
    return std::chrono::steady_clock::now() - t0;
  };
  bool first = false;
  for (const auto end = std::chrono::steady_clock::now() + 20s; !first && std::chrono::steady_clock::now() < end;) {
    first = take();
    if (!first) rest(50ms);
  }
  ASSERT_TRUE(first) << "no first picture";
  // Whatever the first paint still brings is taken; then the screen is still.
  for (int i = 0; i < 10; ++i) {
    rest(100ms);
    take();
  }

  window.paint(0x2040e0, 0xe0e020);
  EXPECT_LT(rest(20s), 10s) << "the new picture did not end the rest";
  // Not taken yet (its cycle was not due): the next rest runs to its end.
  EXPECT_GE(rest(300ms), 300ms);
  EXPECT_TRUE(take());
}

// A window repainting a small area, and the pointer moving over the cursor
// the provider draws in: each picture says where it changed, and detection
// that hashes only those tiles finds, picture after picture, exactly what
// detection of every tile finds.
TEST_F(PipeWireCapture, DamageLimitedDetectionFindsWhatEveryTileFinds) {
  capture::CaptureConfig config;
  config.fps = 30;
  config.show_cursor = true;
  const auto mode = capture::CaptureMode::full_screen(displays->main_display());
  screen_engine::dirty::DirtyDetector limited, every;
  struct Seen {
    std::uint32_t colour = 0;  // at the point asked for
    std::optional<std::uint64_t> damaged_area;
  };
  std::pair<unsigned, unsigned> probe{0, 0};
  const auto take = [&]() -> std::optional<Seen> {
    auto frame = provider.next_frame(config, mode);
    if (!frame) return std::nullopt;
    const auto& b = std::get<capture::BgraFrame>(*frame);
    Seen seen;
    if (b.damage) {
      std::vector<screen_engine::dirty::DirtyRect> rects;
      seen.damaged_area = 0;
      for (const auto& r : *b.damage) {
        rects.push_back({r.x, r.y, r.width, r.height});
        *seen.damaged_area += std::uint64_t(r.width) * r.height;
      }
      limited.note_damage(b.width, b.height, rects);
    } else {
      limited.note_unknown_damage();
    }
    const auto pixels = b.pixels();
    EXPECT_EQ(limited.detect_bgra(pixels, b.width, b.height, b.stride).rects,
              every.detect_bgra(pixels, b.width, b.height, b.stride).rects);
    const auto* px = pixels.data() + std::size_t(b.stride) * probe.second + std::size_t(probe.first) * 4;
    seen.colour = (std::uint32_t(px[2]) << 16) | (std::uint32_t(px[1]) << 8) | px[0];
    provider.recycle(std::move(*frame));
    return seen;
  };
  bool first = false;
  for (const auto end = std::chrono::steady_clock::now() + 20s; !first && std::chrono::steady_clock::now() < end;) {
    first = take().has_value();
    if (!first) provider.rest(50ms, rt::real_clock());
  }
  ASSERT_TRUE(first) << "no first picture";
  for (int i = 0; i < 10; ++i) {
    provider.rest(100ms, rt::real_clock());
    take();
  }

  const auto node = session->streams().front().node_id;
  // (This compositor's buffers may carry no damage at all: then only the
  // cursor's frames can say where they changed.)
  int small = 0;
  const auto wait_for = [&](std::uint32_t colour) {
    for (const auto end = std::chrono::steady_clock::now() + 5s; std::chrono::steady_clock::now() < end;) {
      provider.rest(50ms, rt::real_clock());
      if (auto seen = take(); seen && seen->colour == colour) {
        if (seen->damaged_area && *seen->damaged_area < 640u * 480u / 8) ++small;
        return true;
      }
    }
    return false;
  };
  for (unsigned i = 0; i < 6; ++i) {
    const unsigned x = 40 + i * 90, y = 60 + i * 60;
    const std::uint32_t colour = i % 2 ? 0xe02020 : 0x20e0e0;
    window.patch(x, y, 48, 24, colour);
    probe = {x + 24, y + 12};
    ASSERT_TRUE(wait_for(colour)) << "patch " << i << " never showed";
    // The pointer comes over the patch, then leaves it: the cursor drawn in
    // covers the probe, then uncovers it.
    ASSERT_TRUE(session->notify_pointer_motion_absolute(node, x + 20, y + 8));
    for (int moved = 0; moved < 20 && take(); ++moved) {
    }
    ASSERT_TRUE(session->notify_pointer_motion_absolute(node, 600, 20 + i * 5));
    ASSERT_TRUE(wait_for(colour)) << "patch " << i << " stayed covered";
  }
  // Debian 12's mutter 43 lists no damage on its buffers (the cursor's
  // moves come as whole pictures too), so there every detection is whole.
  if (small == 0) GTEST_SKIP() << "no picture of this compositor said where it changed";
  EXPECT_GE(small, 5);
}

// An encode may still read a frame while later pictures are taken: the
// compositor's buffer behind a frame handed out is not given back to it, so
// its pixels stay as they were, until the frame comes back.
TEST_F(PipeWireCapture, AFrameHandedOutKeepsItsPixelsWhileLaterPicturesCome) {
  capture::CaptureConfig config;
  config.fps = 30;
  const auto mode = capture::CaptureMode::full_screen(displays->main_display());
  ASSERT_TRUE(provider.lends_until_recycled());
  // The next picture, waited for up to 10 s.
  const auto picture = [&]() -> std::optional<capture::HwFrame> {
    for (const auto end = std::chrono::steady_clock::now() + 10s; std::chrono::steady_clock::now() < end;) {
      if (auto frame = provider.next_frame(config, mode)) return std::move(*frame);
      provider.rest(50ms, rt::real_clock());
    }
    return std::nullopt;
  };
  auto held = picture();
  ASSERT_TRUE(held) << "no first picture";
  const auto& kept = std::get<capture::BgraFrame>(*held);
  ASSERT_FALSE(kept.lent.empty()) << "the buffer is lent, not copied";
  const std::vector<std::uint8_t> was(kept.lent.begin(), kept.lent.end());

  // More pictures than the stream has buffers, each handed back at once.
  int taken = 0;
  for (int i = 0; i < 20; ++i) {
    window.paint(i % 2 ? 0x2040e0 : 0xe0e020, i % 2 ? 0x102030 : 0xc0c0c0);
    auto later = picture();
    if (!later) continue;
    ++taken;
    EXPECT_NE(std::get<capture::BgraFrame>(*later).lent.data(), kept.lent.data()) << "another buffer";
    provider.recycle(std::move(*later));
  }
  EXPECT_GE(taken, 10);
  EXPECT_TRUE(std::equal(was.begin(), was.end(), kept.lent.begin(), kept.lent.end()))
      << "the frame handed out was overwritten";
  provider.recycle(std::move(*held));
}

// A Wayland session whose bus has no portal shares nothing, says why, and
// never falls back to the X picture; the host goes on serving.
TEST(WaylandHost, WithoutThePortalTheShareStopsWithItsCauseAndTheRowsAreDenied) {
  WaylandSessionEnv session_type;
  log::testing::CaptureLogs logs("info");
  test::PrivateBus bus;
  WaylandHost rig(bus.address());
  ASSERT_TRUE(rig.host->engine());
  EXPECT_EQ(row_state(commands::permissions::list(), "screen_recording"), "denied");
  EXPECT_EQ(row_state(commands::permissions::list(), "accessibility"), "denied");

  testing::ViewerClient viewer;
  rig.pair(viewer, "viewer-no-portal");
  ASSERT_FALSE(HasFatalFailure());
  for (int attempt = 0; attempt < 2; ++attempt) {
    WaylandHost::share(viewer, 640, 480);
    auto stopped = viewer.next_of("screenShareStopped", 20s);
    ASSERT_TRUE(stopped) << "attempt " << attempt;
    EXPECT_NE((*stopped)["reason"].get<std::string>().find("portal"), std::string::npos) << stopped->dump();
    EXPECT_TRUE(viewer.frames.empty()) << "no picture at all, not the black X one";
  }
  EXPECT_TRUE(logs.contains("capture provider: pipewire"));
  EXPECT_TRUE(logs.contains("no remote-desktop portal on the session bus"));
  // Still serving: another viewer pairs.
  testing::ViewerClient later;
  rig.pair(later, "viewer-later");
}

}  // namespace
}  // namespace talvenor::lan
