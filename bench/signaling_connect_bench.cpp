// Connect time through the signaling service: a viewer of the account asks
// the host by its id through the cloud stand-in (a second process on
// 127.0.0.1), the host admits it by the account and builds its session, and
// the peer connection comes up over the relayed offer, answer and
// candidates. Beside it, the floor: one raw WebSocket round trip ("echo" and
// its answer) through the same service. p50 and p95 over 20 connects.
//
//   signaling_connect_bench [connects]
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "host_session/fixture.h"
#include "signaling/broker.h"
#include "signaling/socket.h"
#include "standin.h"
#include "viewer_session/control.h"
#include "viewer_session/registry.h"
#include "viewer_session/session.h"

#include "talvenor/log/testing.h"
#include "talvenor/rt/task.h"
#include "talvenor/rt/timer.h"

#include <algorithm>
#include <cstdio>
#include <future>
#include <thread>

namespace {

using namespace talvenor;
using Json = nlohmann::json;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using Done = std::expected<void, std::string>;

bool eventually(const std::function<bool()>& done, std::chrono::seconds limit = 30s) {
  const auto until = Clock::now() + limit;
  while (!done()) {
    if (Clock::now() > until) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

template <class T>
std::optional<T> await_on(rt::Runtime& runtime, std::function<boost::asio::awaitable<T>()> make) {
  auto done = std::make_shared<std::promise<T>>();
  rt::spawn(runtime.executor(), [make, done]() -> boost::asio::awaitable<void> {
    done->set_value(co_await make());
  }).detach();
  auto f = done->get_future();
  if (f.wait_for(60s) != std::future_status::ready) return std::nullopt;
  return f.get();
}

struct Device {
  std::unique_ptr<host_session::testing::StateFixture> fx;
  std::shared_ptr<viewer_session::ViewerSessions> viewers;
  std::shared_ptr<signaling::Broker> broker;
  std::string id, token;
  std::optional<rt::JoinHandle<Done>> run;
};

std::unique_ptr<Device> device(cloud::testing::StandIn& standin, rt::Runtime& runtime, const std::string& bearer,
                               const std::string& uuid) {
  auto d = std::make_unique<Device>();
  d->fx = std::make_unique<host_session::testing::StateFixture>();
  d->viewers = viewer_session::ViewerSessions::create(runtime.executor(), rt::default_clock());
  auto [status, body] =
      standin.call("POST", "/api/customer/v1/device/registration", Json{{"device_uuid", uuid}, {"name", uuid}}, bearer);
  if (status != 200) throw std::runtime_error("registration failed: " + body.dump());
  d->id = body["data"]["talvenor_id"].get<std::string>();
  d->token = body["data"]["signaling_token"].get<std::string>();
  signaling::Config config;
  config.server = d->fx->state;
  config.viewers = d->viewers;
  config.executor = runtime.executor();
  config.blocking = runtime.blocking_executor();
  config.include_loopback = true;
  config.socket.ca_file = standin.ca().string();
  // A viewer is made only where pages could watch it.
  config.emit = [](std::string_view, const Json&) {};
  d->broker = signaling::Broker::create(std::move(config));
  return d;
}

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

void report(const char* what, std::vector<double> samples) {
  if (samples.empty()) {
    std::printf("%-44s no samples\n", what);
    return;
  }
  std::sort(samples.begin(), samples.end());
  auto at = [&](double q) { return samples[std::min(samples.size() - 1, static_cast<std::size_t>(q * samples.size()))]; };
  std::printf("%-44s p50 %8.2f ms   p95 %8.2f ms   (n=%zu)\n", what, at(0.50), at(0.95), samples.size());
}

}  // namespace

int main(int argc, char** argv) {
  const int connects = argc > 1 ? std::max(1, std::atoi(argv[1])) : 20;
  // SIGNALING_BENCH_LOG=1 shows the program's log lines.
  log::testing::CaptureLogs logs("info", std::getenv("SIGNALING_BENCH_LOG") != nullptr);
  cloud::testing::StandIn standin;
  rt::Runtime runtime;
  standin.add_user("bench@example.test", "pw");
  const std::string bearer = standin.token_of("bench@example.test", "pw");
  auto host = device(standin, runtime, bearer, "bench-host");
  auto viewer = device(standin, runtime, bearer, "bench-viewer");
  const std::string url = "wss://localhost:" + std::to_string(standin.port()) + "/signaling";
  for (Device* d : {host.get(), viewer.get()}) {
    d->run.emplace(rt::spawn(runtime.executor(), d->broker->run(url, d->token, d->id)));
  }
  if (!eventually([&] { return host->broker->serving() && viewer->broker->serving(); })) {
    std::fprintf(stderr, "the runs never came up\n");
    return 1;
  }

  // The floor: an authenticated socket of its own, one echo at a time.
  std::vector<double> echo;
  {
    auto guest = standin.call("POST", "/api/customer/v1/device/guest", Json{{"device_uuid", "bench-echo"}, {"name", "e"}});
    const std::string token = guest.second["data"]["signaling_token"];
    signaling::SocketOptions options;
    options.ca_file = standin.ca().string();
    auto samples = await_on<std::vector<double>>(runtime, [&]() -> boost::asio::awaitable<std::vector<double>> {
      std::vector<double> out;
      auto socket = co_await signaling::open_socket(url, options);
      if (!socket) co_return out;
      std::string auth = Json{{"type", "auth"}, {"token", token}}.dump();
      (void)co_await (*socket)->send(std::move(auth));
      (void)co_await (*socket)->frames().recv();
      for (int i = 0; i < connects * 5; ++i) {
        const auto start = Clock::now();
        std::string text = R"({"type":"echo"})";
        (void)co_await (*socket)->send(std::move(text));
        auto frame = co_await (*socket)->frames().recv();
        if (!frame) break;
        out.push_back(ms(Clock::now() - start));
      }
      (*socket)->close();
      co_return out;
    });
    if (samples) echo = std::move(*samples);
  }

  std::vector<double> accepted, connected;
  for (int i = 0; i < connects; ++i) {
    const auto start = Clock::now();
    auto result = await_on<Done>(runtime, [broker = viewer->broker, id = host->id]() -> boost::asio::awaitable<Done> {
      std::vector<std::string> kinds;
      kinds.emplace_back("general");
      co_return co_await broker->connect(id, std::nullopt, std::move(kinds));
    });
    if (!result || !*result) {
      std::fprintf(stderr, "connect %d failed: %s\n", i, result ? result->error().c_str() : "no answer");
      continue;
    }
    accepted.push_back(ms(Clock::now() - start));
    const bool up = eventually([&] {
      auto s = viewer->viewers->session(host->id);
      return s && s->pc() && s->pc()->connection_state() == webrtc::PeerConnectionState::connected;
    });
    if (up) connected.push_back(ms(Clock::now() - start));
    (void)await_on<bool>(runtime, [viewers = viewer->viewers, id = host->id]() -> boost::asio::awaitable<bool> {
      co_return (co_await viewer_session::viewer_control::disconnect(viewers, id)).has_value();
    });
    eventually([&] { return !viewer->viewers->session(host->id) && host->fx->state->clients().empty(); });
  }

  std::printf("signaling through the stand-in on 127.0.0.1 (%d connects)\n", connects);
  report("WebSocket round trip (echo)", echo);
  report("connect call to accepted, host session made", accepted);
  report("connect call to peer connection connected", connected);
  for (Device* d : {host.get(), viewer.get()}) d->run->abort();
  return 0;
}
