/*
 * Checks that probing the host's codecs happens once, even when two threads ask together, and
 * gives a fixed order and summary line.
 */
#include "encoder/codec_probe.h"

#include "talvenor/log/testing.h"

#include <gtest/gtest.h>

#include <thread>

namespace talvenor::encoder::codec_probe {
namespace {

TEST(CodecProbe, EveryFamilyOpensInSoftwareInFixedOrder) {
  // Capturing has to start before the first call to host(), because the result is kept and the
  // probe lines are logged only then.
  log::testing::CaptureLogs logs;
  const HostCodec* seen[2] = {nullptr, nullptr};
  {
    // A jthread joins when the block ends, so both pointers are set before they are compared.
    std::jthread a([&] { seen[0] = host().data(); });
    std::jthread b([&] { seen[1] = host().data(); });
  }
  EXPECT_EQ(seen[0], seen[1]);
  const HostCodecs expected = {HostCodec{true, false, CodecFamily::H265}, HostCodec{true, false, CodecFamily::H264},
                               HostCodec{true, false, CodecFamily::Jpeg}};
  EXPECT_EQ(host(), expected);
  // Probed once although two threads asked at the same time.
  EXPECT_EQ(logs.count("codec probe: h265 destekleniyor (hw=false)"), 1u);
  EXPECT_EQ(logs.count("destekleniyor"), 3u);
  EXPECT_EQ(summary(host()), "h265=var h264=var jpeg=var");
  EXPECT_EQ(summary({HostCodec{false, false, CodecFamily::H265}, HostCodec{true, true, CodecFamily::H264},
                     HostCodec{true, false, CodecFamily::Jpeg}}),
            "h265=yok h264=var(hw) jpeg=var");
}

}  // namespace
}  // namespace talvenor::encoder::codec_probe
