// The cloud side's rules that need no server: API routing and answers, the
// checksum files, versions, back-off, the pass-through's gate, login answers,
// ticket times, merging and redaction.
#include "app/app.h"
#include "cloud/app_config.h"
#include "cloud/http.h"
#include "cloud/registrar.h"
#include "cloud/session.h"
#include "cloud/state.h"
#include "cloud/ticket.h"
#include "commands/cloud_commands.h"
#include "talvenor/log/testing.h"
#include "temp_home.h"

#include <gtest/gtest.h>

#include <fstream>

namespace talvenor::cloud {
namespace {

using nlohmann::json;

// The prefix is chosen by whole path segments: "/config/app?x=1" is still config/app, but
// "/config/apps" is another path and falls to customer/v1. "/ticket/category" and anything below
// it are common, while "/ticket" alone is not.
TEST(CloudApi, PathsGoUnderTheirPrefix) {
  const std::string base = http::base_url();
  for (auto [path, prefix] : {std::pair{"config/app", "common/v1"}, {"/config/app", "common/v1"},
                              {"//config/app", "common/v1"}, {"/config/app?x=1", "common/v1"},
                              {"/config/apps", "customer/v1"}, {"/configx/app", "customer/v1"},
                              {"/ticket/category", "common/v1"}, {"/ticket/category/5", "common/v1"},
                              {"/store/item/k", "common/v1"}, {"/ticket", "customer/v1"},
                              {"/ticket/5/reply", "customer/v1"}, {"/user/two-factor", "customer/v1"}}) {
    // Leading slashes do not count, so "//config/app" must give the same address as "config/app",
    // with a single slash after the prefix.
    std::string rest = path;
    while (rest.starts_with('/')) rest.erase(0, 1);
    EXPECT_EQ(http::url(path), base + "/" + prefix + "/" + rest) << path;
  }
}

TEST(CloudApi, AnswersAreNormalisedAndDataTakenOnlyFrom200) {
  // A 429 always ends up as an object with the fixed message. An array is replaced outright, while
  // an object keeps its other members, such as retry. Other statuses pass through unchanged, as
  // the 500 shows.
  EXPECT_EQ(http::normalize_body(429, json::array({1})), json({{"message", "too_many_requests"}}));
  EXPECT_EQ(http::normalize_body(429, json({{"message", "slow"}, {"retry", 3}})),
            json({{"message", "too_many_requests"}, {"retry", 3}}));
  EXPECT_EQ(http::normalize_body(500, json::array({1})), json::array({1}));
  // Data needs all three: status exactly 200, an object as body, and a data member that is not
  // null. Even a 201 with data yields nothing.
  EXPECT_FALSE(http::data_of({201, json({{"data", 1}})}));
  EXPECT_FALSE(http::data_of({200, json({{"data", nullptr}})}));
  EXPECT_FALSE(http::data_of({200, json::array()}));
  EXPECT_EQ(http::data_of({200, json({{"data", {{"a", 1}}}})}), json({{"a", 1}}));
  EXPECT_TRUE(http::valid_method("GET"));
  EXPECT_TRUE(http::valid_method("M-SEARCH"));
  EXPECT_FALSE(http::valid_method(""));
  EXPECT_FALSE(http::valid_method("GE T"));
}

TEST(CloudConfig, MembersAsTextAndNumbersAndVersions) {
  // Each member stands for one kind of value. Scalars turn into text, while objects and missing
  // members give an empty string.
  const json c = {{"s", "x"}, {"t", true}, {"n", 5}, {"f", 1.5}, {"o", json::object()}, {"z", nullptr},
                  {"q", "+42"}, {"big", "4294967296"}, {"neg", "-1"}};
  EXPECT_EQ(app_config::s(c, "s"), "x");
  EXPECT_EQ(app_config::s(c, "t"), "true");
  EXPECT_EQ(app_config::s(c, "n"), "5");
  EXPECT_EQ(app_config::s(c, "f"), "1.5");
  EXPECT_EQ(app_config::s(c, "o"), "");
  EXPECT_EQ(app_config::s(c, "missing"), "");
  EXPECT_EQ(app_config::num(c, "q", 7), 42u);
  // 4294967296 is 2^32, one more than 32 unsigned bits can hold, so the fallback 7 comes back
  // instead of a wrapped 0. Negative numbers and words fall back the same way, whereas a leading
  // plus is accepted.
  EXPECT_EQ(app_config::num(c, "big", 7), 7u);
  EXPECT_EQ(app_config::num(c, "neg", 7), 7u);
  EXPECT_EQ(app_config::num(c, "s", 7), 7u);
  // Parts compare as numbers, so 1.9 is older than 1.10 because 9 < 10, and a missing part counts
  // as zero, which makes 1.2 equal to 1.2.0. An empty requirement outdates nothing, a suffix as in
  // "1.2-beta" ranks below plain 1.2, and spaces around the parts are ignored.
  for (auto [current, required, outdated] :
       {std::tuple{"1.9", "1.10", true}, {"1.2", "1.2.0", false}, {"1.2.0", "1.2", false}, {"2.0", "1.99", false},
        {"1.2", "", false}, {"1.2-beta", "1.2", true}, {"0.0.0", "0.0.1", true}, {" 3 . 1", "3.2", true}}) {
    EXPECT_EQ(app_config::is_outdated(current, required), outdated) << current << " vs " << required;
  }
}

TEST(CloudConfig, MaintenanceWinsAndTheMarkerIsNotTouchedWithoutAState) {
  app::State app_state;
  State cloud;
  app::set_version("1.0.0");
  // Both reasons to block hold here, since 1.0.0 is also below 2.0. Maintenance is the one
  // reported, and the required version is still passed along.
  app_config::apply_app_state(json({{"maintenance_mode", true}, {"desktop_min_version", "2.0"}}));
  EXPECT_EQ(app_config::app_state(),
            json({{"blocked", true}, {"current", "1.0.0"}, {"reason", "maintenance"}, {"required", "2.0"}}));
  // The text "false" counts as off, not as a non-empty and therefore true value, so the version
  // check decides.
  app_config::apply_app_state(json({{"maintenance_mode", "false"}, {"desktop_min_version", "2.0"}}));
  EXPECT_EQ((*app_config::app_state())["reason"], "update");
  // The upper-case text "TRUE" does not switch maintenance on. With no minimum version either, the
  // earlier block is lifted and the required version is emptied, so nothing carries over from the
  // previous configuration.
  app_config::apply_app_state(json({{"maintenance_mode", "TRUE"}}));
  EXPECT_EQ(app_config::app_state(),
            json({{"blocked", false}, {"current", "1.0.0"}, {"reason", ""}, {"required", ""}}));
}

TEST(CloudSession, UserIdsTagsAndTwoFactorViews) {
  EXPECT_EQ(session::user_id_of(json({{"id", 7}})), 7u);
  // Only a non-negative whole JSON number is an id. Text, negative numbers, fractions, an absent
  // member and a null document all give none.
  for (const json& bad : {json({{"id", "7"}}), json({{"id", -1}}), json({{"id", 1.5}}), json::object(), json()}) {
    EXPECT_FALSE(session::user_id_of(bad)) << bad.dump();
  }
  EXPECT_EQ(session::compute_sig(7, "tok").size(), 64u);
  // The id is part of what is signed: the same token under another user gives another signature.
  EXPECT_NE(session::compute_sig(7, "tok"), session::compute_sig(70, "tok"));
  // A missing recovery flag reads as false. On the last case, enabled must be a real boolean, so
  // the text "true" gives null, meaning no two-factor view.
  EXPECT_EQ(session::two_factor_view(json({{"enabled", true}, {"backup_left", 3}})),
            json({{"backup_left", 3}, {"recovery_required", false}}));
  EXPECT_EQ(session::two_factor_view(json({{"enabled", "true"}})), json());
  EXPECT_EQ(session::device_meta(),
            json({{"device_name", "Desktop"}, {"device_os", "linux"}, {"device_type", "desktop"}, {"device_uuid", ""}}));
}

TEST(CloudRegistrar, PausesGrowToAMinuteAndResetAfterALongConnection) {
  std::uint32_t n = 0;
  std::vector<long> pauses;
  // The counter n is carried by reference from call to call and doubles the pause: 5, 10, 20, 40,
  // and then 80, which is cut to 60.
  for (int i = 0; i < 7; ++i) pauses.push_back(std::chrono::duration_cast<std::chrono::seconds>(registrar::next_pause(1, n)).count());
  EXPECT_EQ(pauses, (std::vector<long>{5, 10, 20, 40, 60, 60, 60}));
  n = 0xffffffffu;  // far past any exponent: still capped, no overflow
  EXPECT_EQ(registrar::next_pause(0, n), std::chrono::seconds(60));
  // A first argument of 45 counts as a long connection. It gives the shortest pause and sets n
  // back to zero, even from its largest value.
  EXPECT_EQ(registrar::next_pause(45, n), std::chrono::seconds(5));
  EXPECT_EQ(n, 0u);
}

TEST(CloudCommands, ThePassThroughTakesOnlyThePagesAreas) {
  using commands::api_request_refusal;
  // An accepted request gives nullopt rather than an empty reason. A query string is allowed, and
  // the path may go deeper than the area's own name.
  for (auto [method, path] : {std::pair{"GET", "/user/account"}, {"POST", "/auth/password-reset"},
                              {"PUT", "/device/manager/device/5"}, {"DELETE", "/store/item/k"},
                              {"GET", "/store/item?environment=prod&page=2"}, {"PATCH", "/ticket/4"}}) {
    EXPECT_EQ(api_request_refusal(method, path), std::nullopt) << method << " " << path;
  }
  // Each refusal has its reason. TRACE is a well-formed method that is simply not offered, so it
  // differs from "GE T". Dot segments are refused in escaped and half-escaped form too, because
  // "/user/%2E./admin" names the same place as "/user/../admin". Line breaks and spaces would end
  // the path early in the request line, and "#" starts a fragment.
  for (auto [method, path, why] :
       {std::tuple{"GE T", "/user/account", "bad_method"}, {"", "/user", "bad_method"},
        {"TRACE", "/user/account", "method_not_allowed"}, {"GET", "user/account", "path_not_allowed"},
        {"GET", "/user/../admin", "path_not_allowed"}, {"GET", "/user/%2e%2e/admin", "path_not_allowed"},
        {"GET", "/user/%2E./admin", "path_not_allowed"}, {"GET", "//evil.example/api", "path_not_allowed"},
        {"GET", "/user//account", "path_not_allowed"}, {"GET", "/user/a\r\nX: y", "path_not_allowed"},
        {"GET", "/https://evil.example", "path_not_allowed"}, {"GET", "/admin/users", "path_not_allowed"},
        {"GET", "/user/a#frag", "path_not_allowed"}, {"GET", "/user/a b", "path_not_allowed"}}) {
    EXPECT_EQ(api_request_refusal(method, path), std::optional<std::string>(why)) << method << " " << path;
  }
}

TEST(CloudCommands, LoginAnswersAndErrorCodes) {
  using commands::adopt_login_payload;
  using commands::auth_error_code;
  ::talvenor::testing::TempHome home;
  // Declared after home, so the state is destroyed while the temporary home still exists. The
  // accepted login below writes its session file there.
  State cloud;
  // Not a login: wrong status, token in the wrong place, empty token, no user.
  EXPECT_FALSE(adopt_login_payload(401, json({{"data", {{"token", {{"access_token", "t"}}}, {"user", {{"id", 1}}}}}})));
  EXPECT_FALSE(adopt_login_payload(200, json({{"data", {{"access_token", "t"}, {"user", {{"id", 1}}}}}})));
  EXPECT_FALSE(adopt_login_payload(200, json({{"data", {{"token", {{"access_token", ""}}}, {"user", {{"id", 1}}}}}})));
  EXPECT_FALSE(adopt_login_payload(200, json({{"data", {{"token", {{"access_token", "t"}}}, {"user", nullptr}}}})));
  // None of the refused answers may leave a token behind, not even those that carried one.
  EXPECT_FALSE(session::token());
  // The token has to sit at data.token.access_token. The two-factor view is built from two places:
  // has_totp on the user and the separate recovery member.
  auto user = adopt_login_payload(
      200, json({{"data", {{"token", {{"access_token", "t"}}}, {"user", {{"id", 9}, {"has_totp", true}}},
                           {"recovery", {{"required", true}, {"backup_left", 3}}}}}}));
  ASSERT_TRUE(user);
  EXPECT_EQ(session::token(), "t");
  EXPECT_EQ(session::two_factor(), json({{"backup_left", 3}, {"recovery_required", true}}));
  EXPECT_TRUE(std::filesystem::exists(home.config_dir() / "session.json"));

  // The rate-limit code passes even with an empty list of known codes. Any other message passes
  // only if it is listed; otherwise, or when there is no message, the caller's fallback is
  // returned.
  EXPECT_EQ(auth_error_code(json({{"message", "too_many_requests"}}), {}, "x"), "too_many_requests");
  EXPECT_EQ(auth_error_code(json({{"message", "invalid_credentials"}}), {"invalid_credentials"}, "login_failed"),
            "invalid_credentials");
  EXPECT_EQ(auth_error_code(json({{"message", "invalid_credentials"}}), {}, "invalid_totp_code"), "invalid_totp_code");
  EXPECT_EQ(auth_error_code(json(), {"a"}, "login_failed"), "login_failed");
}

TEST(CloudTickets, TimesInBothForms) {
  // The form with a space and no zone is read as UTC+3, so 03:04:05 is 00:04:05Z. The form with a
  // "T" must name its zone, which is why the same time without one is among the refused texts
  // below.
  EXPECT_EQ(ticket::parse_ts("2026-01-02 03:04:05"), ticket::parse_ts("2026-01-02T00:04:05Z"));
  EXPECT_EQ(ticket::parse_ts("2026-01-02T03:04:05Z"), 1767323045000);
  // 05:04:05 at +02:00 is 03:04:05Z, the time of the line above, and the fraction .25 adds 250
  // milliseconds.
  EXPECT_EQ(ticket::parse_ts("2026-01-02T05:04:05.25+02:00"), 1767323045250);
  for (const char* bad : {"", "word", "2026-01-02", "2026-01-02T03:04:05", "2026-13-02T03:04:05Z"}) {
    EXPECT_FALSE(ticket::parse_ts(bad)) << bad;
  }
}

TEST(CloudTickets, MergeKeepsOneOfEachIdNewestFirstAndStable) {
  // Id 1 is in both lists, and the synced copy is kept. Sorting uses last_message_at or else
  // created_at: id 1 has 5 January, ids 2 and 4 tie on 3 January and keep their order, and id 3
  // has no time and goes last.
  const json account = json::array({{{"id", 1}, {"created_at", "2026-01-01T00:00:00Z"}, {"from", "account"}},
                                    {{"id", 2}, {"created_at", "2026-01-03T00:00:00Z"}},
                                    {{"id", 3}},
                                    {{"id", 4}, {"last_message_at", "2026-01-03T00:00:00Z"}}});
  const json synced = json::array({{{"id", 1}, {"last_message_at", "2026-01-05T00:00:00Z"}, {"from", "device"}}});
  const json merged = ticket::merge_lists(account, synced);
  std::vector<int> ids;
  for (const json& i : merged) ids.push_back(i["id"].get<int>());
  EXPECT_EQ(ids, (std::vector<int>{1, 2, 4, 3}));
  EXPECT_EQ(merged[0]["from"], "device");
}

TEST(CloudTickets, RecordsReadWholeOrNotAtAll) {
  const std::vector<ticket::TicketRecord> records{{5, "tok", "bug", 10, 20}, {6, std::nullopt, std::nullopt, 0, 30}};
  const std::string text = ticket::serialize_records(records);
  // The exact text is compared, so the order of the members is fixed, and absent optional values
  // are written as null rather than left out.
  EXPECT_EQ(text, R"([{"id":5,"token":"tok","categoryKey":"bug","createdAtMs":10,"lastSeenAtMs":20},)"
                  R"({"id":6,"token":null,"categoryKey":null,"createdAtMs":0,"lastSeenAtMs":30}])");
  EXPECT_EQ(ticket::parse_records(text), records);
  // Unknown members are ignored and missing ones take their defaults, but the id is required, as
  // the first refused text shows.
  EXPECT_EQ(ticket::parse_records(R"([{"id":1,"x":2}])"), (std::vector<ticket::TicketRecord>{{1, {}, {}, 0, 0}}));
  // One wrong entry makes the whole text unreadable; it is not skipped. An outer value that is not
  // an array is refused as well.
  for (const char* bad : {R"([{"token":"t"}])", R"([{"id":-1}])", R"([{"id":1,"token":5}])", "{}", "[1]"}) {
    EXPECT_FALSE(ticket::parse_records(bad)) << bad;
  }
}

TEST(CloudTickets, RedactionMasksSecretsAndKeepsVersions) {
  struct Case {
    const char* in;
    const char* out;
  };
  for (const Case& c : std::initializer_list<Case>{
           {"login Token=abc&x=1", "login Token=[GIZLENDI]&x=1"},
           {"Authorization: bearer abc.def", "Authorization: [GIZLENDI]"},
           {"sent BEARER xyz123 ok", "sent Bearer [GIZLENDI] ok"},
           {"jwt eyJhbGciOiJIUzI1.eyJzdWIi.sig here", "jwt [GIZLENDI] here"},
           {"mail ada@example.test now", "mail [GIZLENDI] now"},
           {"peer 192.168.1.20 up", "peer [GIZLENDI] up"},
           {"version 1.2.3 and 1.2.3.4", "version 1.2.3 and [GIZLENDI]"},
           {R"(body {"token":"abc","name":"x"})", R"(body {"token":"[GIZLENDI]","name":"x"})"},
           {R"({"signaling_token": "s-1"})", R"({"signaling_token": "[GIZLENDI]"})"},
           {"X-Ticket-Token: 0af3", "X-Ticket-Token: [GIZLENDI]"},
           {"pairing 0123456789abcdef0123456789abcdef0123456789abcdef done", "pairing [GIZLENDI] done"},
           {"blob QUJDREVGR0hJSktMTU5PUFFSU1RVVldYWVo0MTIzNDU2Nzg5MDEy==", "blob [GIZLENDI]"},
           {"device 3f2a1c9e-1b2c-4d5e-8f90-a1b2c3d4e5f6 ok", "device 3f2a1c9e-1b2c-4d5e-8f90-a1b2c3d4e5f6 ok"},
       }) {
    EXPECT_EQ(ticket::redact(c.in), c.out) << c.in;
  }
}

TEST(CloudTickets, TailsStartAtACharacterAndDiagnosticsHaveTheirSections) {
  ::talvenor::testing::TempHome home;
  // Three continuation bytes at the front have lost their lead byte and are dropped. The stray
  // 0xFF at the end is not cut but becomes U+FFFD, written EF BF BD in UTF-8.
  EXPECT_EQ(ticket::trim_to_utf8_start("\x9f\x98\x80ok\xff"), "ok\xEF\xBF\xBD");
  std::filesystem::create_directories(home.config_dir());
  EXPECT_EQ(ticket::diag_dump(), "");
  // The tail's first byte is the second byte of a character: it starts after it.
  {
    // The file has 3 + 65523 + 12 = 65538 bytes, so a tail of 65536 starts at offset 2, on the
    // 0xA9 of the two-byte character. Changing any of these texts means adjusting the filler.
    std::ofstream(home.config_dir() / "talvenor_encoder.log", std::ios::binary)
        << "x\xc3\xa9" << std::string(65523, '.') << "\nmail a@b.io";
  }
  const std::string dump = ticket::diag_dump();
  EXPECT_TRUE(dump.starts_with("===== talvenor_encoder.log (kuyruk) =====\n...")) << dump.substr(0, 60);
  // The tail is redacted as well, and a line break is added although the file ends without one.
  EXPECT_TRUE(dump.ends_with("mail [GIZLENDI]\n"));
  // A log that does not exist gets no section, not even an empty heading.
  EXPECT_EQ(dump.find("talvenor.log (kuyruk)"), std::string::npos);
}

}  // namespace
}  // namespace talvenor::cloud
