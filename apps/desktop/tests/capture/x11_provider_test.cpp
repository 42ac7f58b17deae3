// The X11 provider against a real X server: content drawn by a client, the
// pointer moved through XTest. The server has one screen; two monitors are
// laid over it by a display list that splits it in halves, while the pointer
// and its warps stay the server's.
#include "capture/x11_display.h"
#include "capture/x11_provider.h"
#include "capture/snapshot.h"
#include "xvfb.h"

#include "talvenor/rt/clock.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <vector>

namespace talvenor::capture::x11 {
namespace {

using test::Painter;
using test::Xvfb;

// The pixel coordinates in the tests rest on this split: each half is 320 by 480, so root x 400 is
// x 80 on the right monitor.
constexpr unsigned kW = 640, kH = 480;
constexpr std::uint32_t kLeft = 101, kRight = 202;

// Only the layout is made up here. The halves lie in the server's own root coordinates, so pointer
// reads and warps pass through without translation. The real backend is held by reference and must
// outlive this object.
class SplitDisplays final : public DisplayBackend {
 public:
  explicit SplitDisplays(DisplayBackend& real) : real_(real) {}
  std::vector<DisplayEntry> displays() const override {
    return {{kLeft, {0, 0, kW / 2, kH}}, {kRight, {kW / 2, 0, kW / 2, kH}}};
  }
  std::uint32_t main_display() const override { return kLeft; }
  std::pair<double, double> pointer() const override { return real_.pointer(); }
  void warp_pointer(double x, double y) override { real_.warp_pointer(x, y); }

 private:
  DisplayBackend& real_;
};

// The server lives for the whole suite, so its root window and pointer carry over from one test to
// the next. SetUp repaints both halves and puts the pointer back, which keeps the tests
// independent of their order.
class X11ProviderTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { server_ = std::make_unique<Xvfb>(kW, kH); }
  static void TearDownTestSuite() { server_.reset(); }

  void SetUp() override {
    auto real = X11Displays::open(server_->name());
    // A fatal failure in SetUp makes gtest skip the test body, so the bodies can use provider_
    // without a null check.
    ASSERT_TRUE(real) << real.error();
    real_ = std::move(*real);
    split_ = std::make_unique<SplitDisplays>(*real_);
    painter_ = std::make_unique<Painter>(server_->name());
    // Left half red, right half blue with a green square.
    painter_->fill(0, 0, kW / 2, kH, 0xff0000);
    painter_->fill(kW / 2, 0, kW / 2, kH, 0x0000ff);
    painter_->fill(400, 100, 10, 10, 0x00ff00);
    // This is in the left half, so automatic mode starts on kLeft.
    painter_->move_pointer(100, 100);
    auto provider = X11Provider::open(*split_, clock_, server_->name());
    ASSERT_TRUE(provider) << provider.error();
    provider_ = std::move(*provider);
  }

  // The clock is manual, so no time passes between calls unless a test advances it. The config is
  // taken by value; setting fps here leaves the caller's copy alone.
  FrameResult next(const CaptureMode& mode, CaptureConfig config = {}) {
    config.fps = 30;
    return provider_->next_frame(config, mode);
  }

  // Folds blue, green, red bytes into the 0xRRGGBB form that Painter takes and ignores the fourth
  // byte: ff 00 00 gives 0x0000ff. Rows are stepped by stride, not by width * 4, because a row may
  // be padded.
  static std::uint32_t pixel(const BgraFrame& f, unsigned x, unsigned y) {
    const std::uint8_t* p = f.pixels().data() + std::size_t(y) * f.stride + x * 4;
    return (std::uint32_t(p[2]) << 16) | (std::uint32_t(p[1]) << 8) | p[0];
  }

  static inline std::unique_ptr<Xvfb> server_;
  // Declaration order matters from here down. Members are destroyed in reverse, so the provider
  // goes before the clock and displays it was opened with, and split_ before the real_ it refers
  // to.
  rt::ManualClock clock_;
  std::unique_ptr<X11Displays> real_;
  std::unique_ptr<SplitDisplays> split_;
  std::unique_ptr<Painter> painter_;
  std::unique_ptr<X11Provider> provider_;
};

// Asks the real backend, not the split one, and reads the id twice to show that it does not change
// between calls.
TEST_F(X11ProviderTest, ServerScreenIsOneDisplayWithAStableId) {
  const auto list = real_->displays();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_NE(list[0].id, 0u);
  EXPECT_EQ(list[0].bounds, (DisplayRect{0, 0, kW, kH}));
  EXPECT_EQ(real_->displays()[0].id, list[0].id);
  EXPECT_EQ(real_->main_display(), list[0].id);
}

TEST_F(X11ProviderTest, ReturnsTheChosenMonitorsPixelsExactly) {
  auto frame = next(CaptureMode::full_screen(kRight));
  ASSERT_TRUE(frame) << frame.error();
  EXPECT_TRUE(provider_->uses_shm());
  const auto& f = std::get<BgraFrame>(*frame);
  ASSERT_EQ(f.width, kW / 2);
  ASSERT_EQ(f.height, kH);
  for (unsigned y = 0; y < f.height; ++y) {
    for (unsigned x = 0; x < f.width; ++x) {
      // The square was painted at root x 400 to 409; less the monitor's origin of 320 that is 80
      // to 89.
      const bool square = x >= 80 && x < 90 && y >= 100 && y < 110;
      ASSERT_EQ(pixel(f, x, y), square ? 0x00ff00u : 0x0000ffu) << x << "," << y;
    }
  }
  EXPECT_EQ(provider_->captured_display(), kRight);
}

TEST_F(X11ProviderTest, StaticScreenGivesNoFrameAndOnePixelGivesOne) {
  // The first frame is the baseline that the later calls are compared with.
  ASSERT_TRUE(next(CaptureMode::full_screen(kRight)));
  auto still = next(CaptureMode::full_screen(kRight));
  ASSERT_FALSE(still);
  EXPECT_EQ(still.error(), kNoFrame);

  // A change on the other monitor is not this one's.
  painter_->point(5, 5, 0x123456);
  EXPECT_FALSE(next(CaptureMode::full_screen(kRight)));

  // Root x 327 is x 7 on the right monitor.
  painter_->point(kW / 2 + 7, 9, 0xabcdef);
  auto changed = next(CaptureMode::full_screen(kRight));
  ASSERT_TRUE(changed) << changed.error();
  EXPECT_EQ(pixel(std::get<BgraFrame>(*changed), 7, 9), 0xabcdefu);
  EXPECT_FALSE(next(CaptureMode::full_screen(kRight)));
}

TEST_F(X11ProviderTest, FramesAreTheSharedImageLentInPlaceAndAStillScreenCanBeAskedFor) {
  auto first = next(CaptureMode::full_screen(kRight));
  ASSERT_TRUE(first) << first.error();
  const auto& f = std::get<BgraFrame>(*first);
  ASSERT_TRUE(f.bytes.empty()) << "nothing copied out of the shared image";
  ASSERT_GE(f.lent.size(), std::size_t(f.stride) * f.height);
  // f refers into *first, which is moved away on the next line, so the address is saved now. It is
  // compared later, not read through.
  const auto* image = f.lent.data();
  provider_->recycle(std::move(*first));

  ASSERT_FALSE(next(CaptureMode::full_screen(kRight))) << "a still screen";
  provider_->request_frame();
  auto again = next(CaptureMode::full_screen(kRight));
  ASSERT_TRUE(again) << again.error();
  const auto& g = std::get<BgraFrame>(*again);
  EXPECT_EQ(g.lent.data(), image) << "the same image, grabbed into again";
  EXPECT_EQ(pixel(g, 0, 0), 0x0000ffu);
  EXPECT_EQ(pixel(g, 85, 105), 0x00ff00u);
  EXPECT_FALSE(next(CaptureMode::full_screen(kRight))) << "asked for once";
}

// Encodes read a lent frame while later frames are grabbed: each grab goes
// to an image no frame still reads, a change waits while every image is
// lent, and a rebuilt stream leaves lent images readable until handed back.
TEST_F(X11ProviderTest, ALentFrameKeepsItsPixelsUntilHandedBack) {
  const auto mode = CaptureMode::full_screen(kRight);
  std::vector<HwFrame> held;
  auto first = next(mode);
  ASSERT_TRUE(first) << first.error();
  held.push_back(std::move(*first));
  // The colour steps before each paint, from 0x020304 to at most 0x111213, so every round differs
  // from the one before and no channel overflows into its neighbour.
  std::uint32_t colour = 0x010203;
  FrameResult last = std::unexpected(std::string());
  // Nothing is recycled inside the loop, so the images must run out. If all 16 rounds gave a
  // frame, last would still hold a value and the assertion after the loop would fail.
  for (int i = 0; i < 16; ++i) {
    painter_->point(kW / 2 + 7, 9, colour += 0x010101);
    last = next(mode);
    if (!last) break;
    ASSERT_NE(std::get<BgraFrame>(*last).lent.data(), std::get<BgraFrame>(held.back()).lent.data());
    ASSERT_EQ(pixel(std::get<BgraFrame>(*last), 7, 9), colour);
    held.push_back(std::move(*last));
  }
  ASSERT_FALSE(last) << "a limited number of images";
  EXPECT_EQ(last.error(), kNoFrame);
  EXPECT_GE(held.size(), 3u);
  // This frame was grabbed before the first point was drawn, so the pixel is still background
  // blue.
  EXPECT_EQ(pixel(std::get<BgraFrame>(held.front()), 7, 9), 0x0000ffu) << "the first frame kept its picture";

  provider_->recycle(std::move(held.front()));
  held.erase(held.begin());
  // Nothing is painted between the failed grab and this one. The colour expected below is
  // therefore the one from the round that found no image, which shows that the change was not
  // lost.
  auto waited = next(mode);
  ASSERT_TRUE(waited) << "the change that found no free image comes now";
  EXPECT_EQ(pixel(std::get<BgraFrame>(*waited), 7, 9), colour);
  held.push_back(std::move(*waited));

  // The point painted next turns the pixel back to blue, so a held image that was grabbed into
  // again would no longer show the last colour.
  provider_->force_recreate();
  painter_->point(kW / 2 + 7, 9, 0x0000ff);
  EXPECT_EQ(pixel(std::get<BgraFrame>(held.back()), 7, 9), colour) << "readable after the rebuild";
  clock_.advance(std::chrono::seconds(1));  // past the rebuild cooldown
  auto rebuilt = next(mode);
  ASSERT_TRUE(rebuilt) << rebuilt.error();
  EXPECT_EQ(pixel(std::get<BgraFrame>(*rebuilt), 7, 9), 0x0000ffu);
  provider_->recycle(std::move(*rebuilt));
  for (auto& f : held) provider_->recycle(std::move(f));
}

TEST_F(X11ProviderTest, AutoFollowsThePointerWithARebuildCooldown) {
  auto first = next(CaptureMode::automatic());
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ(provider_->captured_display(), kLeft);
  EXPECT_EQ(pixel(std::get<BgraFrame>(*first), 0, 0), 0xff0000u);

  // Root x 500 is in the right half, so the stream has to be rebuilt for the other monitor. The
  // clock has not moved since the first frame, hence the cooldown error.
  painter_->move_pointer(500, 200);
  auto early = next(CaptureMode::automatic());
  ASSERT_FALSE(early);
  EXPECT_EQ(early.error(), kRecreateCooldown);

  clock_.advance(std::chrono::milliseconds(250));
  auto moved = next(CaptureMode::automatic());
  ASSERT_TRUE(moved) << moved.error();
  EXPECT_EQ(provider_->captured_display(), kRight);
  EXPECT_EQ(pixel(std::get<BgraFrame>(*moved), 80, 100), 0x00ff00u);
}

TEST_F(X11ProviderTest, LockedModeClampsThePointer) {
  painter_->move_pointer(100, 100);
  ASSERT_TRUE(next(CaptureMode::locked(kRight)));
  // x 100 is left of the right monitor and is moved to its edge at 320; y 100 is already inside
  // and stays.
  EXPECT_EQ(real_->pointer(), (std::pair<double, double>{kW / 2, 100}));
}

// With the host drawing the cursor, the picture has no cursor in it. A pointer move must still
// deliver a frame, with the same pixels and a new cursor position.
TEST_F(X11ProviderTest, HostDrawnCursorRedeliversTheFrameWhenThePointerMoves) {
  CaptureConfig config;
  config.show_cursor = true;
  config.host_draws_cursor = true;
  painter_->move_pointer(400, 50);
  auto first = next(CaptureMode::full_screen(kRight), config);
  ASSERT_TRUE(first) << first.error();
  const auto seen = std::get<BgraFrame>(*first).pixels();
  // Copied, so that the comparison further down is not made through one piece of memory if both
  // frames share an image.
  const std::vector<std::uint8_t> kept(seen.begin(), seen.end());
  // The position is relative to the monitor: 400 - 320 = 80.
  EXPECT_EQ(provider_->frame_cursor(), (CursorLocus{80, 50, kW / 2, kH, kRight}));
  EXPECT_FALSE(next(CaptureMode::full_screen(kRight), config));

  painter_->move_pointer(410, 60);
  auto again = next(CaptureMode::full_screen(kRight), config);
  ASSERT_TRUE(again) << again.error();
  const auto redelivered = std::get<BgraFrame>(*again).pixels();
  EXPECT_TRUE(std::equal(redelivered.begin(), redelivered.end(), kept.begin(), kept.end()));
  EXPECT_EQ(provider_->frame_cursor(), (CursorLocus{90, 60, kW / 2, kH, kRight}));
}

TEST_F(X11ProviderTest, StreamDrawsTheServerCursorOnlyWhenAsked) {
  painter_->move_pointer(450, 300);
  auto count_changed = [&](const BgraFrame& f) {
    int changed = 0;
    // The pointer at root (450, 300) is (130, 300) on the monitor. This 40 by 40 window surrounds
    // it and misses the green square, so any pixel that is not blue comes from the cursor.
    for (unsigned y = 280; y < 320; ++y) {
      for (unsigned x = 110; x < 150; ++x) changed += pixel(f, x, y) != 0x0000ffu;
    }
    return changed;
  };
  auto plain = next(CaptureMode::full_screen(kRight));
  ASSERT_TRUE(plain);
  EXPECT_EQ(count_changed(std::get<BgraFrame>(*plain)), 0);

  CaptureConfig config;
  config.show_cursor = true;
  clock_.advance(std::chrono::milliseconds(250));
  auto with_cursor = next(CaptureMode::full_screen(kRight), config);
  ASSERT_TRUE(with_cursor) << with_cursor.error();
  // A loose bound, since the cursor's shape belongs to the server.
  EXPECT_GT(count_changed(std::get<BgraFrame>(*with_cursor)), 10);

  // The stream shows the cursor moving, so a move alone is a new frame.
  EXPECT_FALSE(next(CaptureMode::full_screen(kRight), config));
  painter_->move_pointer(455, 305);
  EXPECT_TRUE(next(CaptureMode::full_screen(kRight), config));
}

TEST_F(X11ProviderTest, SnapshotProviderReadsTheMonitorAsRgb) {
  auto source = X11Snapshots::open(server_->name());
  ASSERT_TRUE(source) << source.error();
  SnapshotProvider snapshots(*split_, **source);
  CaptureConfig config;
  // The viewport is wider than the monitor, yet the frame is expected at the monitor's own 320 by
  // 480.
  config.viewport = {kW, kH};
  auto frame = snapshots.next_frame(config, CaptureMode::full_screen(kRight));
  ASSERT_TRUE(frame) << frame.error();
  const auto& rgb = std::get<RgbFrame>(*frame);
  ASSERT_EQ(rgb.width, kW / 2);
  ASSERT_EQ(rgb.height, kH);
  // Red comes first here, with three bytes per pixel and no row padding, so pixel() cannot be
  // used.
  auto at = [&](unsigned x, unsigned y) {
    const std::uint8_t* p = rgb.bytes.data() + (std::size_t(y) * rgb.width + x) * 3;
    return (std::uint32_t(p[0]) << 16) | (std::uint32_t(p[1]) << 8) | p[2];
  };
  EXPECT_EQ(at(0, 0), 0x0000ffu);
  EXPECT_EQ(at(85, 105), 0x00ff00u);
  EXPECT_EQ(at(kW / 2 - 1, kH - 1), 0x0000ffu);
}

}  // namespace
}  // namespace talvenor::capture::x11
