// The pairing sync against the cloud stand-in as a second process: the
// configuration, the sign-in reconciliation, the cycle's commands, rows,
// tombstones, reports and outbox, failures and the status, and how triggers
// coalesce. The periods and debounces run on a manual clock.
#include "cloud/cloud_sync/cloud_sync.h"

#include "base/clock.h"
#include "base/paths.h"
#include "app/app.h"
#include "devices/ledger.h"
#include "devices/state.h"
#include "host_session/server_state.h"
#include "identity/identity.h"
#include "settings/settings.h"
#include "standin.h"
#include "talvenor/log/testing.h"
#include "talvenor/rt/task.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

namespace talvenor::cloud::cloud_sync {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;
namespace fs = std::filesystem;
using devices::PairedDevice;
using devices::PairingOrigin;

// Records what the code under test emits, so a test can look back at the events. Cycles emit from
// the runtime's threads while the test thread reads, so the list is touched only under the mutex,
// and of() hands out copies that stay valid after a later emit or clear().
class Pages final : public app::AppHandle {
 public:
  void emit(std::string_view event, const json& payload) override {
    std::lock_guard lock(mutex);
    events.emplace_back(std::string(event), payload);
  }
  void reveal_main() override {}
  std::vector<json> of(const std::string& name) {
    std::lock_guard lock(mutex);
    std::vector<json> out;
    for (auto& [n, p] : events) {
      if (n == name) out.push_back(p);
    }
    return out;
  }
  void clear() {
    std::lock_guard lock(mutex);
    events.clear();
  }
  std::mutex mutex;
  std::vector<std::pair<std::string, json>> events;
};

cloud::testing::StandIn* standin = nullptr;
rt::ManualClock* manual = nullptr;
rt::Runtime* runtime = nullptr;
std::shared_ptr<Pages> pages;
// The suite's ledger: its server refers to it for the rest of the process.
devices::State* devices_state = nullptr;
std::shared_ptr<host_session::ServerState> server;
std::uint64_t user_id = 0;
std::string token;

const std::string kHost = "11111111-2222-3333-4444-555555555555";

// Polls in real time on the steady clock, since the manual clock moves only when a test advances
// it. The condition is checked before the deadline, so it is tried at least once, and once more
// after the last sleep even when that sleep ran past the limit.
bool eventually(const std::function<bool()>& done, std::chrono::seconds limit = 30s) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

class PairingSync : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    standin = new cloud::testing::StandIn();
    ::setenv("TALVENOR_API_BASE", standin->base().c_str(), 1);
    ::setenv("SSL_CERT_FILE", standin->ca().c_str(), 1);
    manual = new rt::ManualClock();
    runtime = new rt::Runtime();
    pages = std::make_shared<Pages>();
    // Discovery off: a remote rename must not announce on this machine.
    ASSERT_TRUE(settings::update_settings([](settings::AppSettings& d) { d.discovery_enabled = false; }));
    identity::DeviceIdentity id{kHost, "Host", std::nullopt};
    devices_state = new devices::State();
    server = std::make_shared<host_session::ServerState>(
        host_session::ServerConfig::from_settings(*settings::load_settings()), id, host_session::Hooks{},
        *devices::ledger());
    user_id = standin->add_user("sync@example.test", "pw");
    token = standin->token_of("sync@example.test", "pw");
  }
  static void TearDownTestSuite() {
    delete standin;
    standin = nullptr;
  }

  void SetUp() override {
    app::set_handle(pages);
    app::set_executor(runtime->executor());
    fresh_state();
    standin->control("reset");
    pages->clear();
    devices::ledger()->with_ledger([](std::vector<PairedDevice>& list) { list.clear(); });
    // With the error_code overload a failed removal does not throw. Removing the file after the
    // state was created is early enough, because the outbox reads it on first use and not at
    // construction.
    std::error_code ec;
    fs::remove(base::config_dir() / "pending_events.json", ec);
  }
  // A new run: the state of the last one is gone, the files stay.
  void fresh_state() {
    // A new state is not configured and counts its cycles from 0, so a test that calls this midway
    // has to sign in again and then waits for cycle 1. The manual clock is handed over again after
    // the state has been replaced.
    sync.reset();
    sync.emplace();
    testing::set_clock(manual);
  }

  app::State app_state;
  // Optional so that a test can end one run and begin another. Declared after app_state, it is
  // destroyed before it.
  std::optional<State> sync;

  // A pairing as made by PIN with no account: origin, account_id and os keep their defaults. The
  // optional pairing id stands for an entry the cloud already knows.
  static PairedDevice pin_entry(const std::string& id, std::optional<std::uint64_t> pairing = std::nullopt) {
    PairedDevice d;
    d.device_id = id;
    d.device_name = "Phone " + id;
    d.token = devices::generate_token();
    d.paired_at = base::now_ms();
    d.pairing_id = pairing;
    return d;
  }
  static void put_ledger(std::vector<PairedDevice> list) {
    devices::ledger()->with_ledger([&](std::vector<PairedDevice>& l) { l = std::move(list); });
  }
  // Returns a copy of the entry as the ledger holds it now, or nothing when the id is absent.
  // Changing the copy does not change the ledger, and a test that waits for a change has to call
  // this again.
  static std::optional<PairedDevice> entry(const std::string& id) {
    for (auto& d : devices::ledger()->load()) {
      if (d.device_id == id) return d;
    }
    return std::nullopt;
  }
  static json host_state() { return standin->call("GET", "/__control/pairing/state").second["hosts"][kHost]; }
  static json events_of(int type) {
    json out = json::array();
    const json state = host_state();
    for (const auto& e : state["events"]) {
      if (e["type_id"] == type) out.push_back(e["payload"]);
    }
    return out;
  }
  static void sign_in() { configure(token, user_id, kHost, server); }
  // Waits for the cycles the test started to end.
  static bool cycles_reach(std::uint64_t n) { return eventually([n] { return testing::cycles_run() >= n; }); }
};

TEST_F(PairingSync, NeverConfiguredIsOffAndAGuestRoundKeepsItOff) {
  // Compared as text, so the order of the fields counts too. It is not alphabetical, which is how
  // a plain nlohmann json object would print them.
  EXPECT_EQ(to_json(status_snapshot()).dump(),
            R"({"enabled":false,"lastSyncAt":null,"lastSuccess":false,"lastAttemptAt":null,"lastError":null})");
  EXPECT_FALSE(current_account());
  trigger_sync("manual");
  trigger_manual_sync();
  configure(std::nullopt, std::nullopt, kHost, server);
  EXPECT_FALSE(is_enabled());
  // A token without a user id is not a signed-in account either.
  configure(token, std::nullopt, kHost, server);
  EXPECT_FALSE(is_enabled());
  EXPECT_FALSE(snapshot());
  EXPECT_EQ(testing::cycles_run(), 0u);
  EXPECT_TRUE(standin->requests_to("/device/command").empty());
  // The guest round starts no cycle and sends no command request, yet the pages are still told the
  // status, with enabled false.
  ASSERT_FALSE(pages->of("cloud_sync_status").empty());
  EXPECT_EQ(pages->of("cloud_sync_status").back()["enabled"], false);
}

// Sign-in: the PIN pairings are classified, then one cycle carries out the
// commands, applies the rows, closes tombstones, reports and delivers the
// outbox.
TEST_F(PairingSync, SignInReconcilesAndACycleBringsTheLedgerInStep) {
  // Seven entries, one for each way through sign-in and cycle. This one belongs to account 7 and
  // falls to the login maintenance; stale_cloud belongs to the signed-in account but is missing
  // from the cloud's rows, so the cycle removes it.
  PairedDevice other_account;
  other_account.device_id = "cloud-of-7";
  other_account.device_name = "Old";
  other_account.origin = PairingOrigin::Cloud;
  other_account.account_id = 7;
  PairedDevice stale_cloud;
  stale_cloud.device_id = "cloud-gone";
  stale_cloud.device_name = "Gone";
  stale_cloud.origin = PairingOrigin::Cloud;
  stale_cloud.account_id = user_id;
  put_ledger({pin_entry("member"), pin_entry("guest-1"), pin_entry("guest-2"), pin_entry("to-remove"),
              pin_entry("tomb", 77), other_account, stale_cloud});
  // MarkedForCloud means the entry is not erased yet: it stays as a tombstone with pairing id 77
  // until a cycle has told the cloud about the removal.
  ASSERT_EQ(devices::ledger()->remove_paired("tomb", false), devices::RemoveOutcome::MarkedForCloud);
  outbox_set(4, json{{"name", "Offline name"}});

  standin->call("POST", "/__control/pairing",
                {{"device_uuid", kHost},
                 {"members", {{"member", {{"db_id", 501}, {"name", "Member phone"}}}}},
                 {"commands", json::array({{{"id", 1}, {"command", 1}, {"payload", {{"viewer_uuid", "to-remove"}}}},
                                           {{"id", 2}, {"command", 2}, {"payload", {{"name", "  Office PC  "}}}},
                                           {{"id", 3}, {"command", 9}, {"payload", nullptr}}})},
                 {"pairings", json::array({{{"id", 40},
                                            {"status_id", 2},
                                            {"fail_reason_id", nullptr},
                                            {"viewer_device_id", 600},
                                            {"updated_at", "2026-01-01T00:00:00Z"},
                                            {"viewer", {{"device_uuid", "cloud-new"}, {"os", "IOS"}}}}})}});
  sign_in();
  ASSERT_TRUE(is_enabled());
  EXPECT_EQ(current_account(), user_id);
  ASSERT_TRUE(cycles_reach(1));
  ASSERT_TRUE(eventually([] { return status_snapshot().last_success; }));

  // Login maintenance dropped the other account's cloud entry.
  EXPECT_FALSE(entry("cloud-of-7"));
  // Reconciliation: one member, three outside the account.
  auto reconcile = standin->requests_to("/device/pairing");
  ASSERT_FALSE(reconcile.empty());
  EXPECT_EQ(reconcile[0]["method"], "POST");
  EXPECT_EQ(entry("member")->account_id, user_id);
  EXPECT_FALSE(entry("guest-1")->account_id);
  ASSERT_EQ(pages->of("cloud_review_needed").size(), 1u);
  // Reconciliation comes before the commands, so to-remove still counts: guest-1, guest-2 and
  // to-remove make 3. The tombstone is left out and member belongs to the account.
  EXPECT_EQ(pages->of("cloud_review_needed")[0], (json{{"accountId", user_id}, {"count", 3}}));

  // Commands: the removal and the rename were carried out and acknowledged; 9 was not.
  EXPECT_FALSE(entry("to-remove"));
  EXPECT_TRUE(server->is_device_killed("to-remove"));
  // The command carried "  Office PC  ": the surrounding spaces are trimmed before the name
  // reaches the settings, the running server and the event to the pages.
  EXPECT_EQ(settings::load_settings()->device_name, "Office PC");
  EXPECT_EQ(server->device_name(), "Office PC");
  ASSERT_EQ(pages->of("device_renamed").size(), 1u);
  EXPECT_EQ(pages->of("device_renamed")[0], (json{{"name", "Office PC"}}));
  EXPECT_EQ(events_of(7), json::array({{{"command_ids", {1, 2}}}}));
  EXPECT_EQ(host_state()["commands"].size(), 1u);

  // Rows: a new cloud entry without a name or token; the unlisted one of the account is gone.
  auto added = entry("cloud-new");
  ASSERT_TRUE(added);
  // The row had no name, so the fallback is stored, and its os "IOS" was lowered to "ios". A row
  // from the cloud brings no token.
  EXPECT_EQ(added->device_name, "Cihaz");
  EXPECT_EQ(added->origin, PairingOrigin::Cloud);
  EXPECT_EQ(added->os, "ios");
  EXPECT_EQ(added->pairing_id, 40u);
  EXPECT_EQ(added->device_db_id, 600u);
  EXPECT_FALSE(added->token);
  EXPECT_FALSE(entry("cloud-gone"));

  // The tombstone's notice was answered 404 (unknown to the cloud): closed.
  EXPECT_EQ(events_of(2), json::array({{{"pairing_id", 77}}}));
  EXPECT_FALSE(entry("tomb"));
  // The devices report names the PIN pairings outside the account.
  auto reports = events_of(5);
  ASSERT_EQ(reports.size(), 1u);
  // Two and not the three of the review: the removal command took to-remove out of the ledger
  // before the report was made. The entry has no os, which is reported as ANDROID.
  EXPECT_EQ(reports[0]["devices"].size(), 2u);
  EXPECT_EQ(reports[0]["devices"][0], (json{{"name", "Phone guest-1"}, {"os", "ANDROID"}, {"type", "MOBILE"}, {"uuid", "guest-1"}}));
  // The outbox went out and left the file.
  EXPECT_EQ(host_state()["name"], "Offline name");
  EXPECT_TRUE(outbox_entries().empty());
  std::ifstream in(base::config_dir() / "pending_events.json");
  std::stringstream text;
  text << in.rdbuf();
  EXPECT_EQ(text.str(), "{}");

  const auto st = status_snapshot();
  EXPECT_TRUE(st.enabled);
  EXPECT_TRUE(st.last_sync_at);
  EXPECT_TRUE(st.last_attempt_at);
  EXPECT_FALSE(st.last_error);
  ASSERT_FALSE(pages->of("cloud_sync_status").empty());
  EXPECT_EQ(pages->of("cloud_sync_status").back()["lastSuccess"], true);
  // Requests carry the account's token and no language.
  for (const auto& r : standin->requests_to("/device/event")) {
    EXPECT_EQ(r["authorization"], "Bearer " + token);
    EXPECT_EQ(r["accept_language"], "");
  }

  // The same configuration again changes nothing and starts nothing.
  const auto before = standin->requests().size();
  sign_in();
  EXPECT_EQ(standin->requests().size(), before);
}

// An entry of the account that the cloud does not list is normally removed, as cloud-gone is in
// the test above. Here the row for cloud-kept has an id that is not a number and cannot be read,
// so its absence from the readable rows must not count as a removal. The good row beside it is
// still applied.
TEST_F(PairingSync, OneBadRowIsSkippedAndNeverEmptiesTheAccountsEntries) {
  PairedDevice kept;
  kept.device_id = "cloud-kept";
  kept.device_name = "Kept";
  kept.token = devices::generate_token();
  kept.origin = PairingOrigin::Cloud;
  kept.account_id = user_id;
  put_ledger({kept});
  standin->call("POST", "/__control/pairing",
                {{"device_uuid", kHost},
                 {"pairings", json::array({{{"id", "not a number"}, {"viewer", {{"device_uuid", "cloud-kept"}}}},
                                           {{"id", 41},
                                            {"status_id", 1},
                                            {"viewer_device_id", 601},
                                            {"viewer", {{"device_uuid", "cloud-good"}, {"name", "Good"}}}}})}});
  sign_in();
  ASSERT_TRUE(cycles_reach(1));
  ASSERT_TRUE(eventually([] { return status_snapshot().last_success; }));
  ASSERT_TRUE(entry("cloud-kept"));
  // The token shows that the old entry was left as it was: one made anew from a cloud row would
  // have none.
  EXPECT_TRUE(entry("cloud-kept")->token);
  EXPECT_EQ(entry("cloud-good")->device_name, "Good");
}

TEST_F(PairingSync, AFailedFetchRecordsTheFailureAndStopsTheCycle) {
  standin->control("script", {{"method", "GET"}, {"path", "/api/customer/v1/device/command"}, {"status", 503},
                              {"body", {{"message", "maintenance"}}}});
  outbox_set(4, json{{"name", "Waiting"}});
  sign_in();
  ASSERT_TRUE(cycles_reach(1));
  // A cycle that failed still counts as run. It sets the attempt time but no sync time, and
  // because the command fetch comes first, no event is sent and the queued name stays in the
  // outbox. The error text joins the status with the message from the body.
  const auto st = status_snapshot();
  EXPECT_FALSE(st.last_success);
  EXPECT_EQ(st.last_error, "http 503: maintenance");
  EXPECT_TRUE(st.last_attempt_at);
  EXPECT_FALSE(st.last_sync_at);
  EXPECT_TRUE(standin->requests_to("/device/event").empty());
  EXPECT_EQ(outbox_entries().size(), 1u);
}

// The outbox is kept on disk until a cycle delivered it; failed deliveries
// wait for the next cycle, and a restart reads the file again.
TEST_F(PairingSync, TheOutboxSurvivesARestartAndIsRetriedUntilDelivered) {
  standin->control("script", {{"method", "POST"}, {"path", "/api/customer/v1/device/event"}, {"status", 500},
                              {"times", 0}});
  // Renamed while signed out: only the outbox holds it.
  on_self_renamed("First");
  on_self_renamed("Second");
  sign_in();
  // The outbox holds one entry per kind, so the second rename replaced the first and "First" is
  // never sent. With deliveries failing, the entry is still there after sign-in.
  ASSERT_EQ(outbox_entries().size(), 1u);
  EXPECT_EQ(outbox_entries()[0].payload, (json{{"name", "Second"}}));
  ASSERT_TRUE(cycles_reach(1));
  EXPECT_TRUE(status_snapshot().last_success);  // failed events do not fail a cycle
  const auto seq = outbox_entries()[0].seq;

  // The new state has nothing in memory, so an entry with the same kind, number and payload can
  // only come from the file.
  fresh_state();
  auto again = outbox_entries();
  ASSERT_EQ(again.size(), 1u);
  EXPECT_EQ(again[0].kind, 4);
  EXPECT_EQ(again[0].seq, seq);
  EXPECT_EQ(again[0].payload, (json{{"name", "Second"}}));

  // Takes away the scripted failure. The new state then needs its own sign-in before a cycle can
  // deliver the entry.
  standin->control("reset");
  sign_in();
  ASSERT_TRUE(eventually([] { return outbox_entries().empty(); }));
  EXPECT_EQ(host_state()["name"], "Second");
}

TEST_F(PairingSync, TheOutboxFileReadsOnlyKindsAndTheCounterFollowsIt) {
  // An ofstream does not create directories. The one below is a temporary, closed at the end of
  // its statement, so the text is on disk before outbox_entries() reads it.
  fs::create_directories(base::config_dir());
  std::ofstream(base::config_dir() / "pending_events.json")
      << R"({"4":{"payload":{"name":"n"},"seq":41},"300":{"payload":1,"seq":99},"x":{"seq":100}})";
  auto entries = outbox_entries();
  // The keys "300" and "x" are not accepted as kinds, and their numbers 99 and 100 do not move the
  // counter either: otherwise kind 5 below would be numbered above 99 instead of 43.
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].seq, 41u);
  // The counter stands at 42 after the load; the next number drawn is 43.
  outbox_set(5, json::object());
  for (const auto& e : outbox_entries()) {
    if (e.kind == 5) {
      EXPECT_EQ(e.seq, 43u);
    }
  }
  outbox_clear_if(4, 40);  // an older number clears nothing
  EXPECT_EQ(outbox_entries().size(), 2u);
  // An entry goes only when its number matches the one delivered. This keeps a newer payload that
  // was set while an older one was on its way.
  outbox_clear_if(4, 41);
  EXPECT_EQ(outbox_entries().size(), 1u);
}

TEST_F(PairingSync, TriggersDuringACycleYieldExactlyOneMore) {
  sign_in();
  ASSERT_TRUE(cycles_reach(1));  // the login cycle
  // Long enough that the triggers below surely land inside the cycle.
  standin->control("script", {{"method", "GET"}, {"path", "/api/customer/v1/device/command"}, {"stall_ms", 8000}});
  trigger_sync("manual");
  ASSERT_TRUE(eventually([] { return standin->requests_to("/device/command").size() >= 2; }));
  for (int i = 0; i < 10; ++i) trigger_sync("pairingsChanged");
  ASSERT_TRUE(cycles_reach(3));
  EXPECT_EQ(standin->requests_to("/device/command").size(), 3u);
  trigger_sync("manual");
  ASSERT_TRUE(cycles_reach(4));
  EXPECT_EQ(standin->requests_to("/device/command").size(), 4u);
}

// The 300-second period syncs for the state that started it and ends with
// it: a later state (the next run) gets no cycle of the old account.
TEST_F(PairingSync, ThePeriodSyncsItsOwnStateAndEndsWithIt) {
  sign_in();
  ASSERT_TRUE(cycles_reach(1));
  manual->advance(300s);
  ASSERT_TRUE(cycles_reach(2));
  EXPECT_EQ(standin->requests_to("/device/command").size(), 2u);

  fresh_state();
  EXPECT_EQ(testing::cycles_run(), 0u);
  EXPECT_FALSE(is_enabled());
  manual->advance(300s);
  sign_in();
  ASSERT_TRUE(cycles_reach(1));
  EXPECT_EQ(standin->requests_to("/device/command").size(), 3u);
}

TEST_F(PairingSync, ManualRequestsWithinFiveSecondsGiveOneDeferredCycle) {
  sign_in();
  ASSERT_TRUE(cycles_reach(1));
  // The login cycle does not open the five-second window, so this request runs at once as cycle 2.
  // Those at 1, 2 and 3 seconds fall inside the window and share one deferred cycle, which starts
  // when the clock reaches 1 + 1 + 1 + 2 = 5 seconds.
  trigger_manual_sync();
  ASSERT_TRUE(cycles_reach(2));
  manual->advance(1s);
  trigger_manual_sync();
  manual->advance(1s);
  trigger_manual_sync();
  manual->advance(1s);
  trigger_manual_sync();
  EXPECT_EQ(testing::cycles_run(), 2u);
  manual->advance(2s);
  ASSERT_TRUE(cycles_reach(3));
  EXPECT_EQ(standin->requests_to("/device/command").size(), 3u);
}

TEST_F(PairingSync, PinPairingsAreReportedAndConfirmedOrKeptLocal) {
  put_ledger({pin_entry("member"), pin_entry("stranger")});
  standin->call("POST", "/__control/pairing",
                {{"device_uuid", kHost}, {"members", {{"member", {{"db_id", 502}, {"name", "M"}}}}}});
  sign_in();
  ASSERT_TRUE(cycles_reach(1));
  // Counted in the account by mistake: the cloud's 404 takes it out again.
  devices::ledger()->with_ledger([](std::vector<PairedDevice>& list) {
    for (auto& d : list) {
      if (d.device_id == "stranger") d.account_id = user_id;
    }
  });
  // Each call reports its pairing as an event of type 1. The cloud confirms member, whose entry
  // gets a pairing id, and answers 404 for stranger, which loses its account but stays in the
  // ledger. The results arrive in the background, hence the separate waits.
  on_pin_paired("member");
  on_pin_paired("stranger");
  ASSERT_TRUE(eventually([] { return entry("member")->pairing_id.has_value(); }));
  EXPECT_EQ(entry("member")->device_db_id, 502u);
  EXPECT_EQ(entry("member")->status_id, 2);
  EXPECT_EQ(entry("member")->account_id, user_id);
  ASSERT_TRUE(eventually([] { return events_of(1).size() == 2; }));
  ASSERT_TRUE(eventually([] { return !entry("stranger")->account_id; }));
  ASSERT_TRUE(eventually([] { return testing::cycles_run() >= 2; }));
  // The cycles after the report agree with it.
  EXPECT_EQ(entry("member")->status_id, 2);
  EXPECT_EQ(entry("member")->pairing_id, standin->call("GET", "/__control/pairing/state")
                                             .second["hosts"][kHost]["pairings"][0]["id"]
                                             .get<std::uint64_t>());

  // A member renamed here is renamed in the account; another is not.
  on_member_renamed("member", "Renamed member");
  ASSERT_TRUE(eventually(
      [] { return standin->call("GET", "/__control/pairing/state").second["members"]["member"]["name"] == "Renamed member"; }));
  // The path ends in the member's device_db_id, 502, not in its device id.
  EXPECT_EQ(standin->requests_to("/device/manager/device/502").size(), 1u);
}

TEST_F(PairingSync, RemovedRowsRemoveOlderPairingsAndReReportNewerOnes) {
  PairedDevice newer = pin_entry("paired-again");
  newer.paired_at = 4'000'000'000'000ull;  // after the removal below
  put_ledger({pin_entry("old-pin"), newer});
  // A removal counts only against a pairing older than it. old-pin was paired just now, before
  // 2100, and is removed. paired-again carries 4,000,000,000,000 ms, in the year 2096, which is
  // after 2030, so it stays and is reported to the cloud again.
  const json removed = json::array(
      {{{"id", 50}, {"status_id", 3}, {"viewer_device_id", 1}, {"updated_at", "2100-01-01T00:00:00+02:00"},
        {"viewer", {{"device_uuid", "old-pin"}}}},
       {{"id", 51}, {"status_id", 3}, {"viewer_device_id", 2}, {"updated_at", "2030-01-01T00:00:00Z"},
        {"viewer", {{"device_uuid", "paired-again"}}}}});
  standin->call("POST", "/__control/pairing", {{"device_uuid", kHost}, {"removed", removed}});
  // The broadcast names the host by this id. It and the channel are set before sign-in, so that
  // the first cycle's notice is caught.
  server->set_talvenor_id(std::string("123456789"));
  auto [tx, rx] = rt::unbounded<host_session::SignalingNotify>();
  server->set_signaling_notify(tx);
  sign_in();
  ASSERT_TRUE(cycles_reach(1));
  ASSERT_TRUE(eventually([] { return status_snapshot().last_success; }));
  EXPECT_FALSE(entry("old-pin"));
  EXPECT_TRUE(entry("paired-again"));
  EXPECT_EQ(events_of(1), json::array({{{"viewer_uuid", "paired-again"}}}));
  bool broadcast = false;
  // Drains what is queued without waiting, which works because the cycle has already succeeded.
  // Other kinds of notice are passed over, and the last broadcast decides the result.
  for (auto n = rx.try_recv(); n; n = rx.try_recv()) {
    if (auto* b = std::get_if<host_session::UserBroadcast>(&*n)) {
      broadcast = b->event == "slotOpened" && b->payload == json{{"hostId", "123456789"}};
    }
  }
  EXPECT_TRUE(broadcast);
  // The server is shared with the other tests, so it must not keep a sender whose receiver ends
  // with this one.
  server->set_signaling_notify(std::nullopt);
}

TEST(PairingSyncUnits, TimesAndSystemNames) {
  EXPECT_EQ(rfc3339_ms("1970-01-01T00:00:01Z"), 1000u);
  // Noon at +01:00 is 11:00 UTC, 1,709,204,400 seconds after 1970, and the fraction adds 250 ms.
  // The time before 1970 below is readable and becomes 0, while text that is no date, or a month
  // 13, gives no value.
  EXPECT_EQ(rfc3339_ms("2024-02-29T12:00:00.250+01:00"), 1709204400250u);
  EXPECT_EQ(rfc3339_ms("1960-01-01T00:00:00Z"), 0u);
  EXPECT_FALSE(rfc3339_ms("yesterday"));
  EXPECT_FALSE(rfc3339_ms("2024-13-01T00:00:00Z"));
  EXPECT_EQ(report_os(std::string("Windows")), "WINDOWS");
  EXPECT_EQ(report_os(std::string("android")), "ANDROID");
  EXPECT_EQ(report_os(std::nullopt), "ANDROID");
  EXPECT_EQ(report_os(std::string("Linux")), "LINUX");
  ApiError network{NetworkError{"timed out"}};
  EXPECT_EQ(network.describe(), "ag hatasi: timed out");
  EXPECT_EQ((ApiError{HttpError{404, ""}}).describe(), "http 404: ");
}

}  // namespace
}  // namespace talvenor::cloud::cloud_sync
