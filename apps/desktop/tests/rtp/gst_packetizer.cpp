#include "gst_packetizer.h"

#include <fmt/format.h>
#include <gst/app/gstappsink.h>
#include <gst/app/gstappsrc.h>
#include <gst/gst.h>
#include <gst/rtp/gstrtpbuffer.h>

#include <memory>
#include <mutex>

namespace talvenor::test_media {

namespace {

struct Unref {
  void operator()(GstElement* e) const { gst_object_unref(e); }
};
using ElementPtr = std::unique_ptr<GstElement, Unref>;

std::string bus_error(GstElement* pipeline) {
  GstBus* bus = gst_element_get_bus(pipeline);
  std::string text;
  while (GstMessage* msg = gst_bus_pop_filtered(bus, GST_MESSAGE_ERROR)) {
    GError* err = nullptr;
    gst_message_parse_error(msg, &err, nullptr);
    text += err != nullptr ? err->message : "unknown error";
    g_clear_error(&err);
    gst_message_unref(msg);
  }
  gst_object_unref(bus);
  return text;
}

}  // namespace

std::expected<std::vector<RtpPacketCopy>, std::string> packetize(CodecFamily family, const EncodedStream& stream,
                                                                 const PacketizeOptions& options) {
  static std::once_flag init;
  std::call_once(init, [] { gst_init(nullptr, nullptr); });

  const bool h264 = family == CodecFamily::H264;
  const std::string description = fmt::format(
      "appsrc name=src format=time caps=video/x-{0},stream-format=byte-stream,alignment=au ! "
      "{1} name=pay mtu={2} seqnum-offset={3} aggregate-mode=zero-latency config-interval=0 ! "
      "appsink name=sink sync=false",
      h264 ? "h264" : "h265", h264 ? "rtph264pay" : "rtph265pay", options.mtu, options.seqnum_offset);
  GError* error = nullptr;
  ElementPtr pipeline(gst_parse_launch(description.c_str(), &error));
  if (error != nullptr) {
    std::string text = error->message;
    g_clear_error(&error);
    return std::unexpected("gst_parse_launch: " + text);
  }
  ElementPtr src(gst_bin_get_by_name(GST_BIN(pipeline.get()), "src"));
  ElementPtr sink(gst_bin_get_by_name(GST_BIN(pipeline.get()), "sink"));
  if (gst_element_set_state(pipeline.get(), GST_STATE_PLAYING) == GST_STATE_CHANGE_FAILURE) {
    return std::unexpected("pipeline does not start: " + bus_error(pipeline.get()));
  }

  for (std::size_t i = 0; i < stream.access_units.size(); ++i) {
    const auto& au = stream.access_units[i];
    GstBuffer* buffer = gst_buffer_new_memdup(au.data(), au.size());
    GST_BUFFER_PTS(buffer) = gst_util_uint64_scale(i, GST_SECOND, 30);
    GST_BUFFER_DURATION(buffer) = gst_util_uint64_scale(1, GST_SECOND, 30);
    if (!stream.keyframe[i]) GST_BUFFER_FLAG_SET(buffer, GST_BUFFER_FLAG_DELTA_UNIT);
    if (gst_app_src_push_buffer(GST_APP_SRC(src.get()), buffer) != GST_FLOW_OK) {
      gst_element_set_state(pipeline.get(), GST_STATE_NULL);
      return std::unexpected("appsrc refused a buffer");
    }
  }
  gst_app_src_end_of_stream(GST_APP_SRC(src.get()));

  std::vector<RtpPacketCopy> packets;
  while (GstSample* sample = gst_app_sink_try_pull_sample(GST_APP_SINK(sink.get()), 10 * GST_SECOND)) {
    GstBuffer* buffer = gst_sample_get_buffer(sample);
    GstRTPBuffer rtp = GST_RTP_BUFFER_INIT;
    if (buffer != nullptr && gst_rtp_buffer_map(buffer, GST_MAP_READ, &rtp)) {
      RtpPacketCopy p;
      p.seq = gst_rtp_buffer_get_seq(&rtp);
      p.timestamp = gst_rtp_buffer_get_timestamp(&rtp);
      p.marker = gst_rtp_buffer_get_marker(&rtp) != 0;
      const auto* payload = static_cast<const std::uint8_t*>(gst_rtp_buffer_get_payload(&rtp));
      p.payload.assign(payload, payload + gst_rtp_buffer_get_payload_len(&rtp));
      gst_rtp_buffer_unmap(&rtp);
      packets.push_back(std::move(p));
    }
    gst_sample_unref(sample);
  }
  const bool eos = gst_app_sink_is_eos(GST_APP_SINK(sink.get()));
  const std::string errors = bus_error(pipeline.get());
  gst_element_set_state(pipeline.get(), GST_STATE_NULL);
  if (!eos) return std::unexpected("no end of stream within 10 s " + errors);
  if (!errors.empty()) return std::unexpected(errors);
  return packets;
}

}  // namespace talvenor::test_media
