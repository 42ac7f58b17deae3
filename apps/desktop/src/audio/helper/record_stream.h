// A Pulse record stream of 48 kHz stereo floats on a source, or on one sink
// input alone (the sink's monitor narrowed to that input).
//
// Threads: data and failure callbacks run on the client's loop thread with
// the loop locked. open() and the destructor take the loop lock themselves
// and must not be called from the loop thread.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "platform/pulse_client.h"

namespace talvenor::audio::helper {

inline constexpr std::uint32_t kCaptureRate = 48000;
inline constexpr std::uint16_t kCaptureChannels = 2;

class RecordStream {
 public:
  using OnData = std::function<void(std::span<const float>)>;
  using OnFailed = std::function<void()>;
  // `source` empty with a sink input: the monitor of that input's sink.
  // With `wait_ready` it returns once the server accepted the stream.
  static std::expected<std::unique_ptr<RecordStream>, std::string> open(platform::pulse::Client& client,
                                                                       const std::string& source,
                                                                       std::optional<std::uint32_t> sink_input,
                                                                       OnData on_data, OnFailed on_failed,
                                                                       bool wait_ready);
  // The same with the loop already locked (from a loop callback); never waits.
  static std::unique_ptr<RecordStream> open_locked(platform::pulse::Client& client, std::optional<std::uint32_t> sink_input,
                                                   OnData on_data, OnFailed on_failed);
  ~RecordStream();
  // With the loop locked: ends the stream without taking the lock.
  void close_locked();
  RecordStream(const RecordStream&) = delete;
  RecordStream& operator=(const RecordStream&) = delete;

 private:
  RecordStream(platform::pulse::Client& client) : client_(client) {}
  static void on_read(pa_stream* s, std::size_t, void* self);
  static void on_state(pa_stream* s, void* self);
  bool connect_locked(const std::string& source, std::optional<std::uint32_t> sink_input);

  platform::pulse::Client& client_;
  pa_stream* stream_ = nullptr;
  OnData on_data_;
  OnFailed on_failed_;
};

}  // namespace talvenor::audio::helper
