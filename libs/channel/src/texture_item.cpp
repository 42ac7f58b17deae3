#include "talvenor/channel/texture_registry.h"

#include <QImage>
#include <QOpenGLContext>
#include <QOpenGLFunctions>
#include <QPainter>
#include <QQuickWindow>
#include <QSGRenderNode>
#include <QSGRendererInterface>
#include <QSGSimpleTextureNode>
#include <QtQml/qqml.h>
#include <QtQuick/qsgtexture_platform.h>

#include <optional>
#include <utility>
#include <vector>

#ifndef GL_BGRA
#define GL_BGRA 0x80E1
#endif
#ifndef GL_UNSIGNED_INT_8_8_8_8_REV
#define GL_UNSIGNED_INT_8_8_8_8_REV 0x8367
#endif
#ifndef GL_UNPACK_ROW_LENGTH
#define GL_UNPACK_ROW_LENGTH 0x0CF2
#endif
#ifndef GL_RGBA8
#define GL_RGBA8 0x8058
#endif

namespace talvenor::channel {

namespace {

// The node keeps one OpenGL texture per slot of the source and updates it in
// place when that slot holds a new picture. BGRA bytes with the reversed
// 8-8-8-8 type are the driver's native layout, so the upload is a row copy.
class SlotNode final : public QSGSimpleTextureNode {
 public:
  struct Slot {
    GLuint id = 0;
    QSize size;
    std::uint64_t serial = 0;
    QSGTexture* texture = nullptr;
  };

  SlotNode() {
    setOwnsTexture(false);
    setFiltering(QSGTexture::Linear);
  }
  ~SlotNode() override {
    QOpenGLContext* gl = QOpenGLContext::currentContext();
    for (auto& s : textures_) {
      delete s.texture;
      if (s.id && gl) gl->functions()->glDeleteTextures(1, &s.id);
    }
  }

  // False when the picture could not be put on a texture.
  bool show(QQuickWindow* window, const PixelBuffer& b, const void* source, std::atomic<qint64>& made) {
    if (source != source_) {
      source_ = source;
      for (auto& s : textures_) s.serial = 0;  // another ring: nothing known of its slots
    }
    if (std::size_t(b.slot) >= textures_.size()) textures_.resize(std::size_t(b.slot) + 1);
    Slot& s = textures_[std::size_t(b.slot)];
    const QSize size(b.width, b.height);
    if (!b.data) return texture() != nullptr;  // the writer is drawing this slot: keep the picture on screen
    if (s.serial == b.serial && s.texture && s.size == size) {
      setTexture(s.texture);
      return true;
    }
    QOpenGLFunctions* f = QOpenGLContext::currentContext()->functions();
    GLint bound = 0, row_length = 0, alignment = 4;
    f->glGetIntegerv(GL_TEXTURE_BINDING_2D, &bound);
    f->glGetIntegerv(GL_UNPACK_ROW_LENGTH, &row_length);
    f->glGetIntegerv(GL_UNPACK_ALIGNMENT, &alignment);
    if (!s.id) f->glGenTextures(1, &s.id);
    f->glBindTexture(GL_TEXTURE_2D, s.id);
    if (s.size != size || !s.texture) {
      f->glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA8, b.width, b.height, 0, GL_BGRA, GL_UNSIGNED_INT_8_8_8_8_REV, nullptr);
      f->glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
      f->glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
      f->glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
      f->glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
      delete s.texture;
      s.texture = QNativeInterface::QSGOpenGLTexture::fromNative(s.id, window, size);
      s.size = size;
      ++made;
    }
    f->glPixelStorei(GL_UNPACK_ROW_LENGTH, b.stride / 4);
    f->glPixelStorei(GL_UNPACK_ALIGNMENT, 4);
    f->glTexSubImage2D(GL_TEXTURE_2D, 0, 0, 0, b.width, b.height, GL_BGRA, GL_UNSIGNED_INT_8_8_8_8_REV, b.data);
    f->glPixelStorei(GL_UNPACK_ROW_LENGTH, row_length);
    f->glPixelStorei(GL_UNPACK_ALIGNMENT, alignment);
    f->glBindTexture(GL_TEXTURE_2D, static_cast<GLuint>(bound));
    if (!s.texture) return false;
    s.serial = b.serial;
    setTexture(s.texture);
    return true;
  }

  std::vector<Slot> textures_;

 private:
  const void* source_ = nullptr;
};

// The software scene graph's road: the window's painter draws the slot
// straight from the shared surface into the backing store, no copy. The
// node is opaque and bounded, so the renderer repaints and flushes only its
// rectangle and never clears under it: when nothing can be read, what the
// backing store holds (the last picture) stays. The read mark is held from
// the sync that saw a new picture to the end of its draw, never between
// frames, so the writer never waits on a picture already on screen.
class PainterNode final : public QSGRenderNode {
 public:
  explicit PainterNode(QQuickWindow* window) : window_(window) {}

  // True when `b` is a new picture, to be drawn at the next render.
  bool sync(std::shared_ptr<ExternalTexture> source, PixelBuffer b, const QRectF& rect) {
    pending_.reset();  // taken by an earlier sync whose render never came
    const bool moved = rect != rect_;
    rect_ = rect;
    // A texture without slots hands out a new picture every time.
    const bool fresh = b.data && (b.slot < 0 || source.get() != source_.get() || b.slot != slot_ ||
                                  b.serial != serial_ || QSize(b.width, b.height) != size_);
    source_ = std::move(source);
    if (fresh) {
      slot_ = b.slot, serial_ = b.serial, size_ = QSize(b.width, b.height);
      pending_ = std::move(b);
    }
    if (fresh || moved) markDirty(QSGNode::DirtyMaterial);
    return fresh;
  }

  void render(const RenderState* state) override {
    std::optional<PixelBuffer> b = std::exchange(pending_, std::nullopt);
    // Repainted with no new picture (something over it changed, or a grab):
    // the slot shown now, when it can be read.
    if (!b && source_) b = source_->copy_pixel_buffer();
    if (!b || !b->data || b->width <= 0 || b->height <= 0) return;
    auto* p = static_cast<QPainter*>(window_->rendererInterface()->getResource(window_, QSGRendererInterface::PainterResource));
    if (!p) return;
    // The clip is in window coordinates: set before the item's transform.
    if (const QRegion* clip = state->clipRegion(); clip && !clip->isEmpty()) p->setClipRegion(*clip, Qt::ReplaceClip);
    const QTransform t = matrix()->toTransform();
    p->setTransform(t);
    p->setOpacity(inheritedOpacity());
    const QImage image(b->data, b->width, b->height, b->stride, QImage::Format_RGB32);
    const bool one_to_one = t.type() <= QTransform::TxTranslate && rect_.size() == QSizeF(b->width, b->height) &&
                            p->device()->devicePixelRatio() == 1.0;
    if (one_to_one) {
      p->drawImage(rect_.topLeft(), image);
    } else {
      p->setRenderHint(QPainter::SmoothPixmapTransform, true);
      p->drawImage(rect_, image);
    }
  }
  void releaseResources() override { pending_.reset(); }
  StateFlags changedStates() const override { return {}; }
  RenderingFlags flags() const override { return BoundedRectRendering | OpaqueRendering; }
  QRectF rect() const override { return rect_; }

 private:
  QQuickWindow* window_;
  std::shared_ptr<ExternalTexture> source_;
  std::optional<PixelBuffer> pending_;
  QRectF rect_;
  int slot_ = -1;
  std::uint64_t serial_ = 0;
  QSize size_;
};

// Whether this frame can take the texture-per-slot road: OpenGL current on
// the render thread, desktop GL (BGRA uploads and row lengths).
bool gl_road(QQuickWindow* window, const PixelBuffer& b) {
  if (b.slot < 0 || b.stride % 4 != 0) return false;
  if (window->rendererInterface()->graphicsApi() != QSGRendererInterface::OpenGL) return false;
  QOpenGLContext* gl = QOpenGLContext::currentContext();
  return gl && !gl->isOpenGLES();
}

}  // namespace

ExternalTextureItem::ExternalTextureItem(QQuickItem* parent) : QQuickItem(parent) {
  setFlag(ItemHasContents, true);
  auto& registry = TextureRegistry::instance();
  connect(&registry, &TextureRegistry::frame_available, this, [this](qint64 id) {
    if (id == texture_id_) update();
  });
  connect(&registry, &TextureRegistry::unregistered, this, [this](qint64 id) {
    if (id == texture_id_) update();
  });
}

ExternalTextureItem::~ExternalTextureItem() = default;

void ExternalTextureItem::set_texture_id(qint64 id) {
  if (id == texture_id_) return;
  texture_id_ = id;
  emit texture_id_changed();
  update();
}

void ExternalTextureItem::register_qml_type() {
  qmlRegisterType<ExternalTextureItem>("Talvenor.Channel", 1, 0, "ExternalTexture");
}

QSGNode* ExternalTextureItem::updatePaintNode(QSGNode* old, UpdatePaintNodeData*) {
  // Runs on the render thread while the GUI thread waits, so the registry
  // cannot change under us.
  auto texture = TextureRegistry::instance().find(texture_id_);
  std::optional<PixelBuffer> buffer;
  if (texture) buffer = texture->copy_pixel_buffer();
  if (!buffer || buffer->width <= 0 || buffer->height <= 0 || !window() || (!buffer->data && buffer->slot < 0)) {
    delete old;
    return nullptr;
  }
  if (window()->rendererInterface()->graphicsApi() == QSGRendererInterface::Software) {
    auto* painter = dynamic_cast<PainterNode*>(old);
    if (!painter) {
      delete old;
      if (!buffer->data) return nullptr;
      painter = new PainterNode(window());
    }
    if (painter->sync(std::move(texture), std::move(*buffer), boundingRect())) {
      ++frames_drawn_;
      QMetaObject::invokeMethod(this, &ExternalTextureItem::frame_drawn, Qt::QueuedConnection);
    }
    return painter;
  }
  if (gl_road(window(), *buffer)) {
    auto* ring = dynamic_cast<SlotNode*>(old);
    if (!ring) {
      delete old;
      ring = new SlotNode();
    }
    if (!ring->show(window(), *buffer, texture.get(), textures_made_)) {
      if (ring->texture()) return ring;  // the last picture stays
      delete ring;
      return nullptr;
    }
    ring->setRect(boundingRect());
    if (buffer->data) {
      ++frames_drawn_;
      QMetaObject::invokeMethod(this, &ExternalTextureItem::frame_drawn, Qt::QueuedConnection);
    }
    return ring;
  }
  auto* node = dynamic_cast<QSGSimpleTextureNode*>(old);
  if (!buffer->data) return node;  // nothing new to read now; keep what is shown
  // Elsewhere (OpenGL ES, other graphics APIs): a texture per frame, made
  // from a copy, since the scene graph reads it after the surface is free.
  const QImage image =
      QImage(buffer->data, buffer->width, buffer->height, buffer->stride, QImage::Format_RGB32).copy();
  buffer.reset();
  QSGTexture* sg = window()->createTextureFromImage(image);
  if (!sg) {
    delete node;
    return nullptr;
  }
  if (!node || dynamic_cast<SlotNode*>(node)) {
    delete node;
    node = new QSGSimpleTextureNode();
    node->setOwnsTexture(true);
    node->setFiltering(QSGTexture::Linear);
  }
  ++textures_made_;
  node->setTexture(sg);
  node->setRect(boundingRect());
  ++frames_drawn_;
  QMetaObject::invokeMethod(this, &ExternalTextureItem::frame_drawn, Qt::QueuedConnection);
  return node;
}

}  // namespace talvenor::channel
