/*
 * Opens a Pulse record stream, hands its samples to a callback and closes it again, with the
 * client's loop locked throughout. Both ways of opening share connect_locked(), which registers
 * the static callbacks with the object itself as their argument. Pulse then calls on_read() for
 * data and on_state() for changes of state, so the object must outlive its registration, which
 * close_locked() ends.
 */
#include "audio/helper/record_stream.h"

namespace talvenor::audio::helper {

using platform::pulse::Client;

void RecordStream::on_read(pa_stream* s, std::size_t, void* self) {
  auto* r = static_cast<RecordStream*>(self);
  const void* data = nullptr;
  std::size_t bytes = 0;
  while (pa_stream_readable_size(s) > 0) {
    if (pa_stream_peek(s, &data, &bytes) < 0) return;
    // Nothing was taken from the buffer, so there is nothing to drop. A hole has a size above zero
    // and must still be dropped, or the loop would meet it again.
    if (bytes == 0) return;
    // A hole (data null) is left out: capture only passes on real samples.
    if (data && r->on_data_) r->on_data_(std::span<const float>(static_cast<const float*>(data), bytes / sizeof(float)));
    pa_stream_drop(s);
  }
}

void RecordStream::on_state(pa_stream* s, void* self) {
  auto* r = static_cast<RecordStream*>(self);
  const auto state = pa_stream_get_state(s);
  pa_threaded_mainloop_signal(r->client_.loop(), 0);
  if ((state == PA_STREAM_FAILED || state == PA_STREAM_TERMINATED) && r->on_failed_) r->on_failed_();
}

bool RecordStream::connect_locked(const std::string& source, std::optional<std::uint32_t> sink_input) {
  const pa_sample_spec spec{PA_SAMPLE_FLOAT32LE, kCaptureRate, kCaptureChannels};
  stream_ = pa_stream_new(client_.context(), "Talvenor capture", &spec, nullptr);
  if (!stream_) return false;
  pa_stream_set_read_callback(stream_, on_read, this);
  pa_stream_set_state_callback(stream_, on_state, this);
  // Has to come before the connect, which tells the server what to record.
  if (sink_input && pa_stream_set_monitor_stream(stream_, *sink_input) < 0) return false;
  pa_buffer_attr attr{};
  attr.maxlength = static_cast<std::uint32_t>(-1);
  // 10 ms is 480 frames of 8 bytes, so fragments of 3840 bytes; -1 leaves a value to the server.
  attr.fragsize = static_cast<std::uint32_t>(pa_usec_to_bytes(10'000, &spec));
  attr.tlength = attr.prebuf = attr.minreq = static_cast<std::uint32_t>(-1);
  return pa_stream_connect_record(stream_, source.empty() ? nullptr : source.c_str(), &attr,
                                  PA_STREAM_ADJUST_LATENCY) >= 0;
}

std::expected<std::unique_ptr<RecordStream>, std::string> RecordStream::open(Client& client, const std::string& source,
                                                                            std::optional<std::uint32_t> sink_input,
                                                                            OnData on_data, OnFailed on_failed,
                                                                            bool wait_ready) {
  // Declared before the lock, so an early return releases the lock first and the destructor then
  // takes it itself.
  std::unique_ptr<RecordStream> r(new RecordStream(client));
  r->on_data_ = std::move(on_data);
  Client::Lock lock(client);
  if (!r->connect_locked(source, sink_input)) {
    return std::unexpected(std::string(pa_strerror(pa_context_errno(client.context()))));
  }
  if (wait_ready) {
    for (;;) {
      const auto state = pa_stream_get_state(r->stream_);
      if (state == PA_STREAM_READY) break;
      if (!PA_STREAM_IS_GOOD(state)) return std::unexpected(std::string(pa_strerror(pa_context_errno(client.context()))));
      // Gives up the loop lock while waiting, so the loop thread can run on_state(), whose signal
      // ends the wait.
      pa_threaded_mainloop_wait(client.loop());
    }
  }
  // Set only now, so a failure during the wait is reported by the return value alone.
  r->on_failed_ = std::move(on_failed);
  return r;
}

std::unique_ptr<RecordStream> RecordStream::open_locked(Client& client, std::optional<std::uint32_t> sink_input,
                                                        OnData on_data, OnFailed on_failed) {
  std::unique_ptr<RecordStream> r(new RecordStream(client));
  r->on_data_ = std::move(on_data);
  r->on_failed_ = std::move(on_failed);
  if (!r->connect_locked({}, sink_input)) return nullptr;
  return r;
}

void RecordStream::close_locked() {
  if (!stream_) return;
  // The callbacks come off first, so our own disconnect is not reported as a failure.
  pa_stream_set_read_callback(stream_, nullptr, nullptr);
  pa_stream_set_state_callback(stream_, nullptr, nullptr);
  pa_stream_disconnect(stream_);
  pa_stream_unref(stream_);
  stream_ = nullptr;
}

RecordStream::~RecordStream() {
  if (!stream_) return;
  Client::Lock lock(client_);
  close_locked();
}

}  // namespace talvenor::audio::helper
