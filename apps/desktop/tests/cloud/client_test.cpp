// The cloud client, session, registration, configuration and tickets against
// the stand-in as a second process; time-driven rules on the manual clock.
#include "base/fs_util.h"
#include "app/app.h"
#include "cloud/app_config.h"
#include "cloud/avatar.h"
#include "cloud/core.h"
#include "cloud/http.h"
#include "cloud/registrar.h"
#include "cloud/session.h"
#include "cloud/state.h"
#include "cloud/ticket.h"
#include "core/startup/cloud_host.h"
#include "devices/ledger.h"
#include "identity/identity.h"
#include "host_session/server_state.h"
#include "settings/settings.h"
#include "standin.h"
#include "talvenor/log/testing.h"
#include "talvenor/rt/task.h"
#include "temp_home.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include <fstream>
#include <mutex>
#include <sys/stat.h>

namespace talvenor::cloud {
namespace {

namespace asio = boost::asio;
using nlohmann::json;
using namespace std::chrono_literals;

class Pages final : public app::AppHandle {
 public:
  void emit(std::string_view event, const json& payload) override {
    std::lock_guard lock(mutex);
    events.emplace_back(std::string(event), payload);
  }
  void reveal_main() override { ++reveals; }
  std::vector<json> of(const std::string& name) {
    std::lock_guard lock(mutex);
    std::vector<json> out;
    for (auto& [n, p] : events) {
      if (n == name) out.push_back(p);
    }
    return out;
  }
  std::mutex mutex;
  std::vector<std::pair<std::string, json>> events;
  int reveals = 0;
};

testing::StandIn* standin = nullptr;

class CloudClient : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    standin = new testing::StandIn();
    // Before the first request: the base and the trust store are read once.
    ::setenv("TALVENOR_API_BASE", standin->base().c_str(), 1);
    ::setenv("SSL_CERT_FILE", standin->ca().c_str(), 1);
  }
  static void TearDownTestSuite() {
    delete standin;
    standin = nullptr;
  }

  void SetUp() override {
    standin->control("reset");
    app::set_handle(pages);
    app::set_executor(runtime.executor());
  }

  template <class T>
  T run(asio::awaitable<T> task) {
    auto f = asio::co_spawn(runtime.executor(), std::move(task), asio::use_future);
    if (f.wait_for(30s) != std::future_status::ready) throw std::runtime_error("task did not finish");
    return f.get();
  }
  void run(asio::awaitable<void> task) {
    auto f = asio::co_spawn(runtime.executor(), std::move(task), asio::use_future);
    if (f.wait_for(30s) != std::future_status::ready) throw std::runtime_error("task did not finish");
    f.get();
  }
  bool eventually(const std::function<bool()>& done) {
    const auto until = std::chrono::steady_clock::now() + 20s;
    while (!done()) {
      if (std::chrono::steady_clock::now() > until) return false;
      std::this_thread::sleep_for(20ms);
    }
    return true;
  }
  void sign_in(const std::string& email) {
    const auto id = standin->add_user(email, "pw");
    const std::string token = standin->token_of(email, "pw");
    session::set_session(token, json({{"id", id}, {"email", email}, {"has_totp", false}}), nullptr, "login");
  }

  ::talvenor::testing::TempHome home;
  app::State app_state;
  State cloud;  // outlives the runtime's tasks
  rt::Runtime runtime;
  std::shared_ptr<Pages> pages = std::make_shared<Pages>();
};

TEST_F(CloudClient, RequestsCarryTheirHeadersAndStatusesComeBackAsAnswers) {
  auto r = run(http::get("/user/account", true));  // signed out: no Authorization, a 401 changes nothing
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->status, 401);
  auto logged = standin->requests_to("/user/account");
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_EQ(logged[0]["path"], "/api/customer/v1/user/account");
  EXPECT_EQ(logged[0]["authorization"], "");
  EXPECT_EQ(logged[0]["accept"], "application/json");
  EXPECT_EQ(logged[0]["accept_language"], settings::resolve_language_value("auto"));
  EXPECT_TRUE(pages->of("session:changed").empty());

  sign_in("ada@example.test");
  r = run(http::get("/ticket/category", true));
  ASSERT_TRUE(r);
  EXPECT_EQ(standin->requests_to("/ticket/category").at(0)["path"], "/api/common/v1/ticket/category");
  EXPECT_EQ(standin->requests_to("/ticket/category").at(0)["authorization"], "Bearer " + *session::token());

  standin->control("script", json::array({
                                 {{"path", "/api/customer/v1/a"}, {"status", 204}},
                                 {{"path", "/api/customer/v1/b"}, {"status", 500}, {"raw", "<html>oops</html>"}},
                                 {{"path", "/api/customer/v1/c"}, {"status", 429}, {"raw", "<html>slow</html>"},
                                  {"headers", {{"Retry-After", "3"}}}},
                                 {{"path", "/api/customer/v1/d"}, {"status", 429}, {"body", {{"message", "x"}, {"n", 1}}}},
                             }));
  EXPECT_EQ(run(http::get("/a", true))->body, json());
  EXPECT_EQ(run(http::get("/a", true))->status, 404);  // the script was for one answer
  auto html = run(http::get("/b", true));
  EXPECT_EQ(html->status, 500);
  EXPECT_EQ(html->body, json());
  EXPECT_EQ(run(http::get("/c", true))->body, json({{"message", "too_many_requests"}}));
  EXPECT_EQ(run(http::get("/d", true))->body, json({{"message", "too_many_requests"}, {"n", 1}}));

  // Nothing is sent for a method that is no token.
  const auto before = standin->requests().size();
  EXPECT_EQ(run(http::request("GE T", "/user/account", std::nullopt, true)), std::unexpected(std::string("bad_method")));
  EXPECT_EQ(standin->requests().size(), before);

  // A stalled answer runs into the request's own time-out.
  standin->control("script", {{"path", "/api/customer/v1/slow"}, {"stall_ms", 3000}});
  auto slow = run(http::request_with_deadline("GET", "/slow", std::nullopt, true, 300ms));
  ASSERT_FALSE(slow);
  EXPECT_TRUE(slow.error().starts_with("network: ")) << slow.error();

  // A 401 to a request that carried the token ends the session as expired.
  standin->control("script", {{"path", "/api/customer/v1/user/account"}, {"status", 401}});
  EXPECT_EQ(run(http::get("/user/account", true))->status, 401);
  EXPECT_FALSE(session::token());
  auto changes = pages->of("session:changed");
  ASSERT_FALSE(changes.empty());
  EXPECT_EQ(changes.back(), json({{"logged_in", false}, {"reason", "expired"}, {"two_factor", nullptr}, {"user", nullptr}}));
}

TEST_F(CloudClient, TheAccountPictureReachesThePagesAsADataUrlFetchedOnce) {
  const auto id = standin->add_user("pic@example.test", "pw");
  // The eight bytes of a PNG signature and a tail.
  const json at =
      standin->control("avatar", {{"user", id}, {"content_type", "image/png"}, {"base64", "iVBORw0KGgotcGljdHVyZQ=="}});
  const std::string address = at["avatar"].get<std::string>();
  session::set_session(standin->token_of("pic@example.test", "pw"), json({{"id", id}, {"avatar", address}}), nullptr,
                       "login");
  const std::string want = "data:image/png;base64,iVBORw0KGgotcGljdHVyZQ==";
  const auto with_picture = [&] {
    for (const auto& e : pages->of("session:changed")) {
      if (e["user"].is_object() && e["user"].value("avatar_data", "") == want) return true;
    }
    return false;
  };
  ASSERT_TRUE(eventually(with_picture));
  EXPECT_FALSE(pages->of("session:changed").front()["user"].contains("avatar_data")) << "the sign-in does not wait for it";
  const std::string path = address.substr(address.find("/avatars/"));
  ASSERT_EQ(standin->requests_to(path).size(), 1u);
  EXPECT_EQ(standin->requests_to(path)[0]["authorization"], "") << "the token stays with the API";
  // Held from now on: the next change carries it at once and fetches nothing.
  session::emit_changed("profile");
  EXPECT_EQ(pages->of("session:changed").back()["user"]["avatar_data"], want);
  EXPECT_EQ(standin->requests_to(path).size(), 1u);
}

TEST(AccountPicture, OnlyRasterPicturesBecomeDataUrls) {
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {"image/png", "data:image/png;base64,YWJj"},
      {" Image/JPEG ; charset=binary", "data:image/jpeg;base64,YWJj"},
      {"image/webp", "data:image/webp;base64,YWJj"},
      {"image/svg+xml", std::nullopt},
      {"text/html", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [type, want] : cases) EXPECT_EQ(avatar::data_url(type, "abc"), want) << type;
  EXPECT_EQ(avatar::data_url("image/png", ""), std::nullopt) << "an empty answer is no picture";
}

TEST_F(CloudClient, AServerWhoseCertificateIsNotTrustedIsNotTalkedTo) {
  testing::StandIn other;  // its own CA, not in SSL_CERT_FILE
  auto r = run(http::download_asset("https://localhost:" + std::to_string(other.port()) + "/x", 1024));
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with("network: ")) << r.error();
  EXPECT_TRUE(other.requests().empty());
  EXPECT_EQ(run(http::download_asset("http://localhost/x", 1024)), std::unexpected(std::string("network: only https addresses")));
  // The trusted one: status, size cap and content type.
  standin->control("script", json::array({{{"path", "/icon"}, {"raw", std::string(2000, 'x')}, {"content_type", "image/png"}, {"times", 0}}}));
  const std::string icon = "https://localhost:" + std::to_string(standin->port()) + "/icon";
  EXPECT_EQ(run(http::download_asset(icon, 1000)), std::unexpected(std::string("too_large")));
  auto ok = run(http::download_asset(icon, 4096));
  ASSERT_TRUE(ok) << ok.error();
  EXPECT_EQ(ok->bytes.size(), 2000u);
  EXPECT_EQ(ok->content_type, "image/png");
  EXPECT_EQ(run(http::download_asset(icon + "-none", 4096)), std::unexpected(std::string("status: 404")));
}

TEST_F(CloudClient, SessionIsRestoredATamperedOneDroppedAndSignOutEndsIt) {
  const auto id = standin->add_user("bo@example.test", "pw");
  const std::string token = standin->token_of("bo@example.test", "pw");
  const auto path = home.config_dir() / "session.json";
  std::filesystem::create_directories(home.config_dir());
  auto write = [&](const std::string& tok, const std::string& sig) {
    std::ofstream(path) << json({{"sig", sig}, {"token", tok}, {"user", {{"id", id}, {"email", "bo@example.test"}}}}).dump();
  };

  log::testing::CaptureLogs logs;
  write(token + "x", session::compute_sig(id, token));
  run(session::restore_from_disk());
  EXPECT_FALSE(session::token());
  EXPECT_FALSE(std::filesystem::exists(path));
  EXPECT_EQ(logs.count("[Session] butunluk imzasi tutmadi, oturum dusuruldu"), 1u);
  EXPECT_TRUE(pages->of("session:changed").empty());

  write(token, session::compute_sig(id, token));
  run(session::restore_from_disk());
  EXPECT_EQ(session::user_id(), id);
  auto changes = pages->of("session:changed");
  ASSERT_GE(changes.size(), 2u);
  EXPECT_EQ(changes[0]["reason"], "restore");
  EXPECT_EQ(changes[1]["reason"], "profile");  // the fresh profile of the same user
  EXPECT_EQ(changes[1]["user"]["firstname"], "Ada");
  // Rewritten compactly, owner-only.
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  auto text = base::read_file(path);
  EXPECT_TRUE(text->starts_with(R"({"sig":")")) << *text;

  run(session::logout());
  auto deleted = standin->requests_to("/auth/session/current");
  ASSERT_EQ(deleted.size(), 1u);
  EXPECT_EQ(deleted[0]["authorization"], "Bearer " + token);
  EXPECT_FALSE(session::token());
  EXPECT_FALSE(std::filesystem::exists(path));
  EXPECT_EQ(pages->of("session:changed").back()["reason"], "logout");
  EXPECT_EQ(run(session::delete_account(std::nullopt)), std::optional<std::string>("unauthenticated"));
}

TEST_F(CloudClient, RegistrationStoresTheIdsAndStartsSignalingWithTheConfiguration) {
  devices::Ledger ledger(home.config_dir() / "paired_devices.json", [] { return std::optional<std::uint64_t>{}; },
                         [] { return std::uint64_t{1000}; });
  host_session::ServerConfig config;
  config.config_dir = home.config_dir();
  std::filesystem::create_directories(home.config_dir());
  auto state = std::make_shared<host_session::ServerState>(config, identity::load_or_create_identity(), host_session::Hooks{}, ledger);
  state->set_device_name("Lab");
  set_server_state(state);
  app::set_version("1.4.0");
  Hooks hooks;
  hooks.module_keys = [] { return std::vector<std::string>{"vpn", "monitor-control"}; };
  set_hooks(std::move(hooks));

  run(registrar::refresh_and_connect());
  auto guest = standin->requests_to("/device/guest");
  ASSERT_EQ(guest.size(), 1u);
  EXPECT_EQ(guest[0]["authorization"], "");
  const json body = guest[0]["body"];
  EXPECT_EQ(body["device_uuid"], state->identity().device_id);
  EXPECT_EQ(body["name"], "Lab");
  EXPECT_EQ(body["os"], "LINUX");
  EXPECT_EQ(body["app_version"], "1.4.0");
  EXPECT_EQ(body["modules"], json({"vpn", "monitor-control"}));
  EXPECT_FALSE(body.contains("claim_secret"));
  ASSERT_TRUE(state->talvenor_id());
  EXPECT_EQ(pages->of("talvenor_id_changed").back(), json({{"talvenor_id", *state->talvenor_id()}}));
  // The configuration was fetched for the signaling address.
  auto starts = registrar::signaling_starts();
  ASSERT_EQ(starts.size(), 1u);
  EXPECT_EQ(starts[0].url, "wss://localhost:" + std::to_string(standin->port()) + "/signaling");
  EXPECT_TRUE(starts[0].token.starts_with("sig-"));
  EXPECT_EQ(starts[0].talvenor_id, *state->talvenor_id());
  EXPECT_TRUE(*state->registration_done().borrow());
  run(registrar::wait_loaded());  // the first cycle has ended: no wait

  // Signing in registers as a device of the account: with the token, and
  // the claim secret kept.
  sign_in("cy@example.test");
  ASSERT_TRUE(standin->wait_requests("/device/registration", 1));
  auto account = standin->requests_to("/device/registration");
  EXPECT_EQ(account.back()["authorization"], "Bearer " + *session::token());
  ASSERT_TRUE(eventually([] { return registrar::signaling_starts().size() >= 2; }));
  EXPECT_TRUE(identity::load_or_create_identity().pop_secret.value_or("").starts_with("claim-"));

  // A refused registration leaves the running signaling as it is.
  standin->control("script", {{"path", "/api/customer/v1/device/registration"}, {"status", 503}, {"body", {{"message", "down"}}}});
  log::testing::CaptureLogs logs;
  const auto starts_before = registrar::signaling_starts().size();
  const char* refused = "[Registrar] register reddedildi: /device/registration status=503 mesaj=down";
  // A cycle still ending from the sign-in drops a request made meanwhile.
  for (int i = 0; i < 100 && !logs.contains(refused); ++i) run(registrar::refresh_and_connect());
  EXPECT_EQ(logs.count("[Registrar] register reddedildi: /device/registration status=503 mesaj=down"), 1u);
  EXPECT_EQ(registrar::signaling_starts().size(), starts_before);

  // Maintenance and an outdated version: the app state blocks, the marker is written.
  standin->control("config", {{"maintenance_mode", true}, {"desktop_min_version", "2.0"}});
  run(app_config::do_fetch());
  EXPECT_EQ(app_config::app_state(),
            json({{"blocked", true}, {"current", "1.4.0"}, {"reason", "maintenance"}, {"required", "2.0"}}));
  EXPECT_TRUE(host_session::read_persisted_outdated(home.config_dir()));
  EXPECT_TRUE(state->host_outdated.load());
  standin->control("config", {{"maintenance_mode", "false"}, {"desktop_min_version", "1.4"}});
  run(app_config::do_fetch());
  EXPECT_EQ((*app_config::app_state())["blocked"], false);
  EXPECT_FALSE(host_session::read_persisted_outdated(home.config_dir()));
  EXPECT_EQ(pages->of("config:changed").back()["config"]["desktop_min_version"], "1.4");
}

TEST_F(CloudClient, GuestTicketsKeepTheirTokenAndRepliesRaiseTheBadge) {
  auto cats = run(ticket::categories());
  ASSERT_TRUE(cats);
  EXPECT_EQ((*cats)["categories"].size(), 2u);

  // Nothing to list yet: no request at all, a badge of 0.
  auto empty = run(ticket::list());
  ASSERT_TRUE(empty);
  EXPECT_EQ(*empty, json({{"tickets", json::array()}, {"unread", 0}}));
  EXPECT_TRUE(standin->requests_to("/ticket").empty());
  EXPECT_EQ(pages->of("ticket:badge").back(), json({{"unread", 0}}));

  auto made = run(ticket::submit("bug", json({{"what", "crash"}}), std::string("guest@example.test"), false));
  ASSERT_TRUE(made) << made.error().dump();
  const std::uint64_t id = (*made)["id"].get<std::uint64_t>();
  const json sent = standin->requests_to("/ticket").at(0)["body"];
  EXPECT_EQ(sent["diag_log"], json());
  EXPECT_EQ(sent["email"], "guest@example.test");
  EXPECT_EQ(sent["meta"]["platform"], "linux");
  auto records = ticket::load_records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].id, id);
  ASSERT_TRUE(records[0].token);
  struct stat st {};
  ASSERT_EQ(::stat((home.config_dir() / "tickets.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  auto listed = run(ticket::list());
  ASSERT_TRUE(listed);
  EXPECT_EQ((*listed)["tickets"].size(), 1u);
  EXPECT_EQ((*listed)["unread"], 0);
  EXPECT_EQ(standin->requests_to("/ticket/sync").at(0)["body"]["items"], json::array({{{"id", id}, {"token", *records[0].token}}}));

  standin->control("admin-reply", {{"id", id}, {"at", "2099-01-01T00:00:00Z"}});
  listed = run(ticket::list());
  EXPECT_EQ((*listed)["unread"], 1);
  EXPECT_EQ((*listed)["tickets"][0]["unread"], true);
  EXPECT_EQ(pages->of("ticket:badge").back(), json({{"unread", 1}}));

  auto detail = run(ticket::detail(id));
  ASSERT_TRUE(detail) << detail.error().dump();
  EXPECT_EQ(standin->requests_to("/ticket/" + std::to_string(id)).back()["ticket_token"], *records[0].token);
  EXPECT_EQ(ticket::unread(), 0u);
  EXPECT_EQ(ticket::load_records()[0].last_seen_at_ms, 4070908800000u);  // the later message time

  auto replied = run(ticket::reply(id, "thanks"));
  ASSERT_TRUE(replied) << replied.error().dump();
  EXPECT_EQ(standin->requests_to("/reply").back()["body"], json({{"message", "thanks"}}));

  EXPECT_EQ(run(ticket::detail(999999)), std::unexpected(json({{"code", "ticket_not_found"}})));

  std::vector<std::uint64_t> told;
  ticket::set_reply_hook([&](std::uint64_t replied_id) { told.push_back(replied_id); });
  ticket::on_reply_signal(424242);
  EXPECT_EQ(pages->of("ticket:badge").back(), json({{"unread", 1}}));
  EXPECT_EQ(pages->of("ticket:replied").back(), json({{"ticket_id", 424242}}));
  EXPECT_EQ(told, std::vector<std::uint64_t>{424242});
  ticket::open_from_notification(424242);
  EXPECT_EQ(pages->reveals, 1);
  EXPECT_EQ(pages->of("ticket:open").back(), json({{"ticket_id", 424242}}));

  // Signed in and the account owns the ticket now: the record gives up its token.
  sign_in("dee@example.test");
  standin->control("script", {{"path", "/api/customer/v1/ticket"}, {"method", "GET"},
                              {"body", {{"data", {{"tickets", json::array({{{"id", id}}})}}}}}});
  ASSERT_TRUE(run(ticket::list()));
  EXPECT_FALSE(ticket::load_records()[0].token);
  EXPECT_FALSE(ticket::load_records()[0].category_key);
}

TEST_F(CloudClient, TheConfigurationThrottleFollowsTheClock) {
  rt::ManualClock clock;
  rt::ScopedDefaultClock scoped(clock);
  run(app_config::refresh(true));
  ASSERT_EQ(standin->requests_to("/config/app").size(), 1u);
  clock.advance(10s);
  run(app_config::refresh(false));  // too soon: one fetch is put off by 30 s
  run(app_config::refresh(false));  // and no second one
  EXPECT_EQ(standin->requests_to("/config/app").size(), 1u);
  clock.advance(29s);
  EXPECT_EQ(standin->requests_to("/config/app").size(), 1u);
  clock.advance(1s);
  EXPECT_TRUE(standin->wait_requests("/config/app", 2));
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(standin->requests_to("/config/app").size(), 2u);
  // A forced refresh is never put off.
  run(app_config::refresh(true));
  EXPECT_EQ(standin->requests_to("/config/app").size(), 3u);
}

// A connection that ends with `error` at once, counted.
class FailingClient final : public registrar::SignalingClient {
 public:
  FailingClient(std::atomic<int>& runs, std::string error) : runs_(runs), error_(std::move(error)) {}
  asio::awaitable<std::expected<void, std::string>> run() override {
    ++runs_;
    co_return std::unexpected(error_);
  }

 private:
  std::atomic<int>& runs_;
  std::string error_;
};

TEST_F(CloudClient, SignalingRestartsAfterGrowingPausesOnTheClock) {
  rt::ManualClock clock;
  rt::ScopedDefaultClock scoped(clock);
  std::atomic<int> runs{0};
  registrar::set_client_factory([&](const registrar::SignalingCredentials&) {
    return std::make_unique<FailingClient>(runs, "closed by peer");
  });
  log::testing::CaptureLogs logs;
  run(registrar::start_signaling({"wss://localhost/signaling", "t", "100"}));
  ASSERT_TRUE(eventually([&] { return runs == 1 && logs.contains("5sn sonra yeniden deneniyor (deneme #1)"); }));
  for (auto [wait, expected_runs, next] : {std::tuple{5s, 2, "10sn sonra yeniden deneniyor (deneme #2)"},
                                           {10s, 3, "20sn sonra yeniden deneniyor (deneme #3)"},
                                           {20s, 4, "40sn sonra yeniden deneniyor (deneme #4)"},
                                           {40s, 5, "60sn sonra yeniden deneniyor (deneme #5)"}}) {
    clock.advance(wait - 1s);
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(runs, expected_runs - 1);
    clock.advance(1s);
    EXPECT_TRUE(eventually([&] { return runs == expected_runs && logs.contains(next); })) << next;
  }
  run(registrar::stop());
  EXPECT_TRUE(eventually([&] { return !registrar::supervisor_running(); }));
  EXPECT_TRUE(logs.contains("[Signaling] baglanti durduruldu"));
}

TEST_F(CloudClient, ARefusedSignalingTokenReRegistersAtMostEveryThirtySeconds) {
  rt::ManualClock clock;
  rt::ScopedDefaultClock scoped(clock);
  log::testing::CaptureLogs logs;
  const char* failed = "[Registrar] kayit zinciri hatasi: state yok";  // no server state: each cycle ends at once
  registrar::on_auth_failed();
  clock.advance(10s);
  registrar::on_auth_failed();
  clock.advance(10s);
  registrar::on_auth_failed();
  ASSERT_TRUE(eventually([&] { return logs.count(failed) == 1; }));
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(logs.count(failed), 1u);
  clock.advance(10s);
  registrar::on_auth_failed();
  EXPECT_TRUE(eventually([&] { return logs.count(failed) == 2; }));
}

// The program's reactions to the network: going away shows signaling down,
// coming back registers and starts signaling at once.
TEST_F(CloudClient, TheNetworkComingBackReconnectsAtOnce) {
  devices::Ledger ledger(home.config_dir() / "paired_devices.json", [] { return std::optional<std::uint64_t>{}; },
                         [] { return std::uint64_t{1000}; });
  host_session::ServerConfig config;
  config.config_dir = home.config_dir();
  std::filesystem::create_directories(home.config_dir());
  auto state = std::make_shared<host_session::ServerState>(config, identity::load_or_create_identity(), host_session::Hooks{}, ledger);
  set_server_state(state);
  // The wake measurement has tests of its own.
  auto reactions = core::startup::network_reactions(state, {});
  network::network_monitor::Reactor reactor(std::move(reactions));

  // The first reading is an address from none: nothing to reconnect.
  reactor.on_path_update(true, "192.168.7.2");
  state->signaling_connected.store(true);
  reactor.on_path_update(false, "0.0.0.0");
  EXPECT_FALSE(state->signaling_connected.load());
  std::this_thread::sleep_for(300ms);
  EXPECT_TRUE(standin->requests_to("/device/guest").empty());
  EXPECT_TRUE(registrar::signaling_starts().empty());

  reactor.on_path_update(true, "192.168.7.2");
  ASSERT_TRUE(standin->wait_requests("/device/guest", 1));
  EXPECT_TRUE(eventually([] { return registrar::signaling_starts().size() == 1; }));
  EXPECT_TRUE(state->talvenor_id());
}

}  // namespace
}  // namespace talvenor::cloud
