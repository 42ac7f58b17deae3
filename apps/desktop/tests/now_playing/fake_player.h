// A media player of the test's own on a private session bus: it owns
// org.mpris.MediaPlayer2.<id>, serves the MPRIS properties from what the test
// sets and announces every change with PropertiesChanged.
#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

typedef struct _GMainContext GMainContext;
typedef struct _GMainLoop GMainLoop;
typedef struct _GDBusConnection GDBusConnection;

namespace talvenor::test {

struct Media {
  std::string title;
  std::vector<std::string> artists;
  std::string album;
  std::optional<long long> length_us;
  std::string art_url;
};

class FakePlayer {
 public:
  FakePlayer(const std::string& address, const std::string& id, const std::string& identity);
  ~FakePlayer();
  FakePlayer(const FakePlayer&) = delete;
  FakePlayer& operator=(const FakePlayer&) = delete;

  void set_media(const Media& media);
  void set_status(const std::string& status);  // "Playing", "Paused", "Stopped"
  void set_position_us(long long position);    // and says it jumped (Seeked)
  // The process id of the last client that read a property.
  int last_reader_pid() const;

  struct Handlers;

 private:
  void announce(const std::vector<std::string>& names);

  std::string id_, identity_;
  std::thread thread_;
  GMainContext* context_ = nullptr;
  GMainLoop* loop_ = nullptr;
  GDBusConnection* bus_ = nullptr;
  mutable std::mutex mutex_;
  Media media_;
  std::string status_ = "Stopped";
  long long position_us_ = 0;
  std::string last_reader_;
};

}  // namespace talvenor::test
