// Signaling runs against the stand-in's signaling service over wss on
// 127.0.0.1, with time on a manual clock: registration and its messages,
// a silent server, refused and unanswered authentication, a kick, a dropped
// connection, presence and online checks, prompts answered or timed out,
// and a viewer connecting to a host of the same account end to end.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "signaling/broker.h"
#include "signaling/run_state.h"

#include "../cloud/standin.h"
#include "../host_session/fixture.h"
#include "clipboard/history.h"
#include "clipboard/protocol.h"
#include "devices/ledger.h"
#include "input/input.h"
#include "peer_session/host_peer.h"
#include "viewer_session/registry.h"
#include "viewer_session/session.h"

#include "talvenor/log/testing.h"
#include "talvenor/rt/task.h"
#include "talvenor/rt/timer.h"

#include <gtest/gtest.h>

#include <future>

namespace talvenor::signaling {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;
using RunResult = std::expected<void, std::string>;
using Done = std::expected<void, std::string>;
const Done kRejected(std::unexpect, "rejected");

// A run's end that a failed expectation shows as text.
struct Ended : RunResult {
  Ended(RunResult r) : RunResult(std::move(r)) {}
  friend void PrintTo(const Ended& e, std::ostream* os) { *os << (e ? std::string("ok") : "error " + e.error()); }
};
const std::vector<std::string> kGeneral{"general"};

bool eventually(const std::function<bool()>& done, std::chrono::seconds limit = 30s) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

class Signaling : public ::testing::Test {
 protected:
  struct Device {
    std::unique_ptr<host_session::testing::StateFixture> fx;
    std::shared_ptr<viewer_session::ViewerSessions> viewers;
    std::shared_ptr<Broker> broker;
    std::string id, token;
    std::mutex mutex;
    std::vector<std::pair<std::string, json>> events;
    std::vector<SessionRecord> admitted, ended;
    std::optional<rt::JoinHandle<RunResult>> run;

    std::vector<json> of(const std::string& name) {
      std::lock_guard lock(mutex);
      std::vector<json> out;
      for (auto& [n, p] : events) {
        if (n == name) out.push_back(p);
      }
      return out;
    }
  };

  // A device registered with the stand-in (for `user`, or as a guest).
  Device* device(std::optional<std::string> bearer, std::string uuid,
                 std::function<void(Config&)> adjust = nullptr) {
    auto owned = std::make_unique<Device>();
    Device* d = owned.get();
    devices_.push_back(std::move(owned));
    d->fx = std::make_unique<host_session::testing::StateFixture>(
        host_session::testing::StateFixture::Options{.clock = &clock});
    d->viewers = viewer_session::ViewerSessions::create(runtime.executor(), clock);
    const std::string path = bearer ? "/api/customer/v1/device/registration" : "/api/customer/v1/device/guest";
    auto [status, body] = standin.call("POST", path, json{{"device_uuid", uuid}, {"name", uuid}}, bearer.value_or(""));
    EXPECT_EQ(status, 200) << body.dump();
    d->id = body["data"]["talvenor_id"].get<std::string>();
    d->token = body["data"]["signaling_token"].get<std::string>();
    Config config;
    config.server = d->fx->state;
    config.viewers = d->viewers;
    config.executor = runtime.executor();
    config.clock = &clock;
    config.include_loopback = true;
    config.socket.ca_file = standin.ca().string();
    config.blocking = runtime.blocking_executor();
    config.emit = [raw = d](std::string_view event, const json& payload) {
      std::lock_guard lock(raw->mutex);
      raw->events.emplace_back(std::string(event), payload);
    };
    config.on_session_admitted = [raw = d](const SessionRecord& r) {
      std::lock_guard lock(raw->mutex);
      raw->admitted.push_back(r);
    };
    config.on_session_ended = [raw = d](const SessionRecord& r) {
      std::lock_guard lock(raw->mutex);
      raw->ended.push_back(r);
    };
    if (adjust) adjust(config);
    d->broker = Broker::create(std::move(config));
    return d;
  }

  void start(Device& d, std::optional<std::string> token = std::nullopt) {
    d.run.emplace(rt::spawn(runtime.executor(), d.broker->run(url(), token.value_or(d.token), d.id)));
  }
  std::string url() const { return "wss://localhost:" + std::to_string(standin.port()) + "/signaling"; }

  Ended finish(Device& d) {
    auto run = std::make_shared<rt::JoinHandle<RunResult>>(std::move(*d.run));
    d.run.reset();
    auto got = await_on<RunResult>([run]() -> boost::asio::awaitable<RunResult> {
      auto joined = co_await run->join();
      co_return joined ? *joined : RunResult(std::unexpect, "aborted");
    });
    return got.value_or(RunResult(std::unexpect, "still running"));
  }

  json log_of(const std::string& device) {
    json out = json::array();
    const json log = standin.call("POST", "/__control/signaling/log").second;
    for (const auto& e : log) {
      if (e["from"] == device) out.push_back(e["message"]);
    }
    return out;
  }
  std::vector<std::string> types_from(const std::string& device) {
    std::vector<std::string> out;
    for (const auto& m : log_of(device)) out.push_back(m["type"]);
    return out;
  }
  bool online(const std::string& id) {
    const json state = standin.call("POST", "/__control/signaling/state").second;
    for (const auto& d : state["online"]) {
      if (d["deviceId"] == id) return true;
    }
    return false;
  }
  // Online at the service and taking commands: the service lists a device
  // as soon as it registers, a little before its run takes connects.
  bool ready(Device& d) { return online(d.id) && d.broker->command_sender().has_value(); }
  // Advances one heartbeat period once the loop has taken the last one.
  void heartbeat(log::testing::CaptureLogs& logs, std::size_t& seen) {
    clock.advance(30s);
    ++seen;
    ASSERT_TRUE(eventually([&] {
      return logs.count("signaling health check") + logs.count("signaling read timeout") >= seen;
    }));
  }

  // Runs `make()` on the runtime; its result, or none after 30 s.
  template <class T>
  std::optional<T> await_on(std::function<boost::asio::awaitable<T>()> make) {
    auto done = std::make_shared<std::promise<T>>();
    rt::spawn(runtime.executor(), [make, done]() -> boost::asio::awaitable<void> {
      done->set_value(co_await make());
    }).detach();
    auto f = done->get_future();
    if (f.wait_for(30s) != std::future_status::ready) return std::nullopt;
    return f.get();
  }

  // The devices' runs hold strands of the runtime: they go while its
  // context still stands, once its threads are done with them. A run still
  // going is ended first, while the runtime turns: left to the context's
  // shutdown, its end would report its sessions to a device already freed.
  ~Signaling() override {
    for (auto& d : devices_) {
      if (!d->run) continue;
      d->run->abort();
      (void)finish(*d);
    }
    runtime.stop();
    runtime.join();
    devices_.clear();
  }

  cloud::testing::StandIn standin;
  rt::ManualClock clock;
  std::vector<std::unique_ptr<Device>> devices_;
  rt::Runtime runtime;
};

TEST_F(Signaling, RegistersThenASilentServerEndsTheRunInOrder) {
  log::testing::CaptureLogs logs("info");
  auto d = device(std::nullopt, "uuid-a");
  start(*d);
  ASSERT_TRUE(eventually([&] { return online(d->id) && d->fx->state->signaling_connected.load(); }));
  ASSERT_TRUE(eventually([&] { return types_from(d->id).size() >= 3 && logs.contains("hostState gonderildi (kayit)"); }));
  const auto types = types_from(d->id);
  EXPECT_EQ(std::vector<std::string>(types.begin(), types.begin() + 3),
            (std::vector<std::string>{"register", "statusUpdate", "hostState"}));
  EXPECT_EQ(log_of(d->id)[0]["os"], "linux");
  EXPECT_TRUE(d->broker->command_sender().has_value());
  EXPECT_TRUE(eventually([&] { return d->fx->state->talvenor_hash() == "hash-" + d->id; }));

  // A server that answers echoes keeps the run; one that goes silent is
  // judged dead after more than 90 s without a frame.
  std::size_t seen = 0;
  heartbeat(logs, seen);
  ASSERT_TRUE(eventually([&] {
    auto t = types_from(d->id);
    return std::count(t.begin(), t.end(), "echo") == 1;
  }));
  standin.control("signaling/silence", {{"deviceId", d->id}});
  std::this_thread::sleep_for(200ms);  // the last echo's answer is in (or dropped)
  for (int i = 0; i < 3; ++i) heartbeat(logs, seen);
  EXPECT_FALSE(logs.contains("signaling read timeout"));
  heartbeat(logs, seen);
  EXPECT_TRUE(logs.contains("signaling read timeout (120sn mesaj gelmedi), reconnect") ||
              logs.contains("signaling read timeout (1"));
  EXPECT_EQ(finish(*d), RunResult{});
  EXPECT_TRUE(logs.contains("[WebRTC] signaling kapandi"));
  EXPECT_FALSE(d->fx->state->signaling_connected.load());
}

TEST_F(Signaling, AuthenticationMustSucceedInTime) {
  auto d = device(std::nullopt, "uuid-b");
  standin.control("signaling/refuse-auth", {{"times", 1}});
  start(*d);
  EXPECT_EQ(finish(*d), RunResult(std::unexpect, "auth_failed"));
  EXPECT_TRUE(types_from(d->id).empty());  // nothing after the refused auth
  start(*d, std::string("sig-unknown"));
  EXPECT_EQ(finish(*d), RunResult(std::unexpect, "auth_failed"));

  // No answer at all: the time limit ends the attempt.
  standin.control("signaling/ignore-auth", {{"on", true}});
  log::testing::CaptureLogs logs("info");
  start(*d);
  ASSERT_TRUE(eventually([&] {
    const json log = standin.call("POST", "/__control/signaling/log").second;
    for (const auto& e : log) {
      if (e["message"]["type"] == "auth" && e["message"]["token"] == d->token) return true;
    }
    return false;
  }));
  // The wait may not have begun when the clock moves: move it until it ends.
  ASSERT_TRUE(eventually([&] {
    clock.advance(16s);
    return d->run->is_finished();
  }));
  EXPECT_EQ(finish(*d), RunResult(std::unexpect, "auth_failed"));
  EXPECT_FALSE(d->fx->state->signaling_connected.load());
}

TEST_F(Signaling, KickAndDropEndTheRunAndShowSignalingDown) {
  log::testing::CaptureLogs logs("info");
  auto d = device(std::nullopt, "uuid-c");
  start(*d);
  ASSERT_TRUE(eventually([&] { return online(d->id) && d->fx->state->signaling_connected.load(); }));
  standin.control("signaling/kick", {{"deviceId", d->id}});
  EXPECT_EQ(finish(*d), RunResult(std::unexpect, "session_kicked"));
  EXPECT_TRUE(logs.contains("sunucu tarafindan kick edildi"));
  EXPECT_FALSE(d->fx->state->signaling_connected.load());

  start(*d);
  ASSERT_TRUE(eventually([&] { return online(d->id) && d->fx->state->signaling_connected.load(); }));
  standin.control("signaling/drop", {{"deviceId", d->id}});
  EXPECT_EQ(finish(*d), RunResult{});
  EXPECT_FALSE(d->fx->state->signaling_connected.load());

  // A host session's watchdog asks for a new connection and no session of
  // the run lives: the run ends in order.
  start(*d);
  ASSERT_TRUE(eventually([&] { return online(d->id) && d->fx->state->signaling_connected.load(); }));
  ASSERT_TRUE(d->fx->state->send_signaling(host_session::Reconnect{}));
  EXPECT_EQ(finish(*d), RunResult{});
  EXPECT_TRUE(logs.contains("[WebRTC] ICE toparlanmadi, signaling yeniden baglaniyor"));
  EXPECT_FALSE(d->fx->state->signaling_connected.load());
}

TEST_F(Signaling, PresenceOnlineChecksAndPrompts) {
  const auto user = standin.add_user("ann@example.test", "pw");
  const std::string bearer = standin.token_of("ann@example.test", "pw");
  auto a = device(bearer, "uuid-a");
  auto b = device(bearer, "uuid-b");
  auto guest = device(std::nullopt, "uuid-g");
  start(*a);
  ASSERT_TRUE(eventually([&] { return ready(*a); }));
  EXPECT_EQ(a->broker->signaling_user_id(), user);
  start(*b);
  start(*guest);
  ASSERT_TRUE(eventually([&] { return ready(*b) && ready(*guest); }));
  // a learns of b when b comes; b learns of a from its registration.
  ASSERT_TRUE(eventually([&] { return !a->of("signaling:presence").empty() && !b->of("signaling:presence").empty(); }));
  EXPECT_EQ(a->of("signaling:presence")[0]["deviceId"], b->id);
  EXPECT_EQ(a->of("signaling:presence")[0]["online"], true);

  using Checked = std::expected<std::vector<OnlineStatusResult>, std::string>;
  auto checked = await_on<Checked>([broker = a->broker, id = b->id]() -> boost::asio::awaitable<Checked> {
    std::vector<CheckOnlineQuery> queries{{id, ""}, {"nobody", ""}};
    co_return co_await broker->check_online(std::move(queries));
  });
  ASSERT_TRUE(checked);
  auto& results = *checked;
  ASSERT_TRUE(results) << results.error();
  ASSERT_EQ(results->size(), 2u);
  EXPECT_EQ((*results)[0].device_id, b->id);
  EXPECT_TRUE((*results)[0].online);
  EXPECT_FALSE((*results)[1].online);

  // A guest is no device of the account: b is asked, and its answer (or
  // its silence) decides.
  auto connect = [&](Device& from, const std::string& to) {
    auto done = std::make_shared<std::promise<std::expected<void, std::string>>>();
    rt::spawn(runtime.executor(), [broker = from.broker, to, done]() -> boost::asio::awaitable<void> {
      done->set_value(co_await broker->connect(to, std::nullopt, kGeneral));
    }).detach();
    return done->get_future();
  };
  auto result_of = [](std::future<Done>& f) {
    if (f.wait_for(30s) != std::future_status::ready) return Done(std::unexpect, "no answer");
    return f.get();
  };
  auto refused = connect(*guest, b->id);
  ASSERT_TRUE(eventually([&] { return !b->of("connection_request").empty(); }));
  const json prompt = b->of("connection_request")[0];
  EXPECT_EQ(prompt["fromId"], guest->id);
  EXPECT_EQ(prompt["verified"]["sameAccount"], false);
  EXPECT_EQ(prompt["nameSelfDeclared"], true);
  EXPECT_TRUE(b->broker->respond(guest->id, false));
  EXPECT_FALSE(b->broker->respond(guest->id, true));  // answered already
  EXPECT_EQ(result_of(refused), kRejected);
  EXPECT_TRUE(b->fx->state->clients().empty());  // no slot for a refused request

  auto timed_out = connect(*guest, b->id);
  ASSERT_TRUE(eventually([&] { return b->of("connection_request").size() == 2; }));
  ASSERT_TRUE(eventually([&] {
    clock.advance(16s);
    return timed_out.wait_for(0s) == std::future_status::ready;
  }));
  // The viewer's own 15 s may run out first on the shared clock; the host
  // refuses either way.
  const Done late = result_of(timed_out);
  EXPECT_TRUE(late == kRejected || late == Done(std::unexpect, "connection_timeout"));
  ASSERT_TRUE(eventually([&] {
    clock.advance(1s);
    return b->of("connection_request_done").size() == 2;
  }));
  ASSERT_TRUE(eventually([&] {
    int refusals = 0;
    for (const auto& m : log_of(b->id)) refusals += m["type"] == "connectResponse" && m["error"] == "rejected";
    return refusals == 2;
  }));
  EXPECT_FALSE(b->broker->respond(guest->id, true));

  // b goes: a sees it offline.
  standin.control("signaling/drop", {{"deviceId", b->id}});
  EXPECT_EQ(finish(*b), RunResult{});
  ASSERT_TRUE(eventually([&] {
    for (const auto& p : a->of("signaling:presence")) {
      if (p["deviceId"] == b->id && p["online"] == false) return true;
    }
    return false;
  }));
  for (auto* d : {a, guest}) d->run->abort();
}

// 200 strangers' requests in one burst: three prompts, one raise of the
// main window, one log line, and a "rejected" for each of the others. Once
// the prompts are gone, the next stranger is asked again.
TEST_F(Signaling, AFloodOfStrangersOpensThreePromptsAndRaisesTheWindowOnce) {
  log::testing::CaptureLogs logs("info");
  const std::string bearer = (standin.add_user("ann@example.test", "pw"), standin.token_of("ann@example.test", "pw"));
  std::atomic<int> raised{0};
  auto host = device(bearer, "uuid-host", [&](Config& c) { c.reveal_main = [&] { ++raised; }; });
  start(*host);
  ASSERT_TRUE(eventually([&] { return ready(*host); }));
  auto request = [&](int i) {
    return json{{"type", "connectRequest"}, {"fromDeviceId", "stranger-" + std::to_string(i)},
                {"fromName", std::string(40000, 'n')}, {"kinds", kGeneral}}
        .dump();
  };
  for (int i = 0; i < 200; ++i) standin.control("signaling/send", {{"deviceId", host->id}, {"text", request(i)}});
  auto refusals = [&] {
    int n = 0;
    for (const auto& m : log_of(host->id)) n += m["type"] == "connectResponse" && m["error"] == "rejected";
    return n;
  };
  ASSERT_TRUE(eventually([&] { return refusals() == 197; })) << refusals();
  EXPECT_EQ(host->of("connection_request").size(), 3u);
  EXPECT_EQ(raised.load(), 1);
  EXPECT_EQ(logs.count("acik istem siniri"), 1u);
  for (const auto& r : logs.records()) EXPECT_LT(r.message.size(), 2048u) << r.message.substr(0, 200);
  int waiting = 0;
  for (const auto& m : log_of(host->id)) waiting += m["type"] == "connectStatus" && m["state"] == "awaitingApproval";
  EXPECT_EQ(waiting, 3);

  // The prompts run out; a new burst raises the window again.
  ASSERT_TRUE(eventually([&] {
    clock.advance(16s);
    return host->of("connection_request_done").size() == 3;
  }));
  standin.control("signaling/send", {{"deviceId", host->id}, {"text", request(500)}});
  ASSERT_TRUE(eventually([&] { return host->of("connection_request").size() == 4; }));
  EXPECT_EQ(raised.load(), 2);
  host->run->abort();
}

// A stranger registered under the id of a device paired here on the LAN:
// the claim builds a held session that serves nothing until the user says
// yes, and the open-prompt limit counts such claims like any stranger's.
TEST_F(Signaling, ASpoofedPairedIdIsAskedAboutAndServedNothingBeforeTheDecision) {
  log::testing::CaptureLogs logs("info");
  auto [input_tx, input_rx] = rt::unbounded<input::InputCommand>();
  auto host = device(std::nullopt, "uuid-host", [tx = input_tx](Config& c) { c.input = [tx] { return tx; }; });
  (void)host->fx->ledger.pair_device("uuid-paired", "Phone", std::string("ios"));
  auto spoofer = device(std::nullopt, "uuid-paired");
  start(*host);
  start(*spoofer);
  ASSERT_TRUE(eventually([&] { return ready(*host) && ready(*spoofer); }));
  auto connected = await_on<Done>([broker = spoofer->broker, id = host->id]() -> boost::asio::awaitable<Done> {
    co_return co_await broker->connect(id, std::nullopt, kGeneral);
  });
  ASSERT_EQ(connected, Done{});
  // Its first text is no proof: the user is asked at once.
  ASSERT_TRUE(eventually([&] {
    auto s = spoofer->viewers->session(host->id);
    return s && s->send_input(R"({"type":"getStatus"})").has_value();
  }));
  ASSERT_TRUE(eventually([&] { return !host->of("connection_request").empty(); }));
  const json prompt = host->of("connection_request")[0];
  EXPECT_EQ(prompt["fromId"], spoofer->id);
  EXPECT_EQ(prompt["verified"]["paired"], false);
  for (int i = 0; i < 3; ++i) (void)spoofer->viewers->session(host->id)->send_input(R"({"type":"getStatus"})");
  std::this_thread::sleep_for(300ms);
  EXPECT_FALSE(input_rx.try_recv().has_value());  // no input, not even the status poll
  EXPECT_FALSE(logs.contains("hello gonderiliyor"));
  EXPECT_FALSE(host->fx->state->clients().contains("uuid-paired"));
  {
    std::lock_guard lock(host->mutex);
    EXPECT_TRUE(host->admitted.empty());
  }
  for (const auto& m : log_of(host->id)) EXPECT_NE(m.value("state", ""), "autoAccepted") << m.dump();

  // The user's yes serves what waited, in order, on the user's basis.
  ASSERT_TRUE(host->broker->respond(spoofer->id, true));
  ASSERT_TRUE(eventually([&] { return logs.contains("hello gonderiliyor"); }));
  EXPECT_TRUE(host->fx->state->clients().contains("uuid-paired"));  // the slot comes before the hello
  {
    std::lock_guard lock(host->mutex);
    ASSERT_EQ(host->admitted.size(), 1u);
    EXPECT_EQ(host->admitted[0].basis, 0);
  }
  // The four status polls it sent; on a slow machine the session's own end
  // may follow them into the input queue, which is not one of them.
  int from_viewer = 0;
  std::string seen;
  ASSERT_TRUE(eventually([&] {
    while (auto c = input_rx.try_recv()) {
      from_viewer += c->origin == std::optional<std::string>("uuid-paired") &&
                     std::holds_alternative<wire::GetStatus>(c->message);
      seen += std::string(wire::kTags[c->message.index()]) + "/" + c->origin.value_or("-") + " ";
    }
    return from_viewer == 4;
  })) << seen;
  spoofer->run->abort();
  (void)finish(*spoofer);

  // Three strangers' prompts fill the limit: a claim with no proof in time
  // is refused, and its held session let go.
  auto request = [&](const std::string& from, std::optional<std::string> uuid) {
    json r{{"type", "connectRequest"}, {"fromDeviceId", from}, {"fromName", from}, {"kinds", kGeneral}};
    if (uuid) r["fromDeviceUuid"] = *uuid;
    standin.control("signaling/send", {{"deviceId", host->id}, {"text", r.dump()}});
  };
  const auto prompts_before = host->of("connection_request").size();
  for (int i = 0; i < 3; ++i) request("stranger-" + std::to_string(i), std::nullopt);
  ASSERT_TRUE(eventually([&] { return host->of("connection_request").size() == prompts_before + 3; }));
  request("claimer", std::string("uuid-paired"));
  ASSERT_TRUE(eventually([&] { return logs.contains("eslesmis cihaz iddiasi, kanit bekleniyor: claimer"); }));
  ASSERT_TRUE(eventually([&] {
    clock.advance(1s);
    for (const auto& m : log_of(host->id)) {
      if (m["type"] == "connectCancel" && m["targetDeviceId"] == "claimer") return true;
    }
    return false;
  }));
  EXPECT_EQ(host->of("connection_request").size(), prompts_before + 3);
  EXPECT_TRUE(logs.contains("acik istem siniri"));
  host->run->abort();
}

// The device paired here that holds its token proves it on the connection
// and is let in without a prompt; a wrong token is no proof.
TEST_F(Signaling, AViewerHoldingItsPairingTokenIsAcceptedWithoutAPrompt) {
  log::testing::CaptureLogs logs("info");
  auto host = device(std::nullopt, "uuid-host");
  const std::string token = host->fx->ledger.pair_device("uuid-phone", "Phone", std::string("ios"));
  auto held = std::make_shared<std::string>(std::string(128, '0'));
  auto viewer = device(std::nullopt, "uuid-phone", [held, id = host->id](Config& c) {
    c.paired_token = [held, id](const std::string& target) -> std::optional<std::string> {
      if (target != id) return std::nullopt;
      return *held;
    };
  });
  start(*host);
  start(*viewer);
  ASSERT_TRUE(eventually([&] { return ready(*host) && ready(*viewer); }));
  auto connect = [&] {
    return await_on<Done>([broker = viewer->broker, id = host->id]() -> boost::asio::awaitable<Done> {
      co_return co_await broker->connect(id, std::nullopt, kGeneral);
    });
  };
  ASSERT_EQ(connect(), Done{});
  ASSERT_TRUE(eventually([&] { return !host->of("connection_request").empty(); }));
  EXPECT_TRUE(logs.contains("eslesme kaniti gecersiz (uuid-phone)"));
  ASSERT_TRUE(host->broker->respond(viewer->id, false));
  ASSERT_TRUE(eventually([&] { return !viewer->viewers->session(host->id); }));
  EXPECT_FALSE(host->fx->state->clients().contains("uuid-phone"));

  *held = token;
  ASSERT_EQ(connect(), Done{});
  ASSERT_TRUE(eventually([&] { return host->fx->state->clients().contains("uuid-phone"); }));
  ASSERT_TRUE(eventually([&] { return logs.contains("hello gonderiliyor"); }));
  EXPECT_EQ(host->of("connection_request").size(), 1u);  // only the wrong token's
  EXPECT_TRUE(logs.contains("eslesme kaniti dogrulandi (uuid-phone)"));
  {
    std::lock_guard lock(host->mutex);
    ASSERT_EQ(host->admitted.size(), 1u);
    EXPECT_EQ(host->admitted[0].basis, 3);
  }
  ASSERT_TRUE(eventually([&] {
    for (const auto& m : log_of(host->id)) {
      if (m["type"] == "connectStatus" && m["state"] == "autoAccepted") return true;
    }
    return false;
  }));
  host->run->abort();
  viewer->run->abort();
  (void)finish(*host);
}

// Strangers who claim a paired device's id get held sessions only a few at a
// time, one per requester (a later claim replacing the older one); past that
// they are refused. The device itself still proves its token and gets in
// while strangers' claims under its id are held.
TEST_F(Signaling, ClaimsOfAPairedIdAreHeldAFewAtATimeAndTheDeviceStillGetsIn) {
  log::testing::CaptureLogs logs("info");
  auto host = device(std::nullopt, "uuid-host");
  const std::string token = host->fx->ledger.pair_device("uuid-phone", "Phone", std::string("ios"));
  auto phone = device(std::nullopt, "uuid-phone", [token, id = host->id](Config& c) {
    c.paired_token = [token, id](const std::string& target) -> std::optional<std::string> {
      if (target != id) return std::nullopt;
      return token;
    };
  });
  start(*host);
  start(*phone);
  ASSERT_TRUE(eventually([&] { return ready(*host) && ready(*phone); }));
  auto claim = [&](const std::string& from) {
    json r{{"type", "connectRequest"}, {"fromDeviceId", from}, {"fromName", from}, {"fromDeviceUuid", "uuid-phone"},
           {"kinds", kGeneral}};
    standin.control("signaling/send", {{"deviceId", host->id}, {"text", r.dump()}});
  };
  // Answers to the claimers: accepted (held) and refused.
  auto answers = [&](bool accepted) {
    int n = 0;
    for (const auto& m : log_of(host->id)) {
      n += m["type"] == "connectResponse" && m.value("accepted", false) == accepted &&
           m.value("fromDeviceId", "").starts_with("claimer-");
    }
    return n;
  };
  claim("claimer-0");
  claim("claimer-1");
  ASSERT_TRUE(eventually([&] { return answers(true) == 2; }));

  auto connected = await_on<Done>([broker = phone->broker, id = host->id]() -> boost::asio::awaitable<Done> {
    co_return co_await broker->connect(id, std::nullopt, kGeneral);
  });
  ASSERT_EQ(connected, Done{});
  ASSERT_TRUE(eventually([&] {
    std::lock_guard lock(host->mutex);
    return !host->admitted.empty();
  }));
  EXPECT_TRUE(logs.contains("eslesme kaniti dogrulandi (uuid-phone)"));
  EXPECT_TRUE(host->fx->state->clients().contains("uuid-phone"));
  {
    std::lock_guard lock(host->mutex);
    ASSERT_EQ(host->admitted.size(), 1u);
    EXPECT_EQ(host->admitted[0].peer_id, phone->id);
    EXPECT_EQ(host->admitted[0].basis, 3);
  }

  // A flood: one more place, then refusals; a renewed claim replaces its own.
  for (int i = 2; i < 200; ++i) claim("claimer-" + std::to_string(i));
  ASSERT_TRUE(eventually([&] { return answers(true) + answers(false) == 200; })) << answers(false);
  EXPECT_EQ(answers(true), 3);
  EXPECT_EQ(answers(false), 197);
  EXPECT_EQ(logs.count("bekleyen eslesme iddiasi siniri"), 1u);
  claim("claimer-1");
  ASSERT_TRUE(eventually([&] { return answers(true) == 4; }));
  EXPECT_EQ(answers(false), 197);
  EXPECT_TRUE(host->fx->state->clients().contains("uuid-phone"));
  host->run->abort();
  phone->run->abort();
  (void)finish(*host);
}

// What our own viewer sends while it waits, its largest clipboard copy
// included, is kept for after the decision; a viewer that sends more than a
// held session keeps has its session ended, and a later yes admits nothing.
TEST_F(Signaling, AHeldSessionKeepsWhatAViewerSendsWhileItWaitsUpToABound) {
  log::testing::CaptureLogs logs("info", std::getenv("SIGNALING_TEST_ECHO") != nullptr);
  auto [input_tx, input_rx] = rt::unbounded<input::InputCommand>();
  auto host = device(std::nullopt, "uuid-host", [tx = input_tx](Config& c) { c.input = [tx] { return tx; }; });
  (void)host->fx->ledger.pair_device("uuid-paired", "Phone", std::string("ios"));
  (void)host->fx->ledger.pair_device("uuid-other", "Tablet", std::string("ios"));
  auto viewer = device(std::nullopt, "uuid-paired");
  auto greedy = device(std::nullopt, "uuid-other");
  start(*host);
  start(*viewer);
  start(*greedy);
  ASSERT_TRUE(eventually([&] { return ready(*host) && ready(*viewer) && ready(*greedy); }));
  auto connect = [&](Device& from) {
    return await_on<Done>([broker = from.broker, id = host->id]() -> boost::asio::awaitable<Done> {
      co_return co_await broker->connect(id, std::nullopt, kGeneral);
    });
  };
  auto send_from = [&](Device& from, const std::string& text) {
    auto s = from.viewers->session(host->id);
    return s && s->send_input(text).has_value();
  };
  auto send = [&](const std::string& text) { return send_from(*viewer, text); };
  const std::string poll = R"({"type":"getStatus"})";
  const std::string copy = clipboard::protocol::set_request(std::string(clipboard::kMaxTextBytes, 'c'));

  ASSERT_EQ(connect(*viewer), Done{});
  ASSERT_TRUE(eventually([&] { return send(poll); }));
  ASSERT_TRUE(eventually([&] { return host->of("connection_request").size() == 1; }));
  ASSERT_TRUE(send(copy));
  ASSERT_TRUE(send(poll));
  std::this_thread::sleep_for(500ms);  // on loopback they are there long before
  ASSERT_TRUE(host->broker->respond(viewer->id, true));
  ASSERT_TRUE(eventually([&] { return logs.contains("oturum kabul edildi, bekleyen 3 mesaj isleniyor"); }));
  int polls = 0;
  std::string seen;
  ASSERT_TRUE(eventually([&] {
    while (auto c = input_rx.try_recv()) {
      polls += c->origin == std::optional<std::string>("uuid-paired") && std::holds_alternative<wire::GetStatus>(c->message);
      seen += std::string(wire::kTags[c->message.index()]) + "/" + c->origin.value_or("-") + " ";
    }
    return polls == 2;
  })) << seen;
  EXPECT_FALSE(logs.contains("bayti asan mesaj"));

  // Three such copies while it waits are more than a held session keeps.
  ASSERT_EQ(connect(*greedy), Done{});
  ASSERT_TRUE(eventually([&] { return send_from(*greedy, poll); }));
  ASSERT_TRUE(eventually([&] { return host->of("connection_request").size() == 2; }));
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(send_from(*greedy, copy));
  ASSERT_TRUE(eventually([&] { return logs.contains("bayti asan mesaj geldi, oturum kapatiliyor (uuid-other)"); }));
  ASSERT_TRUE(host->broker->respond(greedy->id, true));
  ASSERT_TRUE(eventually([&] { return logs.contains("] baglanti kabul edildi: " + greedy->id); }));
  std::this_thread::sleep_for(300ms);
  EXPECT_FALSE(host->fx->state->clients().contains("uuid-other"));
  {
    std::lock_guard lock(host->mutex);
    EXPECT_EQ(host->admitted.size(), 1u);
  }
  host->run->abort();
  viewer->run->abort();
  greedy->run->abort();
  (void)finish(*host);
}

TEST_F(Signaling, ADeviceOfTheAccountIsAdmittedAndItsSessionComesUpThroughTheRelay) {
  log::testing::CaptureLogs logs("info", std::getenv("SIGNALING_TEST_ECHO") != nullptr);
  standin.add_user("bo@example.test", "pw");
  const std::string bearer = standin.token_of("bo@example.test", "pw");
  auto host = device(bearer, "uuid-host");
  auto viewer = device(bearer, "uuid-viewer");
  start(*host);
  start(*viewer);
  ASSERT_TRUE(eventually([&] { return ready(*host) && ready(*viewer); }));
  auto result = await_on<Done>([broker = viewer->broker, id = host->id]() -> boost::asio::awaitable<Done> {
    co_return co_await broker->connect(id, std::nullopt, kGeneral);
  });
  ASSERT_TRUE(result);
  ASSERT_EQ(*result, Done{});
  EXPECT_TRUE(host->of("connection_request").empty());  // same account: no prompt
  EXPECT_TRUE(logs.contains("otomatik kabul"));
  ASSERT_TRUE(eventually([&] { return host->fx->state->clients().contains("uuid-viewer"); }));
  EXPECT_TRUE(host->fx->state->clients().at("uuid-viewer").is_p2p);
  // The peer connection comes up over the relayed offer, answer and candidates.
  ASSERT_TRUE(eventually([&] {
    auto s = viewer->viewers->session(host->id);
    return s && s->pc() && s->pc()->connection_state() == webrtc::PeerConnectionState::connected;
  }));
  {
    std::lock_guard lock(host->mutex);
    ASSERT_EQ(host->admitted.size(), 1u);
    EXPECT_EQ(host->admitted[0].device_key, "uuid-viewer");
    EXPECT_EQ(host->admitted[0].basis, 2);
  }

  // The viewer disconnects: the host's session and slot go.
  ASSERT_TRUE(await_on<bool>([viewers = viewer->viewers, id = host->id]() -> boost::asio::awaitable<bool> {
    co_return (co_await viewer_session::viewer_control::disconnect(viewers, id)).has_value();
  }));
  EXPECT_TRUE(eventually([&] { return !viewer->viewers->session(host->id); }));
  ASSERT_TRUE(eventually([&] { return host->fx->state->clients().empty(); }));
  EXPECT_TRUE(eventually([&] { return logs.contains("connectCancel (HOST) → session kapatildi: uuid-viewer"); }));

  // The end of the host's run closes what it still holds.
  host->run->abort();
  viewer->run->abort();
  (void)finish(*host);
  EXPECT_FALSE(host->fx->state->signaling_connected.load());
}

// Two viewers of one account watch the host. One ends its session on its
// own side (as closing the native viewer's window does): signaling tells
// the host at once, the host lets go of that viewer only, and the status is
// published. An explicit disconnect still sends one "connectCancel" alone.
TEST_F(Signaling, AViewersOwnEndReachesTheHostAndLeavesTheOtherViewer) {
  log::testing::CaptureLogs logs("info", std::getenv("SIGNALING_TEST_ECHO") != nullptr);
  standin.add_user("cy@example.test", "pw");
  const std::string bearer = standin.token_of("cy@example.test", "pw");
  auto host = device(bearer, "uuid-host");
  auto a = device(bearer, "uuid-a");
  auto b = device(bearer, "uuid-b");
  std::atomic<int> published{0};
  for (auto* v : {a, b}) viewer_session::viewer_control::notify_teardowns(v->viewers, [&] { ++published; });
  for (auto* d : {host, a, b}) start(*d);
  ASSERT_TRUE(eventually([&] { return ready(*host) && ready(*a) && ready(*b); }));
  for (auto* v : {a, b}) {
    auto result = await_on<Done>([broker = v->broker, id = host->id]() -> boost::asio::awaitable<Done> {
      co_return co_await broker->connect(id, std::nullopt, kGeneral);
    });
    ASSERT_TRUE(result);
    ASSERT_EQ(*result, Done{});
    ASSERT_TRUE(eventually([&] {
      auto s = v->viewers->session(host->id);
      return s && s->pc() && s->pc()->connection_state() == webrtc::PeerConnectionState::connected;
    }));
  }
  ASSERT_TRUE(eventually([&] { return host->fx->state->clients().size() == 2; }));
  // A reconnect asked for while sessions of the run live (the host's two, a
  // viewer's one) is not taken: it would end them all.
  ASSERT_TRUE(host->fx->state->send_signaling(host_session::Reconnect{}));
  ASSERT_TRUE(a->fx->state->send_signaling(host_session::Reconnect{}));
  ASSERT_TRUE(eventually([&] { return logs.count("[WebRTC] ICE bekcisi susturuldu (baska oturum canli)") >= 2; }));
  EXPECT_FALSE(logs.contains("signaling kapandi"));
  EXPECT_EQ(host->fx->state->clients().size(), 2u);
  const auto cancels_from = [&](const std::string& id) {
    std::size_t n = 0;
    for (const auto& m : log_of(id)) n += m["type"] == "connectCancel";
    return n;
  };

  // The connect flow cancels before it asks; what counts is what follows.
  const std::size_t a_cancels = cancels_from(a->id), b_cancels = cancels_from(b->id);
  // Viewer a's own end: no command of the pages, only the registry's teardown.
  const int before = published.load();
  a->viewers->teardown(host->id);
  ASSERT_TRUE(eventually([&] { return !host->fx->state->clients().contains("uuid-a"); }, 5s))
      << "the host let go of the viewer within 5 s";
  EXPECT_TRUE(host->fx->state->clients().contains("uuid-b")) << "the other viewer stays";
  EXPECT_GT(published.load(), before);
  EXPECT_TRUE(eventually([&] { return cancels_from(a->id) == a_cancels + 1; }));

  // Viewer b leaves by the explicit disconnect: one cancel, not two.
  ASSERT_TRUE(await_on<bool>([viewers = b->viewers, id = host->id]() -> boost::asio::awaitable<bool> {
    co_return (co_await viewer_session::viewer_control::disconnect(viewers, id)).has_value();
  }));
  ASSERT_TRUE(eventually([&] { return host->fx->state->clients().empty(); }, 5s));
  EXPECT_TRUE(eventually([&] { return cancels_from(b->id) == b_cancels + 1; }));
  EXPECT_FALSE(eventually(
      [&] { return cancels_from(b->id) > b_cancels + 1 || cancels_from(a->id) > a_cancels + 1; }, 2s));

  for (auto* d : {host, a, b}) d->run->abort();
  (void)finish(*host);
}

// A token goes only to the device the service vouched for, as the ledger
// entry it names; a refusal and a grant the cloud cannot be told of yet
// start a pairing sync, a grant of a known pairing is reported.
TEST_F(Signaling, TokenGrantsFollowTheLedgerAndKeepTheCloudInStep) {
  const auto user = standin.add_user("dee@example.test", "pw");
  const std::string bearer = standin.token_of("dee@example.test", "pw");
  std::mutex mutex;
  std::vector<std::string> syncs;
  std::vector<std::uint64_t> reports;
  auto host = device(bearer, "uuid-token-host", [&](Config& c) {
    c.current_account = [user] { return std::optional<std::uint64_t>(user); };
    c.start_pairing_sync = [&](std::string_view reason) {
      std::lock_guard lock(mutex);
      syncs.emplace_back(reason);
    };
    c.report_grant = [&](std::uint64_t id) {
      std::lock_guard lock(mutex);
      reports.push_back(id);
    };
  });
  host->fx->state->ledger().with_ledger([](std::vector<devices::PairedDevice>& list) {
    auto entry = [](std::string uuid, std::string viewer, std::optional<std::uint64_t> pairing) {
      devices::PairedDevice d;
      d.device_id = std::move(uuid);
      d.device_name = "Viewer";
      d.talvenor_id = std::move(viewer);
      d.pairing_id = pairing;
      return d;
    };
    list.push_back(entry("uuid-known", "viewer-known", 41));
    list.push_back(entry("uuid-new", "viewer-new", std::nullopt));
  });
  start(*host);
  ASSERT_TRUE(eventually([&] { return ready(*host); }));

  struct Case {
    const char* what;
    std::string from, uuid;
    bool granted;
    std::vector<std::string> syncs;
    std::vector<std::uint64_t> reports;
  };
  const std::vector<Case> cases{
      {"no entry", "viewer-stranger", "uuid-none", false, {"edge_not_ready"}, {}},
      {"another device's entry", "viewer-stranger-2", "uuid-known", false, {"edge_not_ready"}, {}},
      {"its own entry, pairing known", "viewer-known", "uuid-known", true, {}, {41}},
      {"its own entry, pairing not yet known", "viewer-new", "uuid-new", true, {"grant_pairing_id_bekliyor"}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    {
      std::lock_guard lock(mutex);
      syncs.clear();
      reports.clear();
    }
    const json request{{"type", "tokenRequest"}, {"fromDeviceId", c.from}, {"fromUserId", user}, {"deviceUuid", c.uuid}};
    standin.control("signaling/send", {{"deviceId", host->id}, {"text", request.dump()}});
    std::optional<json> answer;
    ASSERT_TRUE(eventually([&] {
      for (const auto& m : log_of(host->id)) {
        if (m["type"] == "tokenResponse" && m["targetDeviceId"] == c.from) answer = m;
      }
      return answer.has_value();
    }));
    EXPECT_EQ((*answer)["success"], c.granted);
    if (c.granted) {
      EXPECT_EQ((*answer)["token"].get<std::string>().size(), 128u);
    } else {
      EXPECT_EQ((*answer)["error"], "edge_not_ready");
    }
    std::lock_guard lock(mutex);
    EXPECT_EQ(syncs, c.syncs);
    EXPECT_EQ(reports, c.reports);
  }
  host->run->abort();
}

// Serves the "vpn" channel of the host's sessions in the tests below.
struct TunnelProbe final : peer_session::TunnelChannelHandler {
  std::atomic<int> opened{0};
  void on_tunnel_open(const std::string&, const std::shared_ptr<webrtc::DataChannel>&) override { ++opened; }
  void on_tunnel_message(const std::string&, const webrtc::DataChannelMessage&) override {}
  void on_tunnel_close(const std::string&) override {}
};

// A tunnel kind is served only where something stands behind the "vpn"
// channel, and only after the tunnel feature's own check.
TEST_F(Signaling, TunnelKindsWaitForTheTunnelToBeThere) {
  standin.add_user("cy@example.test", "pw");
  const std::string bearer = standin.token_of("cy@example.test", "pw");
  auto probe = std::make_shared<TunnelProbe>();
  std::atomic<bool> installed{false};
  std::atomic<bool> helper_busy{false};
  auto host = device(bearer, "uuid-tunnel-host", [&](Config& c) {
    c.tunnel = [&](const peer_session::TunnelPeer&) -> std::shared_ptr<peer_session::TunnelChannelHandler> {
      return probe;
    };
    // Until the tunnel is there its readiness says so.
    c.vpn_local_reason = [&]() -> std::optional<std::string> {
      if (!installed.load()) return std::string("vpn_not_ready");
      if (helper_busy.load()) return std::string("vpn_helper_busy");
      return std::nullopt;
    };
    c.permissions = [](const std::string&) { return Permissions{true, talvenor::devices::accept_policy::GeneralAcceptMode::SameAccount}; };
  });
  auto viewer = device(bearer, "uuid-tunnel-viewer");
  start(*host);
  start(*viewer);
  ASSERT_TRUE(eventually([&] { return ready(*host) && ready(*viewer); }));
  auto connect = [&](std::vector<std::string> kinds) {
    return await_on<Done>([broker = viewer->broker, id = host->id, kinds]() -> boost::asio::awaitable<Done> {
      co_return co_await broker->connect(id, std::nullopt, kinds);
    });
  };
  EXPECT_EQ(connect({"vpn"}), Done(std::unexpect, "vpn_not_ready"));
  helper_busy = true;
  installed = true;
  EXPECT_EQ(connect({"vpn"}), Done(std::unexpect, "vpn_peer_busy"));
  EXPECT_TRUE(host->fx->state->clients().empty());  // no slot for either
  helper_busy = false;
  ASSERT_EQ(connect({"general", "vpn"}), Done{});
  ASSERT_TRUE(eventually([&] { return probe->opened.load() == 1; }));
  // The viewer leaves while the runs still turn, so no close of its session
  // is left to a runtime that stops.
  ASSERT_TRUE(await_on<bool>([viewers = viewer->viewers, id = host->id]() -> boost::asio::awaitable<bool> {
    co_return (co_await viewer_session::viewer_control::disconnect(viewers, id)).has_value();
  }));
  host->run->abort();
  viewer->run->abort();
  (void)finish(*host);
}

TEST(BoundedClose, AHangingCloseIsGivenUpOnceWithoutHoldingTheCaller) {
  log::testing::CaptureLogs logs("info");
  rt::Runtime runtime;
  rt::ManualClock clock;
  std::promise<void> release;
  auto released = release.get_future().share();
  std::atomic<int> started{0}, finished{0};
  close_bounded(runtime.executor(), runtime.blocking_executor(), clock, 30s, [&, released] {
    ++started;
    released.wait();
    ++finished;
  }, "close of hung-1 gave up");
  close_bounded(runtime.executor(), runtime.blocking_executor(), clock, 30s, [&] { ++finished; }, "close of quick-1 gave up");
  ASSERT_TRUE(eventually([&] { return started.load() == 1 && finished.load() == 1; }));
  clock.advance(29s);
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(logs.contains("gave up"));
  ASSERT_TRUE(eventually([&] {
    clock.advance(1s);
    return logs.contains("close of hung-1 gave up");
  }));
  clock.advance(60s);
  release.set_value();
  ASSERT_TRUE(eventually([&] { return finished.load() == 2; }));
  EXPECT_EQ(logs.count("close of hung-1 gave up"), 1u);
  EXPECT_FALSE(logs.contains("close of quick-1 gave up"));
}

}  // namespace
}  // namespace talvenor::signaling
