// The texture item on Qt Quick's software scene graph, drawing a ring of real
// shared surfaces: the window's own grab must show the slot's pixels, a
// slot the writer is drawing must leave the last picture on screen, and a
// drawn slot must be free for the writer again.
#include "shared_surface_texture.h"

#include "talvenor/channel/texture_registry.h"

#include <QQuickItem>
#include <QQuickWindow>
#include <QSGRendererInterface>
#include <QtTest>

#include <unistd.h>

#include <functional>
#include <memory>

namespace ch = talvenor::channel;
namespace shm = talvenor::shm;
using talvenor::viewer_window::SharedSurfaceTexture;

namespace {

using Pattern = std::function<QRgb(int x, int y)>;

// As the desktop program draws: the use word held for the whole picture.
void paint(shm::Surface& s, const Pattern& pattern) {
  s.begin_write(std::chrono::seconds(1));
  for (std::uint32_t y = 0; y < s.height(); ++y)
    for (std::uint32_t x = 0; x < s.width(); ++x)
      reinterpret_cast<std::uint32_t*>(s.data() + std::size_t(y) * s.stride())[x] = pattern(int(x), int(y)) | 0xFF000000u;
  s.end_write();
}

// Channel distance, the largest of the three.
int distance(QRgb a, QRgb b) {
  return std::max({std::abs(qRed(a) - qRed(b)), std::abs(qGreen(a) - qGreen(b)), std::abs(qBlue(a) - qBlue(b))});
}

}  // namespace

class TextureItemTest : public QObject {
  Q_OBJECT

 private slots:
  void init();
  void cleanup();
  void draws_the_slot_data();
  void draws_the_slot();
  void a_slot_being_drawn_keeps_the_last_picture();

 private:
  // A ring of `n` surfaces of w x h: the writer's side and the window's mapping.
  void make_ring(int n, int w, int h);
  void place(QRectF rect);
  QImage grab() { return window_->grabWindow().convertToFormat(QImage::Format_RGB32); }
  // Announces `slot` as the desktop program does.
  void announce(int slot) {
    texture_->set_slot(slot);
    ch::TextureRegistry::instance().mark_frame_available(id_);
  }

  std::unique_ptr<QQuickWindow> window_;
  ch::ExternalTextureItem* item_ = nullptr;
  std::vector<shm::Surface> writer_;
  std::shared_ptr<SharedSurfaceTexture> texture_;
  std::int64_t id_ = -1;
};

static constexpr QRgb kBackdrop = 0x303030, kRed = 0xE02020, kBlue = 0x2040E0, kGreen = 0x20C040;

void TextureItemTest::init() {
  window_ = std::make_unique<QQuickWindow>();
  QCOMPARE(window_->rendererInterface()->graphicsApi(), QSGRendererInterface::Software);
  window_->setColor(QColor(kBackdrop));
  window_->resize(240, 160);
  item_ = new ch::ExternalTextureItem(window_->contentItem());
  window_->show();
  QVERIFY(QTest::qWaitForWindowExposed(window_.get()));
}

void TextureItemTest::cleanup() {
  if (id_ >= 0) ch::TextureRegistry::instance().unregister_texture(id_);
  id_ = -1;
  window_.reset();
  texture_.reset();
  writer_.clear();
}

void TextureItemTest::make_ring(int n, int w, int h) {
  std::vector<shm::Surface> mapped;
  for (int i = 0; i < n; ++i) {
    auto s = shm::Surface::create(w, h);
    QVERIFY2(s.has_value(), s ? "" : s.error().c_str());
    auto m = shm::Surface::map(::dup(s->fd()), s->width(), s->height(), s->stride());
    QVERIFY2(m.has_value(), m ? "" : m.error().c_str());
    writer_.push_back(std::move(*s));
    mapped.push_back(std::move(*m));
  }
  texture_ = SharedSurfaceTexture::create(std::move(mapped));
  QVERIFY(texture_);
  id_ = ch::TextureRegistry::instance().register_texture(texture_);
}

void TextureItemTest::place(QRectF rect) {
  item_->setPosition(rect.topLeft());
  item_->setSize(rect.size());
  item_->set_texture_id(id_);
}

void TextureItemTest::draws_the_slot_data() {
  QTest::addColumn<QRectF>("rect");
  // Odd sizes and offsets, so a half-pixel slip or a stretch by one shows.
  QTest::newRow("pixel for pixel") << QRectF(13, 7, 97, 61);
  QTest::newRow("shrunk") << QRectF(5, 9, 61, 38);
  QTest::newRow("enlarged") << QRectF(3, 2, 194, 122);
}

// Every pixel at 1:1; scaled, the picture fills the item's rectangle, its
// one-pixel stripes come out blended (bilinear, not nearest), and nothing
// is drawn outside it.
void TextureItemTest::draws_the_slot() {
  QFETCH(QRectF, rect);
  constexpr int kW = 97, kH = 61;
  make_ring(3, kW, kH);
  const bool one_to_one = rect.size() == QSizeF(kW, kH);
  const Pattern fine = [](int x, int y) { return qRgb((x * 37) & 0xFF, (y * 53) & 0xFF, ((x + y) * 11) & 0xFF); };
  // Halves above, one-pixel stripes below.
  const Pattern split = [](int x, int y) { return (y < kH / 2 ? x < kW / 2 : x % 2 == 0) ? kRed : kBlue; };
  paint(writer_[1], one_to_one ? fine : split);
  place(rect);
  announce(1);
  QTRY_COMPARE(item_->frames_drawn(), 1);
  const QImage shot = grab();
  const QRect r = rect.toRect();
  if (one_to_one) {
    int wrong = 0;
    for (int y = 0; y < kH; ++y)
      for (int x = 0; x < kW; ++x)
        if (distance(shot.pixel(r.x() + x, r.y() + y), fine(x, y)) > 0) ++wrong;
    QCOMPARE(wrong, 0);
  } else {
    const int upper = r.y() + r.height() / 4, lower = r.bottom() - r.height() / 4;
    QVERIFY(distance(shot.pixel(r.x() + r.width() / 4, upper), kRed) <= 2);
    QVERIFY(distance(shot.pixel(r.right() - r.width() / 4, upper), kBlue) <= 2);
    // The picture's corners reach the rectangle's corners.
    QVERIFY(distance(shot.pixel(r.topLeft()), kRed) <= 8);
    QVERIFY(distance(shot.pixel(r.topRight()), kBlue) <= 8);
    int blended = 0;
    for (int x = r.x(); x <= r.right(); ++x) {
      const QRgb p = shot.pixel(x, lower);
      if (distance(p, kRed) > 24 && distance(p, kBlue) > 24) ++blended;
    }
    QVERIFY2(blended > r.width() / 4, qPrintable(QString("%1 blended of %2: scaled without smoothing").arg(blended).arg(r.width())));
  }
  for (const QPoint outside : {r.topLeft() - QPoint(1, 1), r.bottomRight() + QPoint(1, 1), QPoint(r.x() - 1, r.bottom()),
                               QPoint(r.right() + 1, r.y())})
    QCOMPARE(shot.pixel(outside) & 0xFFFFFF, kBackdrop);
  // Drawn and let go: the writer finds the slot free at once.
  QVERIFY(writer_[1].begin_write(std::chrono::milliseconds(0)));
  writer_[1].end_write();
}

void TextureItemTest::a_slot_being_drawn_keeps_the_last_picture() {
  constexpr int kW = 64, kH = 40;
  make_ring(2, kW, kH);
  paint(writer_[0], [](int, int) { return kRed; });
  paint(writer_[1], [](int, int) { return kGreen; });
  place(QRectF(20, 20, kW, kH));
  announce(0);
  QTRY_COMPARE(item_->frames_drawn(), 1);
  QCOMPARE(grab().pixel(40, 40) & 0xFFFFFF, kRed);

  // The writer is half-way through slot 1 when it is announced: neither its
  // old picture nor its half-drawn one may appear, nor a blank.
  QVERIFY(writer_[1].begin_write(std::chrono::seconds(1)));
  for (int y = 0; y < kH / 2; ++y)
    for (int x = 0; x < kW; ++x) reinterpret_cast<std::uint32_t*>(writer_[1].data() + y * writer_[1].stride())[x] = kBlue | 0xFF000000u;
  announce(1);
  QTest::qWait(200);
  const QImage held = grab();
  writer_[1].end_write();
  QCOMPARE(item_->frames_drawn(), 1);
  int red = 0;
  for (int y = 20; y < 20 + kH; ++y)
    for (int x = 20; x < 20 + kW; ++x) red += (held.pixel(x, y) & 0xFFFFFF) == kRed;
  QCOMPARE(red, kW * kH);

  // The writer is done: the next announcement shows the new picture.
  announce(1);
  QTRY_COMPARE(item_->frames_drawn(), 2);
  const QImage shot = grab();
  QCOMPARE(shot.pixel(40, 25) & 0xFFFFFF, kBlue);
  QCOMPARE(shot.pixel(40, 55) & 0xFFFFFF, kGreen);
}

QTEST_MAIN(TextureItemTest)
#include "texture_item_test.moc"
