#include "talvenor/channel/texture_registry.h"

#include <QImage>
#include <QQuickWindow>
#include <QSGSimpleTextureNode>
#include <QtQml/qqml.h>

namespace talvenor::channel {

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
  auto* node = static_cast<QSGSimpleTextureNode*>(old);
  // Runs on the render thread while the GUI thread waits, so the registry
  // cannot change under us.
  auto texture = TextureRegistry::instance().find(texture_id_);
  std::optional<PixelBuffer> buffer;
  if (texture) buffer = texture->copy_pixel_buffer();
  if (!buffer || !buffer->data || buffer->width <= 0 || buffer->height <= 0 || !window()) {
    delete node;
    return nullptr;
  }
  // The image wraps the shared memory; the upload is the only copy.
  const QImage image(buffer->data, buffer->width, buffer->height, buffer->stride, QImage::Format_RGB32);
  QSGTexture* sg = window()->createTextureFromImage(image);
  if (!sg) {
    delete node;
    return nullptr;
  }
  if (!node) {
    node = new QSGSimpleTextureNode();
    node->setOwnsTexture(true);
    node->setFiltering(QSGTexture::Linear);
  }
  node->setTexture(sg);
  node->setRect(boundingRect());
  ++frames_drawn_;
  QMetaObject::invokeMethod(this, &ExternalTextureItem::frame_drawn, Qt::QueuedConnection);
  return node;
}

}  // namespace talvenor::channel
