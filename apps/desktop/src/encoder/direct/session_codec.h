// What the H.264/H.265 encoders around one library session share: the planes
// a picture is converted into, the 90 kHz clock, the adaptive bitrate
// controller and the keyframe schedule.
#pragma once

#include "encoder/adaptive.h"
#include "encoder/direct/common.h"
#include "encoder/frame_codec.h"
#include "encoder/processors/i420.h"
#include "encoder/rtp_clock.h"

#include <expected>
#include <optional>
#include <span>
#include <string>
#include <utility>

namespace talvenor::encoder::direct {

class SessionCodec : public encoder::FrameCodec {
 public:
  void set_force_keyframe() override { schedule_.forced = true; }
  void set_idr_cadence(IdrCadence cadence) override { schedule_.cadence = cadence; }
  bool can_reconfigure() const override { return true; }
  void adjust_bitrate(std::uint32_t drops, std::uint64_t dc_buffered_bytes) override;
  std::optional<double> learned_bitrate_ratio() const override { return controller_.learned_ratio(); }

  const adaptive::AdaptiveBitrateController& controller() const { return controller_; }
  // Drives the controller at a given instant (adjust_bitrate uses the clock).
  virtual void adjust_bitrate_at(std::uint32_t drops, adaptive::Instant now) = 0;

 protected:
  SessionCodec(std::uint8_t fps, rtp_clock::MonotonicClock clock);

  // Sets the controller's limits, aims it at `base_bps` in the params' mode
  // and starts it at the params' share of that target.
  void start_controller(const encoder::EncoderParams& params, adaptive::ModeTable modes,
                        std::uint32_t base_bps, std::uint32_t cap_bps, std::uint32_t floor_bps);
  // Whether the frame about to be encoded is a keyframe; a repeated picture
  // is one only when a keyframe was forced.
  bool keyframe_due(bool repeat) const;
  // Refuses a buffer too short for the packed picture, then converts it into
  // converter_'s planes.
  std::expected<void, std::string> convert_packed(processors::i420::Source source, std::span<const std::uint8_t> bytes,
                                                  std::uint32_t width, std::uint32_t height, std::uint32_t stride);
  // The next picture's time on the 90 kHz clock, strictly rising; the
  // libraries get it as the picture's time and the frame carries it.
  std::int64_t picture_pts();
  // Stamps a frame that came out and moves the frame count and schedule on.
  void delivered(encoder::EncodedFrame& frame, std::int64_t pts);
  void delivered(encoder::EncodedFrame& frame) { delivered(frame, picture_pts()); }

  processors::i420::I420Converter converter_;
  rtp_clock::MonotonicClock now_;
  rtp_clock::RtpClock clock_;
  adaptive::AdaptiveBitrateController controller_;
  std::uint64_t frame_count_ = 0;
  KeyframeSchedule schedule_;
  std::uint8_t fps_ = 0;
  std::optional<std::uint64_t> last_pts_;
};

// A session encoder whose library takes planes only: every packed picture
// is converted before it is encoded.
class PlanarSessionCodec : public SessionCodec {
 public:
  EncodeResult encode_bgra(std::span<const std::uint8_t> bgra, std::uint32_t width, std::uint32_t height,
                           std::uint32_t stride, std::uint8_t quality) final;
  EncodeResult encode_bgra_repeat(std::span<const std::uint8_t> bgra, std::uint32_t width, std::uint32_t height,
                                  std::uint32_t stride, std::uint8_t quality) final;
  bool repeats_own_picture() const final { return true; }
  // The planes of the last converted picture, encoded again.
  EncodeResult encode_own_picture_repeat() final;

 protected:
  using SessionCodec::SessionCodec;

  // Converts a packed picture, fits the session to its size and encodes
  // it; a picture that cannot be read leaves the session at its size.
  EncodeResult encode_packed(processors::i420::Source source, std::span<const std::uint8_t> bytes, std::uint32_t width,
                             std::uint32_t height, std::uint32_t stride, bool repeat);
  // Opens the library session anew when the picture's size differs.
  virtual void fit_session(std::uint32_t width, std::uint32_t height, processors::i420::Source source) = 0;
  // Encodes the converted planes.
  virtual EncodeResult encode_planes(bool keyframe) = 0;

 private:
  // The size of the picture the planes hold; none before the first.
  std::optional<std::pair<std::uint32_t, std::uint32_t>> converted_;
  processors::i420::Source converted_source_ = processors::i420::Source::Bgra;
};

}  // namespace talvenor::encoder::direct
