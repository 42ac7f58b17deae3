// Displays: names from EDID, connectors, panel brightness through a fake
// backlight folder and through the display server's own property, the
// monitor list of the status reply, and RandR on Xvfb.
#include <gtest/gtest.h>

#include <fstream>

#include "monitors/monitors.h"
#include "platform/displays.h"
#include "process.h"
#include "x_fixture.h"

// After the program's headers, whose names the X macros would clobber.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/extensions/Xrandr.h>

namespace talvenor::platform {
namespace {

std::vector<std::uint8_t> edid_named(const std::string& name) {
  std::vector<std::uint8_t> e(128, 0);
  const std::uint8_t header[] = {0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x00};
  std::copy(std::begin(header), std::end(header), e.begin());
  // Descriptor 1 is a serial number, descriptor 2 the name.
  const std::size_t serial = 54 + 18, at = 54 + 36;
  e[serial + 3] = 0xFF;
  e[serial + 5] = 'X';
  e[at + 3] = 0xFC;
  std::size_t i = at + 5;
  for (char c : name) e[i++] = static_cast<std::uint8_t>(c);
  if (i < at + 18) e[i++] = 0x0A;
  while (i < at + 18) e[i++] = ' ';
  return e;
}

TEST(Edid, TheDisplayNameDescriptor) {
  EXPECT_EQ(edid_product_name(edid_named("DELL U2720Q")), "DELL U2720Q");
  EXPECT_EQ(edid_product_name(edid_named("ABCDEFGHIJKLM")), "ABCDEFGHIJKLM");  // 13 bytes, no terminator
  auto no_name = edid_named("X");
  no_name[54 + 36 + 3] = 0xFE;
  EXPECT_EQ(edid_product_name(no_name), "");
  auto bad_header = edid_named("DELL");
  bad_header[0] = 1;
  EXPECT_EQ(edid_product_name(bad_header), "");
  EXPECT_EQ(edid_product_name(std::vector<std::uint8_t>(60, 0)), "");
}

TEST(Outputs, BuiltInPanelsAndConnectorsByName) {
  struct Case {
    const char* name;
    bool builtin;
    std::optional<DisplayConnector> connector;
  };
  const Case cases[] = {{"eDP-1", true, std::nullopt},         {"LVDS1", true, std::nullopt},
                        {"DP-2", false, DisplayConnector::displayport},
                        {"HDMI-A-0", false, DisplayConnector::hdmi}, {"DVI-I-1", false, DisplayConnector::dvi},
                        {"VGA-1", false, DisplayConnector::vga},     {"screen", false, DisplayConnector::other},
                        {"", false, std::nullopt}};
  for (const auto& c : cases) {
    EXPECT_EQ(is_builtin_output(c.name), c.builtin) << c.name;
    EXPECT_EQ(connector_of_output(c.name), c.connector) << c.name;
  }
  EXPECT_EQ(parse_display_id("+12"), 12u);
  EXPECT_EQ(parse_display_id("4294967295"), 4294967295u);
  for (const char* bad : {"abc", "", "+", "4294967296", "-1", "12a", " 1"}) {
    EXPECT_FALSE(parse_display_id(bad).has_value()) << bad;
  }
}

class FakeSource final : public DisplaySource {
 public:
  std::vector<MonitorOutput> list;
  std::vector<std::pair<std::uint32_t, std::int64_t>> written;
  std::vector<MonitorOutput> outputs() override { return list; }
  Result set_backlight(std::uint32_t id, std::int64_t value) override {
    written.emplace_back(id, value);
    for (auto& o : list) {
      if (o.id == id && o.backlight) o.backlight->value = value;
    }
    return {};
  }
};

void write_file(const std::filesystem::path& p, const std::string& text) {
  std::filesystem::create_directories(p.parent_path());
  std::ofstream(p) << text;
}

std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p);
  std::string s;
  in >> s;
  return s;
}

class PanelBrightness : public ::testing::Test {
 protected:
  void SetUp() override {
    source_->list = {
        MonitorOutput{7, "HDMI-1", edid_named("Monitor A"), 2560, 1440, std::nullopt},
        MonitorOutput{3, "eDP-1", edid_named("Panel"), 1920, 1200, std::nullopt},
        MonitorOutput{9, "DP-1", {}, 1280, 1024, BacklightProperty{30, 0, 100}},
    };
    // A raw driver and the firmware's interface: the firmware one is used.
    write_file(dir_.path() / "a_raw/type", "raw");
    write_file(dir_.path() / "a_raw/max_brightness", "10");
    write_file(dir_.path() / "a_raw/brightness", "1");
    write_file(dir_.path() / "acpi_video0/type", "firmware");
    write_file(dir_.path() / "acpi_video0/max_brightness", "1000");
    write_file(dir_.path() / "acpi_video0/brightness", "750");
  }
  test::TempDir dir_;
  std::shared_ptr<FakeSource> source_ = std::make_shared<FakeSource>();
};

TEST_F(PanelBrightness, ListDescriptionAndLevels) {
  Displays d(source_, dir_.path());
  EXPECT_EQ(d.displays(), (std::vector<Display>{{"7", "Monitor A", false}, {"3", "", true}, {"9", "", false}}));
  EXPECT_EQ(d.display_of(3), (Display{"3", "", true}));
  EXPECT_FALSE(d.display_of(4).has_value());
  EXPECT_EQ(d.display_info({"3", "", true}), (DisplayDetails{1920, 1200, std::nullopt}));
  EXPECT_EQ(d.display_info({"+7", "", false}), (DisplayDetails{2560, 1440, DisplayConnector::hdmi}));

  EXPECT_EQ(d.panel_brightness({"3", "", true}), 0.75);
  EXPECT_EQ(d.panel_brightness({"9", "", false}), 0.3);
  EXPECT_FALSE(d.panel_brightness({"7", "Monitor A", false}).has_value());

  ASSERT_TRUE(d.set_panel_brightness({"3", "", true}, 1.4));
  EXPECT_EQ(read_file(dir_.path() / "acpi_video0/brightness"), "1000");
  ASSERT_TRUE(d.set_panel_brightness({"3", "", true}, 0.25));
  EXPECT_EQ(read_file(dir_.path() / "acpi_video0/brightness"), "250");
  EXPECT_EQ(read_file(dir_.path() / "a_raw/brightness"), "1");
  ASSERT_TRUE(d.set_panel_brightness({"9", "", false}, -0.5));
  EXPECT_EQ(source_->written, (std::vector<std::pair<std::uint32_t, std::int64_t>>{{9, 0}}));
}

TEST_F(PanelBrightness, RefusalsCarryTheirTexts) {
  Displays d(source_, dir_.path());
  const Display bad{"abc", "", false};
  EXPECT_FALSE(d.display_info(bad).has_value());
  EXPECT_FALSE(d.panel_brightness(bad).has_value());
  EXPECT_EQ(d.set_panel_brightness(bad, 0.5).error(), "ekran kimligi gecersiz: abc");
  EXPECT_EQ(d.set_panel_brightness({"7", "", false}, 0.5).error(), "parlaklik arayuzu yok");
  EXPECT_EQ(d.set_panel_brightness({"8", "", false}, 0.5).error(), "parlaklik arayuzu yok");

  // A built-in panel without any backlight folder.
  test::TempDir empty;
  Displays none(source_, empty.path());
  EXPECT_FALSE(none.panel_brightness({"3", "", true}).has_value());
  EXPECT_EQ(none.set_panel_brightness({"3", "", true}, 0.5).error(), "parlaklik arayuzu yok");
}

TEST_F(PanelBrightness, TheStatusMonitorListAndViewerChanges) {
  monitors::ViewerControls controls(std::make_shared<monitors::Layer>(
      monitors::platform_host(std::make_shared<Displays>(source_, dir_.path()), nullptr), monitors::Hooks{}));
  EXPECT_EQ(controls.monitors_json(std::nullopt).dump(),
            R"([{"builtin":true,"controls":{"brightness":{"level":0.75,"state":"value"}},"id":"3","name":""},)"
            R"({"builtin":false,"controls":{"brightness":{"item":{"key":"monitor-control","name":"Monitor Control"},)"
            R"("state":"requires"}},"id":"7","name":"Monitor A"},)"
            R"({"builtin":false,"controls":{"brightness":{"level":0.30000001192092896,"state":"value"}},"id":"9",)"
            R"("name":""}])");
  ASSERT_TRUE(controls.set("3", "brightness", 0.5));
  EXPECT_EQ(read_file(dir_.path() / "acpi_video0/brightness"), "500");
  EXPECT_EQ(controls.set("3", "contrast", 0.5).error(), "bilinmeyen kontrol: contrast");
  EXPECT_EQ(controls.set("5", "brightness", 0.5).error(), "ekran yok: 5");
  EXPECT_EQ(controls.set("3", "volume", 0.5).error(), "bu ekranin sesi buradan ayarlanmaz: 3");
  EXPECT_EQ(controls.set("7", "brightness", 0.5).error(), "bu ekranda ayarlanamiyor: brightness");
}

// RandR on a real server: the output's EDID and backlight properties, made by
// the test as a driver would.
TEST(X11Displays, NamesAndBacklightFromOutputProperties) {
  test::Xvfb x;
  ::Display* dpy = XOpenDisplay(x.name().c_str());
  ASSERT_NE(dpy, nullptr);
  const Window root = DefaultRootWindow(dpy);
  XRRScreenResources* res = XRRGetScreenResourcesCurrent(dpy, root);
  ASSERT_TRUE(res && res->noutput > 0);
  const RROutput output = res->outputs[0];
  XRRFreeScreenResources(res);

  auto source = x11_display_source(x.name());
  ASSERT_TRUE(source) << source.error();
  std::shared_ptr<DisplaySource> shared = std::move(*source);
  test::TempDir empty;
  Displays displays(shared, empty.path());
  auto before = displays.displays();
  ASSERT_EQ(before.size(), 1u);
  EXPECT_EQ(before[0], (Display{std::to_string(output), "", false}));
  EXPECT_FALSE(displays.panel_brightness(before[0]).has_value());

  const auto edid = edid_named("Xvfb Panel");
  XRRChangeOutputProperty(dpy, output, XInternAtom(dpy, "EDID", False), XA_INTEGER, 8, PropModeReplace, edid.data(),
                          static_cast<int>(edid.size()));
  const Atom backlight = XInternAtom(dpy, "Backlight", False);
  long range[] = {0, 200};
  XRRConfigureOutputProperty(dpy, output, backlight, False, True, 2, range);
  long level = 50;
  XRRChangeOutputProperty(dpy, output, backlight, XA_INTEGER, 32, PropModeReplace,
                          reinterpret_cast<unsigned char*>(&level), 1);
  XSync(dpy, False);

  auto after = displays.displays();
  ASSERT_EQ(after.size(), 1u);
  EXPECT_EQ(after[0].name, "Xvfb Panel");
  EXPECT_EQ(displays.panel_brightness(after[0]), 0.25);
  ASSERT_TRUE(displays.set_panel_brightness(after[0], 0.9));
  unsigned char* data = nullptr;
  Atom type = None;
  int format = 0;
  unsigned long count = 0, left = 0;
  ASSERT_EQ(XRRGetOutputProperty(dpy, output, backlight, 0, 1, False, False, AnyPropertyType, &type, &format, &count,
                                 &left, &data),
            Success);
  ASSERT_TRUE(data && count == 1);
  EXPECT_EQ(*reinterpret_cast<long*>(data), 180);
  XFree(data);
  EXPECT_EQ(displays.panel_brightness(after[0]), 0.9);
  // A change by another client after the list was read is seen on the next look.
  level = 100;
  XRRChangeOutputProperty(dpy, output, backlight, XA_INTEGER, 32, PropModeReplace,
                          reinterpret_cast<unsigned char*>(&level), 1);
  XSync(dpy, False);
  EXPECT_EQ(displays.panel_brightness(after[0]), 0.5);
  XCloseDisplay(dpy);
}

}  // namespace
}  // namespace talvenor::platform
