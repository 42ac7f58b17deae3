#include "codec/types.h"

namespace talvenor::codec {

std::string_view wire_name(CodecFamily family) {
  switch (family) {
    case CodecFamily::Jpeg: return "jpeg";
    case CodecFamily::H264: return "h264";
    case CodecFamily::H265: return "h265";
  }
  return "jpeg";
}

std::string_view debug_name(CodecFamily family) {
  switch (family) {
    case CodecFamily::Jpeg: return "Jpeg";
    case CodecFamily::H264: return "H264";
    case CodecFamily::H265: return "H265";
  }
  return "Jpeg";
}

std::optional<CodecFamily> family_from_wire(std::string_view word) {
  if (word == "jpeg") return CodecFamily::Jpeg;
  if (word == "h264") return CodecFamily::H264;
  if (word == "h265" || word == "hevc") return CodecFamily::H265;
  return std::nullopt;
}

std::string_view wire_name(QualityMode mode) {
  switch (mode) {
    case QualityMode::Balanced: return "balanced";
    case QualityMode::MaxQuality: return "maxQuality";
    case QualityMode::MinLatency: return "minLatency";
  }
  return "balanced";
}

std::string_view debug_name(QualityMode mode) {
  switch (mode) {
    case QualityMode::Balanced: return "Balanced";
    case QualityMode::MaxQuality: return "MaxQuality";
    case QualityMode::MinLatency: return "MinLatency";
  }
  return "Balanced";
}

QualityMode quality_mode_from_wire(std::string_view word) {
  if (word == "maxQuality") return QualityMode::MaxQuality;
  if (word == "minLatency") return QualityMode::MinLatency;
  return QualityMode::Balanced;
}

}  // namespace talvenor::codec
