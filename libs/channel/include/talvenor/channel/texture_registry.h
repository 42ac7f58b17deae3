// The registry of external textures: the window program registers a texture
// object that hands out its current picture, the interface draws it by id
// with `ExternalTextureItem`.
#pragma once

#include <QHash>
#include <QObject>
#include <QQuickItem>

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>

class QSGTexture;

namespace talvenor::channel {

// One picture of 32-bit BGRA pixels; `keep` holds the memory alive (and,
// for shared surfaces, marks it as being read until it is dropped).
// A texture with several pictures in turn (a ring) names the one it hands
// out by `slot`, and `serial` changes whenever that slot's pixels changed, so
// the item keeps one GPU texture per slot and uploads only what is new.
// No `data` with a slot: nothing new can be read now, keep showing the slot.
struct PixelBuffer {
  const std::uint8_t* data = nullptr;
  int width = 0, height = 0, stride = 0;
  std::shared_ptr<const void> keep;
  int slot = -1;
  std::uint64_t serial = 0;
};

class ExternalTexture {
 public:
  virtual ~ExternalTexture() = default;
  // The picture to draw now, or none; may be called from the render thread.
  virtual std::optional<PixelBuffer> copy_pixel_buffer() = 0;
};

class TextureRegistry : public QObject {
  Q_OBJECT
 public:
  static TextureRegistry& instance();

  std::int64_t register_texture(std::shared_ptr<ExternalTexture> texture);
  void unregister_texture(std::int64_t id);
  void mark_frame_available(std::int64_t id);
  std::shared_ptr<ExternalTexture> find(std::int64_t id) const;
  bool contains(std::int64_t id) const { return textures_.contains(id); }

 signals:
  void frame_available(qint64 id);
  void unregistered(qint64 id);

 private:
  QHash<std::int64_t, std::shared_ptr<ExternalTexture>> textures_;
  std::int64_t next_ = 1;
};

// Draws the texture `textureId` scaled to the item; nothing while the id is
// not registered or the texture has no picture.
class ExternalTextureItem : public QQuickItem {
  Q_OBJECT
  Q_PROPERTY(qint64 textureId READ texture_id WRITE set_texture_id NOTIFY texture_id_changed)
  Q_PROPERTY(qint64 framesDrawn READ frames_drawn NOTIFY frame_drawn)
 public:
  explicit ExternalTextureItem(QQuickItem* parent = nullptr);
  ~ExternalTextureItem() override;

  qint64 texture_id() const { return texture_id_; }
  void set_texture_id(qint64 id);
  qint64 frames_drawn() const { return frames_drawn_.load(); }
  // How many GPU textures were made so far: one per slot and size, not one
  // per frame (where the scene graph draws with OpenGL).
  qint64 textures_made() const { return textures_made_.load(); }

  // Makes `ExternalTexture` available to QML as Talvenor.Channel 1.0.
  static void register_qml_type();

 signals:
  void texture_id_changed();
  void frame_drawn();

 protected:
  QSGNode* updatePaintNode(QSGNode* old, UpdatePaintNodeData*) override;

 private:
  qint64 texture_id_ = -1;
  std::atomic<qint64> frames_drawn_{0};
  std::atomic<qint64> textures_made_{0};
};

}  // namespace talvenor::channel
