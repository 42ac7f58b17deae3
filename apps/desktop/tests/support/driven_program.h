// What the tests that run the real program under WebKitWebDriver, signed in
// on the cloud stand-in, share: the signed-in home, the device's id once it
// is online, the page's scripts and commands, and a signed module catalog.
// Needs the cloud tests' folder on the include path (standin.h).
#pragma once

#include "cloud/session.h"
#include "modules/catalog.h"
#include "standin.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <sodium.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>

namespace talvenor::test {

// The page screenshots WebDriver hands back are base64 text.
inline std::string base64_decode(const std::string& base64) {
  std::string bytes;
  int bits = 0, acc = 0;
  const char* table = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  for (char c : base64) {
    const char* at = c ? std::strchr(table, c) : nullptr;
    if (!at) continue;
    acc = (acc << 6) | static_cast<int>(at - table);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      bytes.push_back(static_cast<char>((acc >> bits) & 0xff));
    }
  }
  return bytes;
}

// `config` becomes the ~/.talvenor of device `uuid` named `name`, signed in
// to a new account `email`.
inline void write_signed_in_home(cloud::testing::StandIn& cloud, const std::filesystem::path& config,
                                 const std::string& email, const std::string& uuid, const std::string& name) {
  using nlohmann::json;
  std::filesystem::create_directories(config);
  std::ofstream(config / "device.json") << json({{"deviceId", uuid}, {"deviceName", name}}).dump(2);
  const auto id = cloud.add_user(email, "pw");
  const std::string token = cloud.token_of(email, "pw");
  std::ofstream(config / "session.json")
      << json({{"sig", cloud::session::compute_sig(id, token)}, {"token", token}, {"user", {{"id", id}}}}).dump();
  std::filesystem::permissions(config / "session.json",
                               std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
}

// The id the stand-in gave the device with `uuid`, once it is online.
inline std::optional<std::string> online_id(cloud::testing::StandIn& cloud, const std::string& uuid) {
  std::optional<std::string> id;
  for (const auto& d : cloud.call("POST", "/__control/state").second.value("devices", nlohmann::json::array())) {
    if (d.value("device_uuid", "") == uuid && d.contains("talvenor_id")) id = d["talvenor_id"].get<std::string>();
  }
  if (!id) return std::nullopt;
  for (const auto& d : cloud.call("POST", "/__control/signaling/state").second.value("online", nlohmann::json::array())) {
    if (d["deviceId"] == *id) return id;
  }
  return std::nullopt;
}

// One driver session with the program in it: `send` carries a request to
// the driver, wherever it listens. The owner ends the session with `close`
// while whatever `send` uses still stands.
class PageDriver {
 public:
  using json = nlohmann::json;
  static constexpr const char* kDriverElement = "element-6066-11e4-a52e-4f735466cecf";
  using Send = std::function<std::optional<json>(const std::string& method, const std::string& path,
                                                 const std::optional<json>& body)>;

  explicit PageDriver(Send send) : send_(std::move(send)) {}
  PageDriver(const PageDriver&) = delete;
  PageDriver& operator=(const PageDriver&) = delete;

  // Starts `program --automation` in a new session; throws without one.
  void open(const std::string& program) {
    json caps = {{"capabilities",
                  {{"alwaysMatch", {{"webkitgtk:browserOptions", {{"binary", program}, {"args", {"--automation"}}}}}}}}};
    auto made = send_("POST", "/session", caps);
    if (!made || !made->contains("value") || !(*made)["value"].contains("sessionId")) {
      throw std::runtime_error("no driver session: " + (made ? made->dump() : std::string("no answer")));
    }
    session_ = "/session/" + (*made)["value"]["sessionId"].get<std::string>();
  }
  void close() {
    if (!session_.empty()) send_("DELETE", session_, std::nullopt);
    session_.clear();
  }

  // A request of this session: `path` is below the session's own.
  std::optional<json> session_request(const std::string& method, const std::string& path,
                                      const std::optional<json>& body = std::nullopt) {
    return send_(method, session_ + path, body);
  }
  json script(const std::string& source, const json& args = json::array()) {
    auto r = send_("POST", session_ + "/execute/sync", json{{"script", source}, {"args", args}});
    return r && r->contains("value") ? (*r)["value"] : json();
  }
  // Starts a command; its outcome ({ok} or {err}) is read with `outcome`.
  int start(const std::string& command, const json& args) {
    const int n = ++calls_;
    script("window.__calls = window.__calls || {}; const [n, cmd, args] = arguments;"
           "window.__TALVENOR__.core.invoke(cmd, args)"
           ".then(v => window.__calls[n] = {ok: v === undefined ? null : v}, e => window.__calls[n] = {err: e}); return 1",
           json::array({n, command, args}));
    return n;
  }
  std::optional<json> outcome(int n, std::chrono::seconds limit = std::chrono::seconds(60)) {
    const auto until = std::chrono::steady_clock::now() + limit;
    for (;;) {
      json v = script("return (window.__calls || {})[arguments[0]] || null", json::array({n}));
      // The driver's own error ({error, message}) is an object too, and no outcome.
      if (v.is_object() && (v.contains("ok") || v.contains("err"))) return v;
      if (std::chrono::steady_clock::now() > until) return std::nullopt;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  }
  std::optional<json> call(const std::string& command, const json& args = json::object(),
                           std::chrono::seconds limit = std::chrono::seconds(60)) {
    return outcome(start(command, args), limit);
  }
  // Page events named in `names` are gathered from now on, read with `events`.
  void gather(const std::vector<std::string>& names) {
    script("window.__events = window.__events || {};"
           "for (const name of arguments[0]) window.__TALVENOR__.event.listen(name, e =>"
           "  (window.__events[name] = window.__events[name] || []).push(e.payload)); return 1",
           json::array({names}));
  }
  // A driver error (an object, while the page is busy) is no event: the
  // caller asks again until its own deadline, and the error is printed.
  json events(const std::string& name) {
    json v = script("return (window.__events || {})[arguments[0]] || []", json::array({name}));
    if (v.is_array()) return v;
    std::fprintf(stderr, "events(%s): the driver answered %s\n", name.c_str(), v.dump().c_str());
    return json::array();
  }

  // The steps a person takes on the page, through the driver.
  json value(const std::string& method, const std::string& path, const std::optional<json>& body = std::nullopt) {
    auto r = session_request(method, path, body);
    return r && r->contains("value") ? (*r)["value"] : json();
  }
  bool until(const std::string& source, std::chrono::seconds deadline = std::chrono::seconds(30), const json& args = json::array()) {
    const auto end = std::chrono::steady_clock::now() + deadline;
    while (std::chrono::steady_clock::now() < end) {
      if (script(source, args) == json(true)) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return false;
  }
  std::string element(const std::string& css) {
    const json e = value("POST", "/element", json{{"using", "css selector"}, {"value", css}});
    return e.is_object() && e.contains(kDriverElement) ? e[kDriverElement].get<std::string>() : std::string();
  }
  std::string text_of(const std::string& css) {
    const json t = script("const el = document.querySelector(arguments[0]); return el ? el.textContent.trim() : null",
                          json::array({css}));
    return t.is_string() ? t.get<std::string>() : std::string();
  }
  // Clicks once the element stands still (a section fades in, a dialog
  // scales in); where the driver cannot aim inside the scrolling content
  // under Xvfb, the element takes the click from the page, as its own.
  void click(const std::string& css) {
    // An option is drawn by its list: the list is what must stand still.
    ASSERT_TRUE(until("const at = document.querySelector(arguments[0]); const el = at && (at.closest('select') || at);"
                      " return !!el && !el.disabled && el.getClientRects().length > 0 && document.getAnimations()"
                      ".every(a => !(a.effect && a.effect.target && a.effect.target.contains(el)))",
                      std::chrono::seconds(30), json::array({css})))
        << css;
    const std::string id = element(css);
    ASSERT_FALSE(id.empty()) << css;
    const json clicked = value("POST", "/element/" + id + "/click", json::object());
    if (clicked.is_null()) return;
    const std::string error = clicked.value("error", "");
    ASSERT_TRUE(error == "element not interactable" || error == "element click intercepted") << css << clicked.dump();
    // An option is chosen on its list, as a person picking it does.
    script("const el = document.querySelector(arguments[0]);"
           "if (el.tagName === 'OPTION') { el.selected = true; el.parentElement.dispatchEvent(new Event('change', {bubbles: true})); }"
           "else el.click(); return 1", json::array({css}));
  }
  // Types into the field as keys, after emptying it. Where the driver calls
  // a field inside the scrolling content "not focusable" under Xvfb, the
  // field takes the focus from the page and the same keys go to it.
  void type(const std::string& css, const std::string& text) {
    ASSERT_TRUE(until("const el = document.querySelector(arguments[0]); return !!el && el.getClientRects().length > 0 &&"
                      " document.getAnimations().every(a => !(a.effect && a.effect.target && a.effect.target.contains(el)))",
                      std::chrono::seconds(30), json::array({css})))
        << css;
    const std::string id = element(css);
    ASSERT_FALSE(id.empty()) << css;
    value("POST", "/element/" + id + "/clear", json::object());
    const json typed = value("POST", "/element/" + id + "/value", json{{"text", text}});
    if (typed.is_null()) return;
    ASSERT_EQ(typed.value("error", ""), "element not interactable") << css << " " << typed.dump();
    script("const el = document.querySelector(arguments[0]); el.focus(); el.select && el.select(); return 1",
           json::array({css}));
    json keys = json::array({{{"type", "keyDown"}, {"value", "\uE003"}}, {{"type", "keyUp"}, {"value", "\uE003"}}});
    for (char c : text) {
      keys.push_back({{"type", "keyDown"}, {"value", std::string(1, c)}});
      keys.push_back({{"type", "keyUp"}, {"value", std::string(1, c)}});
    }
    value("POST", "/actions", json{{"actions", json::array({{{"type", "key"}, {"id", "keyboard"}, {"actions", keys}}})}});
    ASSERT_TRUE(until("return document.querySelector(arguments[0]).value === arguments[1]", std::chrono::seconds(10), json::array({css, text})))
        << css << ": " << script("return document.querySelector(arguments[0]).value", json::array({css})).dump();
  }

 private:
  Send send_;
  std::string session_;
  int calls_ = 0;
};

// A module catalog signed with the test's own key.
struct CatalogSigner {
  CatalogSigner() {
    if (sodium_init() < 0) throw std::runtime_error("libsodium");
    crypto_sign_keypair(pk, sk);
  }
  nlohmann::json item(const std::string& key, const nlohmann::json& extra = nlohmann::json::object()) const {
    nlohmann::json it = {{"key", key}, {"version", 4}, {"payload", "pkg-" + key}, {"name", "Name " + key},
                         {"summary", "Summary " + key}, {"requires_install", true}};
    for (const auto& [k, v] : extra.items()) it[k] = v;
    const auto message = modules::catalog::signed_message(key, 4, it["payload"].get<std::string>());
    unsigned char sig[crypto_sign_BYTES];
    crypto_sign_detached(sig, nullptr, reinterpret_cast<const unsigned char*>(message.data()), message.size(), sk);
    char b64[sodium_base64_ENCODED_LEN(crypto_sign_BYTES, sodium_base64_VARIANT_ORIGINAL)];
    sodium_bin2base64(b64, sizeof b64, sig, sizeof sig, sodium_base64_VARIANT_ORIGINAL);
    it["signature"] = b64;
    return it;
  }
  std::string hex() const {
    char out[crypto_sign_PUBLICKEYBYTES * 2 + 1];
    sodium_bin2hex(out, sizeof out, pk, sizeof pk);
    return out;
  }
  unsigned char pk[crypto_sign_PUBLICKEYBYTES];
  unsigned char sk[crypto_sign_SECRETKEYBYTES];
};

}  // namespace talvenor::test
