#include "codec/registry.h"

namespace talvenor::codec::registry {

const descriptor::CodecDescriptor& for_family(descriptor::CodecFamily family) {
  switch (family) {
    case descriptor::CodecFamily::H264: return H264;
    case descriptor::CodecFamily::H265: return H265;
    default: return JPEG;
  }
}

}  // namespace talvenor::codec::registry
