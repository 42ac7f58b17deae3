// Which codec families open on this host, and whether in hardware: found once
// per process by opening one small encoder per family.
#pragma once

#include "codec/types.h"
#include "talvenor/rt/thread_set.h"

#include <array>
#include <string>

namespace talvenor::encoder::codec_probe {

using codec::CodecFamily;

struct HostCodec {
  bool usable = false;
  bool hardware = false;
  CodecFamily family = CodecFamily::Jpeg;
  bool operator==(const HostCodec&) const = default;
};

using HostCodecs = std::array<HostCodec, 3>;

// Filled by the first reader (others wait), fixed afterwards; H.265, H.264, JPEG.
const HostCodecs& host();

HostCodec probe(CodecFamily family);
HostCodecs probe_all();

// "h265=var h264=var jpeg=var(hw)" style summary.
std::string summary(const HostCodecs& codecs);

// Starts "codec-probe" in `threads`, which reads host() and logs the summary.
void warm_up(rt::ThreadSet& threads);

}  // namespace talvenor::encoder::codec_probe
