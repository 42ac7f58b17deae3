// The real program under Xvfb and openbox, driven through WebKitWebDriver:
// its one main window and that window's size limits, a talvenor:// link from
// a second launch reaching the first copy's page, and a screenshot kept for
// a person to look at.
#include "process.h"
#include "standin.h"
#include "support/display.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <thread>

#ifndef TALVENOR_PROGRAM
#error "TALVENOR_PROGRAM must name the program under test"
#endif

namespace talvenor {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

int free_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t n = sizeof a;
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n);
  ::close(fd);
  return ntohs(a.sin_port);
}

// One request to the driver on 127.0.0.1; the body of its answer as JSON.
std::optional<json> http(int port, const std::string& method, const std::string& path,
                         const std::optional<json>& body = std::nullopt) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  timeval limit{60, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return std::nullopt;
  }
  const std::string payload = body ? body->dump() : "";
  std::string request = method + " " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n";
  if (body) request += "Content-Type: application/json\r\nContent-Length: " + std::to_string(payload.size()) + "\r\n";
  request += "\r\n" + payload;
  for (std::size_t sent = 0; sent < request.size();) {
    const ssize_t n = ::send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) break;
    sent += static_cast<std::size_t>(n);
  }
  std::string answer;
  char buffer[65536];
  for (ssize_t n; (n = ::recv(fd, buffer, sizeof buffer, 0)) > 0;) answer.append(buffer, static_cast<std::size_t>(n));
  ::close(fd);
  const auto start = answer.find("\r\n\r\n");
  if (start == std::string::npos) return std::nullopt;
  std::string text = answer.substr(start + 4);
  // Chunked answers: join the chunks.
  if (answer.substr(0, start).find("chunked") != std::string::npos) {
    std::string joined;
    for (std::size_t at = 0;;) {
      const auto eol = text.find("\r\n", at);
      if (eol == std::string::npos) break;
      const std::size_t size = std::stoul(text.substr(at, eol - at), nullptr, 16);
      if (size == 0) break;
      joined += text.substr(eol + 2, size);
      at = eol + 2 + size + 2;
    }
    text = joined;
  }
  return json::parse(text, nullptr, false);
}

class WebDriverTest : public ::testing::Test {
 protected:
  void SetUp() override {
    webview::test::display(true);
    port = free_port();
    auto env = test::app_env(home.path());
    for (const auto& [k, v] : extra_env) env[k] = v;
    driver.emplace("/usr/bin/WebKitWebDriver", std::vector<std::string>{"--port=" + std::to_string(port)}, env);
    const auto until = std::chrono::steady_clock::now() + 20s;
    while (!http(port, "GET", "/status")) {
      ASSERT_LT(std::chrono::steady_clock::now(), until) << "the driver never answered";
      std::this_thread::sleep_for(50ms);
    }
    json caps = {{"capabilities",
                  {{"alwaysMatch",
                    {{"webkitgtk:browserOptions", {{"binary", TALVENOR_PROGRAM}, {"args", {"--automation"}}}}}}}}};
    auto made = http(port, "POST", "/session", caps);
    ASSERT_TRUE(made);
    ASSERT_TRUE(made->contains("value") && (*made)["value"].contains("sessionId")) << made->dump();
    session = "/session/" + (*made)["value"]["sessionId"].get<std::string>();
  }

  void TearDown() override {
    if (!session.empty()) http(port, "DELETE", session);
    if (driver) {
      driver->signal(SIGTERM);
      driver->wait(10s);
    }
  }

  json value(const std::string& method, const std::string& path, const std::optional<json>& body = std::nullopt) {
    auto r = http(port, method, session + path, body);
    EXPECT_TRUE(r && r->contains("value")) << path;
    return r && r->contains("value") ? (*r)["value"] : json();
  }
  json script(const std::string& source) {
    return value("POST", "/execute/sync", json{{"script", source}, {"args", json::array()}});
  }
  // Evaluates `source` until it is true or the deadline passes.
  bool script_until(const std::string& source, std::chrono::seconds deadline = 15s) {
    const auto until = std::chrono::steady_clock::now() + deadline;
    while (std::chrono::steady_clock::now() < until) {
      if (script(source) == json(true)) return true;
      std::this_thread::sleep_for(100ms);
    }
    return false;
  }

  test::TempDir home;
  // Set by a derived fixture before SetUp: reaches the program through the driver.
  std::map<std::string, std::string> extra_env;
  int port = 0;
  std::optional<test::Child> driver;
  std::string session;
};

TEST_F(WebDriverTest, OneMainWindowOfItsSizeAndDeepLinksFromASecondLaunch) {
  // Exactly one window, the main page of the app's own scheme.
  EXPECT_EQ(value("GET", "/window/handles").size(), 1u);
  ASSERT_TRUE(script_until("return document.readyState === 'complete' && !!window.__TALVENOR__"));
  EXPECT_EQ(script("return location.href"), "talvenor-app://localhost/index.html");
  EXPECT_TRUE(script_until("return innerWidth === 1075 && innerHeight === 650"))
      << script("return [innerWidth, innerHeight]").dump();

  // It keeps its minimum when asked to shrink.
  value("POST", "/window/rect", json{{"width", 300}, {"height", 200}});
  EXPECT_TRUE(script_until("return innerWidth === 800 && innerHeight === 450"))
      << script("return [innerWidth, innerHeight]").dump();
  value("POST", "/window/rect", json{{"width", 1075}, {"height", 650}});
  ASSERT_TRUE(script_until("return innerWidth >= 1000"));

  // A second launch with a link hands it to this copy's page and ends.
  ASSERT_TRUE(script_until(
      "if (!window.__links) { window.__links = []; window.__listening = false;"
      "  window.__TALVENOR__.event.listen('deep-link://new-url', e => window.__links.push(...e.payload))"
      "    .then(() => window.__listening = true); }"
      "return window.__listening"));
  auto second = test::run_process(TALVENOR_PROGRAM, {"talvenor://device/abc-123"}, test::app_env(home.path()), 20s);
  EXPECT_EQ(second.exit_code, 0) << second.err;
  EXPECT_TRUE(script_until("return window.__links.includes('talvenor://device/abc-123')"))
      << script("return window.__links").dump();

  // A picture of the main window for a person to look at.
  const auto png = value("GET", "/screenshot");
  ASSERT_TRUE(png.is_string());
  std::filesystem::create_directories(TALVENOR_WEBDRIVER_ARTIFACT_DIR);
  const std::string base64 = png.get<std::string>();
  std::string bytes;
  int bits = 0, acc = 0;
  for (char c : base64) {
    const char* table = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    const char* at = std::strchr(table, c);
    if (!at || c == '\0') continue;
    acc = (acc << 6) | static_cast<int>(at - table);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      bytes.push_back(static_cast<char>((acc >> bits) & 0xff));
    }
  }
  ASSERT_GT(bytes.size(), 1000u);
  EXPECT_EQ(bytes.substr(1, 3), "PNG");
  std::ofstream(std::string(TALVENOR_WEBDRIVER_ARTIFACT_DIR) + "/main-window.png", std::ios::binary) << bytes;
}

// The file-manager settings as the settings page reads, saves and resets
// them: saved entries come back in their client form, and a reset keeps the
// allowed folders.
TEST_F(WebDriverTest, FileManagerSettingsFromThePage) {
  ASSERT_TRUE(script_until("return document.readyState === 'complete' && !!window.__TALVENOR__"));
  const std::string call =
      "const [cmd, args] = [arguments[0], arguments[1]]; window.__out = undefined;"
      "window.__TALVENOR__.core.invoke(cmd, args).then(v => window.__out = {ok: v}, e => window.__out = {err: e});"
      "return true";
  auto invoke = [&](const std::string& cmd, const json& args) {
    value("POST", "/execute/sync", json{{"script", call}, {"args", json::array({cmd, args})}});
    EXPECT_TRUE(script_until("return window.__out !== undefined", 30s)) << cmd;
    return script("return window.__out");
  };
  json config = invoke("fm_config_get", json::object())["ok"];
  ASSERT_TRUE(config.is_object()) << config.dump();
  EXPECT_EQ(config["deleteMode"], "trash");
  config["roots"] = json::array({"\\\\?\\C:\\data", "/srv/share"});
  config["deleteMode"] = "permanent";
  config["denylist"] = json::array({"/tmp/blocked"});
  EXPECT_EQ(invoke("fm_config_set", {{"config", config}}), json({{"ok", nullptr}}));
  json saved = invoke("fm_config_get", json::object())["ok"];
  EXPECT_EQ(saved["roots"], json::array({"C:\\data", "/srv/share"}));
  EXPECT_EQ(saved["deleteMode"], "permanent");
  EXPECT_EQ(invoke("fm_config_reset", json::object()), json({{"ok", nullptr}}));
  json reset = invoke("fm_config_get", json::object())["ok"];
  EXPECT_EQ(reset["roots"], saved["roots"]);
  EXPECT_EQ(reset["deleteMode"], "trash");
  EXPECT_NE(reset["denylist"], json::array({"/tmp/blocked"}));
}

// The main page signs in through the commands against the cloud stand-in:
// the two-factor step with a backup code, the session stored and announced,
// the device registered for the account; signing out goes back to a guest.
class CloudPageTest : public WebDriverTest {
 protected:
  CloudPageTest() {
    extra_env["SSL_CERT_FILE"] = cloud.ca().string();
    extra_env["TALVENOR_API_BASE"] = cloud.base();
  }
  cloud::testing::StandIn cloud;
};

TEST_F(CloudPageTest, SignInWithASecondFactorAndOut) {
  ASSERT_TRUE(script_until("return document.readyState === 'complete' && !!window.__TALVENOR__"));
  ASSERT_TRUE(cloud.wait_requests("/device/guest", 1, 40s));
  cloud.add_user("fay@example.test", "pw", true);
  ASSERT_TRUE(script_until(
      "if (!window.__changes) { window.__changes = []; window.__ready = false;"
      "  window.__TALVENOR__.event.listen('session:changed', e => window.__changes.push(e.payload.reason))"
      "    .then(() => window.__ready = true); }"
      "return window.__ready"));
  const std::string call =
      "const [cmd, args] = [arguments[0], arguments[1]]; window.__out = undefined;"
      "window.__TALVENOR__.core.invoke(cmd, args).then(v => window.__out = {ok: v}, e => window.__out = {err: e});"
      "return true";
  auto invoke = [&](const std::string& cmd, const json& args) {
    value("POST", "/execute/sync", json{{"script", call}, {"args", json::array({cmd, args})}});
    EXPECT_TRUE(script_until("return window.__out !== undefined", 30s)) << cmd;
    return script("return window.__out");
  };

  EXPECT_EQ(invoke("auth_login", {{"email", "fay@example.test"}, {"password", "wrong"}}),
            json({{"err", "invalid_credentials"}}));
  const json first = invoke("auth_login", {{"email", "fay@example.test"}, {"password", "pw"}});
  ASSERT_EQ(first["ok"]["totp_required"], true) << first.dump();
  const std::string temp = first["ok"]["temp_token"].get<std::string>();
  EXPECT_EQ(invoke("auth_totp", {{"tempToken", temp}, {"code", "000000"}, {"backup", false}}),
            json({{"err", "invalid_totp_code"}}));
  const json signed_in = invoke("auth_totp", {{"tempToken", temp}, {"code", "12345678"}, {"backup", true}});
  ASSERT_EQ(signed_in["ok"]["user"]["email"], "fay@example.test") << signed_in.dump();
  EXPECT_FALSE(signed_in.dump().find("access_token") != std::string::npos);  // the token stays native
  EXPECT_TRUE(script_until("return window.__changes.includes('login')"));
  EXPECT_TRUE(std::filesystem::exists(home.path() / ".talvenor" / "session.json"));
  ASSERT_TRUE(cloud.wait_requests("/device/registration", 1, 30s));
  EXPECT_TRUE(cloud.requests_to("/auth/two-factor").back()["body"].contains("backup_code"));
  EXPECT_EQ(invoke("auth_refresh_profile", json::object())["ok"]["email"], "fay@example.test");

  EXPECT_EQ(invoke("auth_logout", json::object()), json({{"ok", nullptr}}));
  EXPECT_TRUE(script_until("return window.__changes.includes('logout')"));
  EXPECT_FALSE(std::filesystem::exists(home.path() / ".talvenor" / "session.json"));
  EXPECT_TRUE(cloud.wait_requests("/device/guest", 2, 30s));
  EXPECT_EQ(invoke("auth_refresh_profile", json::object()), json({{"err", "profile_failed"}}));
}

}  // namespace
}  // namespace talvenor
