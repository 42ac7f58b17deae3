/*
 * Finds out which codec families work by opening a 320x240 encoder for each and closing it again.
 * host keeps the first result of probe_all for the process, and warm_up pays that cost on a thread
 * of its own; a reader arriving meanwhile waits for the same initialisation.
 */
#include "encoder/codec_probe.h"

#include "codec/registry.h"
#include "encoder/adaptive.h"
#include "encoder/selection/factory.h"
#include "talvenor/log/log.h"
#include "talvenor/rt/thread.h"

#include <fmt/format.h>

#include <stdexcept>
#include <string>
#include <system_error>

TLOG_TARGET("talvenor_desktop::encoder::codec_probe");

namespace talvenor::encoder::codec_probe {

HostCodec probe(CodecFamily family) {
  const auto& descriptor = codec::registry::for_family(family);
  encoder::EncoderParams params;
  params.width = 320;
  params.height = 240;
  params.fps = 30;
  // Size and rate are repeated by hand here and in gop, so they must change together with the
  // params above.
  params.bitrate_kbps = descriptor.desktop_bitrate_kbps(320, 240, 30, false);
  params.gop = descriptor.gop(30);
  params.quality = 80;
  params.family = family;
  params.start_ratio = adaptive::startup_ratio_default();
  auto encoder = selection::factory::create_encoder(family, params);
  const auto word = codec::wire_name(family);
  if (!encoder) {
    LOG_INFO("codec probe: {} desteklenmiyor", word);
    return {false, false, family};
  }
  // Asked while the encoder is still open, before shutdown.
  const bool hardware = encoder->is_hardware_encoder();
  encoder->shutdown();
  encoder.reset();
  LOG_INFO("codec probe: {} destekleniyor (hw={})", word, hardware);
  return {true, hardware, family};
}

HostCodecs probe_all() {
  return {probe(CodecFamily::H265), probe(CodecFamily::H264), probe(CodecFamily::Jpeg)};
}

const HostCodecs& host() {
  // The language runs this initialiser once even when threads race for it; if it throws, the next
  // caller tries again.
  static const HostCodecs codecs = probe_all();
  return codecs;
}

std::string summary(const HostCodecs& codecs) {
  std::string out;
  for (const HostCodec& c : codecs) {
    if (!out.empty()) out += ' ';
    out += fmt::format("{}={}{}", codec::wire_name(c.family), c.usable ? "var" : "yok", c.hardware ? "(hw)" : "");
  }
  return out;
}

void warm_up(rt::ThreadSet& threads) {
  // Catches only a failure to start the thread, not what the probe itself throws later on that
  // thread.
  try {
    threads.spawn("codec-probe", [] { LOG_INFO("codec probe tamam: {}", summary(host())); });
  } catch (const std::system_error& e) {
    throw std::runtime_error(fmt::format("codec-probe thread: {}", e.what()));
  }
}

}  // namespace talvenor::encoder::codec_probe
