#include "talvenor/channel/texture_registry.h"

namespace talvenor::channel {

TextureRegistry& TextureRegistry::instance() {
  static auto* registry = new TextureRegistry();
  return *registry;
}

std::int64_t TextureRegistry::register_texture(std::shared_ptr<ExternalTexture> texture) {
  const std::int64_t id = next_++;
  textures_.insert(id, std::move(texture));
  return id;
}

void TextureRegistry::unregister_texture(std::int64_t id) {
  if (textures_.remove(id) > 0) emit unregistered(id);
}

void TextureRegistry::mark_frame_available(std::int64_t id) {
  if (textures_.contains(id)) emit frame_available(id);
}

std::shared_ptr<ExternalTexture> TextureRegistry::find(std::int64_t id) const { return textures_.value(id); }

}  // namespace talvenor::channel
