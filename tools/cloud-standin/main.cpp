// The cloud service's stand-in for tests: an HTTPS server (on 127.0.0.1
// unless --address says otherwise) that
// answers the API the desktop program calls, keeps accounts, devices and
// tickets in memory, and lets a test script answers (a status, a body, an
// HTML page, a stall) through /__control/ or a JSON script file. It makes a
// test CA and its own certificate at start and writes the CA to --ca-out.
//
//   cloud-standin --ca-out ca.pem [--port N] [--port-file F] [--script answers.json]
//                 [--address A --name H]
//
// It prints "listening on A:PORT" (and writes PORT to F) once it accepts
// connections. With --name its certificate also holds the name H (and the
// address A), and the URLs it hands out name H instead of localhost.
#include "pairing.h"
#include "signaling.h"
#include "store.h"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <nlohmann/json.hpp>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509v3.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <map>
#include <mutex>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using json = nlohmann::json;

namespace {

// ---- certificates ------------------------------------------------------------

struct Pki {
  // The CA's private key is not kept here: make_pki frees it after signing, so nothing more can be
  // issued under this CA during the run.
  std::string ca_pem;
  std::string cert_pem;
  std::string key_pem;
};

std::string pem_of(X509* cert) {
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(bio, cert);
  char* data = nullptr;
  long n = BIO_get_mem_data(bio, &data);
  // BIO_get_mem_data hands out a pointer into the BIO's own buffer, so the text is copied before
  // BIO_free releases it.
  std::string out(data, static_cast<std::size_t>(n));
  BIO_free(bio);
  return out;
}

std::string pem_of(EVP_PKEY* key) {
  BIO* bio = BIO_new(BIO_s_mem());
  // The null cipher writes the key unencrypted, so main can load it into the TLS context without a
  // password callback.
  PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr);
  char* data = nullptr;
  long n = BIO_get_mem_data(bio, &data);
  std::string out(data, static_cast<std::size_t>(n));
  BIO_free(bio);
  return out;
}

// Adds one extension, with its value given in OpenSSL's configuration syntax, such as
// "critical,CA:TRUE". For a self-signed certificate issuer and cert are the same object.
void add_ext(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  X509_add_ext(cert, ext, -1);
  // X509_add_ext stores its own copy, so this one still has to be freed here.
  X509_EXTENSION_free(ext);
}

// Builds and signs one certificate, which the caller must free. Without an issuer the certificate
// is self-signed with its own key; names is used for the non-CA kind alone.
X509* make_cert(EVP_PKEY* key, const char* cn, X509* issuer, EVP_PKEY* issuer_key, bool ca, long serial,
                const std::string& names = "DNS:localhost,IP:127.0.0.1") {
  X509* cert = X509_new();
  // The version field counts from zero, so 2 means X.509 v3, the version that allows extensions.
  X509_set_version(cert, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert), serial);
  // Starting an hour in the past lets a client whose clock runs slightly behind accept the
  // certificate; it then holds for seven days from now.
  X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert), 7L * 24 * 3600);
  X509_set_pubkey(cert, key);
  X509_NAME* name = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn), -1, -1, 0);
  // The subject must be filled in before this line, since a self-signed certificate copies its own
  // subject as issuer. For the leaf, the issuer name must equal the CA's subject or the chain
  // can't be built.
  X509_set_issuer_name(cert, issuer ? X509_get_subject_name(issuer) : name);
  X509* signer = issuer ? issuer : cert;
  if (ca) {
    add_ext(cert, signer, NID_basic_constraints, "critical,CA:TRUE");
    add_ext(cert, signer, NID_key_usage, "critical,keyCertSign,cRLSign");
  } else {
    add_ext(cert, signer, NID_basic_constraints, "critical,CA:FALSE");
    // TLS clients compare the host they dialled with these alternative names, so each name or
    // address a test connects to has to be listed here.
    add_ext(cert, signer, NID_subject_alt_name, names.c_str());
    add_ext(cert, signer, NID_ext_key_usage, "serverAuth");
  }
  // Signing comes last because the signature covers all fields and extensions; a change after it
  // would make the signature invalid.
  X509_sign(cert, issuer_key ? issuer_key : key, EVP_sha256());
  return cert;
}

// Makes a fresh CA and a server certificate signed by it. The two carry different serials, 1 and
// 2, because serials must be unique within one issuer.
Pki make_pki(const std::string& address, const std::string& name) {
  EVP_PKEY* ca_key = EVP_EC_gen("P-256");
  EVP_PKEY* key = EVP_EC_gen("P-256");
  X509* ca = make_cert(ca_key, "Talvenor test CA", nullptr, nullptr, true, 1);
  std::string names = "DNS:localhost,IP:127.0.0.1";
  if (name != "localhost") names += ",DNS:" + name;
  if (address != "127.0.0.1") names += ",IP:" + address;
  X509* leaf = make_cert(key, name.c_str(), ca, ca_key, false, 2, names);
  Pki pki{pem_of(ca), pem_of(leaf), pem_of(key)};
  // The PEM texts are copies by now, so the certificates and both keys can go.
  X509_free(leaf);
  X509_free(ca);
  EVP_PKEY_free(key);
  EVP_PKEY_free(ca_key);
  return pki;
}

// Gives two digits for each byte, so random_hex(16) is 32 characters long.
std::string random_hex(std::size_t bytes) {
  std::vector<unsigned char> b(bytes);
  RAND_bytes(b.data(), static_cast<int>(b.size()));
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (unsigned char c : b) {
    // The high half comes first: the byte 0xa7 becomes "a7".
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

// ---- state -----------------------------------------------------------------

struct Scripted {
  std::string method;  // empty: any
  std::string path;    // exact, or a prefix ending in "*"
  int times = 1;       // 0: forever
  int status = 200;
  // When both raw and body are set, take_script sends raw; with neither, the answer has an empty
  // body.
  std::optional<json> body;
  std::optional<std::string> raw;
  std::string content_type = "application/json";
  // The wait itself happens in serve, after the Cloud's lock is released.
  int stall_ms = 0;
  bool chunked = false;  // a body without Content-Length
  std::map<std::string, std::string> headers;
};

struct User {
  // This object is sent to clients as it stands, which is why the password lives outside it. The
  // totp flag is mirrored here as "has_totp"; login reads the field, not the mirror.
  json profile;
  std::string password;
  bool totp = false;
};

struct Ticket {
  std::uint64_t id = 0;
  // A ticket has either an owner or a token: one opened with a session gets the owner and an empty
  // token, one opened without gets a token and no owner. The access checks in route build on this.
  std::optional<std::uint64_t> owner;  // user id
  std::string token;                   // guest access token
  json item;
  // Kept apart from item so that ticket lists, which send item, don't carry whole conversations.
  json messages = json::array();
};

std::string now_text() {
  const auto t = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
  char buf[32];
  std::tm tm{};
  // gmtime_r fills a local struct instead of the static one gmtime shares between threads. The
  // result is UTC with whole seconds.
  gmtime_r(&t, &tm);
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

// Malformed input gives an empty string, the same result as empty input.
std::string unbase64(const std::string& text) {
  // Four characters decode to three bytes; the extra three leave room when the length is not a
  // multiple of four.
  std::string out(text.size() / 4 * 3 + 3, '\0');
  const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
  if (n < 0) return {};
  // For "QQ==" the decoder reports 3 bytes; the loop below drops one for each "=" and leaves the
  // single byte "A".
  out.resize(static_cast<std::size_t>(n));
  // The block decoder counts the padding as zero bytes.
  for (auto it = text.rbegin(); it != text.rend() && *it == '=' && !out.empty(); ++it) out.pop_back();
  return out;
}

// One mutex guards all the state. The public calls handle and signaling_device take it, and the
// private methods expect it to be held. It is not recursive, so a private method that called a
// public one would deadlock.
class Cloud {
 public:
  // The port must be the one really bound, since it goes into the URLs handed to clients; main
  // therefore binds the acceptor before it constructs the Cloud.
  Cloud(std::uint16_t port, const std::string& name) : origin_("https://" + name + ":" + std::to_string(port)) {
    // All values are strings, numbers and booleans included. The signaling URL leads back to this
    // same server, where serve passes WebSocket upgrades to the hub. Tests can overwrite entries
    // through /__control/config.
    config_ = {{"signaling_url", "wss://" + name + ":" + std::to_string(port) + "/signaling"},
               {"help_url", "https://localhost/help"},
               {"privacy_url", "https://localhost/privacy"},
               {"terms_url", "https://localhost/terms"},
               {"download_url", "https://localhost/download"},
               {"maintenance_mode", "false"},
               {"desktop_min_version", ""},
               {"screen_share_quality_min", "10"},
               {"screen_share_quality_max", "100"},
               {"screen_share_quality_default", "70"},
               {"screen_share_fps_min", "5"},
               {"screen_share_fps_max", "60"},
               {"screen_share_fps_default", "30"}};
    // Each category names the fields of its form; the program passes the
    // filled values on as "form_data" without reading them.
    const json subject{{"key", "subject"}, {"label", "Subject"}, {"type", "text"}, {"required", true}, {"max_length", 120}};
    const json message{{"key", "message"}, {"label", "Message"}, {"type", "textarea"}, {"required", true},
                       {"max_length", 5000}};
    const json area{{"key", "area"},
                    {"label", "Area"},
                    {"type", "select"},
                    {"required", false},
                    {"options", json::array({{{"value", "connect"}, {"label", "Connecting"}},
                                             {{"value", "account"}, {"label", "Account"}}})}};
    // In a nlohmann initializer list, a list becomes an object only if each element is a pair
    // starting with a string. subject, area and message are objects themselves, so "fields"
    // becomes an array of them.
    categories_ = json::array({{{"key", "bug"}, {"label", "Bug"}, {"wants_diag", true}, {"fields", {subject, message}}},
                               {{"key", "question"},
                                {"label", "Question"},
                                {"wants_diag", false},
                                {"fields", {subject, area, message}}}});
  }

  // Returned by value, so serve can stall and write it to the network without holding the Cloud's
  // lock.
  struct Answer {
    int status = 200;
    std::string body;
    std::string content_type = "application/json";
    int stall_ms = 0;
    bool chunked = false;
    std::map<std::string, std::string> headers;
    Answer() = default;
    Answer(int s, std::string b) : status(s), body(std::move(b)) {}
  };

  // The device a registration gave this signaling token to.
  std::optional<standin::signaling::DeviceInfo> signaling_device(const std::string& token) {
    // The hub gets here through the callback main gives it, not through handle, so the lock has to
    // be taken here too.
    std::lock_guard lock(mutex_);
    auto t = signaling_tokens_.find(token);
    if (t == signaling_tokens_.end()) return std::nullopt;
    // This finds an existing record: registration creates the device before it stores the token,
    // and devices are never erased.
    const json& d = devices_[t->second];
    standin::signaling::DeviceInfo info{d["talvenor_id"].get<std::string>(), t->second, std::nullopt};
    // A guest registration stores null as "user_id", which leaves info.user unset.
    if (d["user_id"].is_number_unsigned()) info.user = d["user_id"].get<std::uint64_t>();
    return info;
  }

  // Logs the request, lets a matching script answer it, and otherwise routes it. The lock is held
  // for the whole call, so requests from different connections are handled one after another.
  Answer handle(const http::request<http::string_body>& req) {
    std::lock_guard lock(mutex_);
    std::string target(req.target());
    // Without a "?" find returns npos, and substr then yields the whole target.
    std::string path = target.substr(0, target.find('?'));
    std::string method(req.method_string());
    // The last argument turns off exceptions: an empty body or one that is not JSON comes back as
    // discarded and is logged as null.
    json parsed = json::parse(req.body(), nullptr, false);
    if (parsed.is_discarded()) parsed = nullptr;
    // Control calls skip both the log and the scripts. A script with the path "*" would otherwise
    // swallow the very calls a test needs to reset it.
    if (!path.starts_with("/__control/")) {
      log_.push_back({{"method", method},
                      {"path", path},
                      {"target", target},
                      {"authorization", header(req, "Authorization")},
                      {"accept", header(req, "Accept")},
                      {"accept_language", header(req, "Accept-Language")},
                      {"content_type", header(req, "Content-Type")},
                      {"ticket_token", header(req, "X-Ticket-Token")},
                      {"body", parsed}});
      // The log entry is written first, so a test also sees the requests a script answered.
      if (auto s = take_script(method, path)) return *s;
    }
    return route(method, path, req, parsed);
  }

 private:
  // A missing header and an empty one both give "", so callers that compare the value must rule
  // out empty expectations themselves.
  static std::string header(const http::request<http::string_body>& req, const char* name) {
    auto it = req.find(name);
    return it == req.end() ? std::string() : std::string(it->value());
  }

  // Scripts are tried in the order they were added and the first match wins. Two scripts for one
  // path, each with times 1, thus answer the first and second request in turn; the third goes to
  // route.
  std::optional<Answer> take_script(const std::string& method, const std::string& path) {
    for (auto it = scripts_.begin(); it != scripts_.end(); ++it) {
      if (!it->method.empty() && it->method != method) continue;
      const bool prefix = it->path.ends_with("*");
      if (prefix ? !path.starts_with(it->path.substr(0, it->path.size() - 1)) : it->path != path) continue;
      Answer a(it->status, it->raw ? *it->raw : (it->body ? it->body->dump() : std::string()));
      a.content_type = it->content_type;
      a.stall_ms = it->stall_ms;
      a.chunked = it->chunked;
      a.headers = it->headers;
      // With times 2, the first use lowers it to 1 and the second to 0, which removes the script.
      // A script that starts at 0 is not counted down and stays. The answer was copied beforehand
      // because erase destroys the element, and returning at once avoids using the invalid
      // iterator.
      if (it->times > 0 && --it->times == 0) scripts_.erase(it);
      return a;
    }
    return std::nullopt;
  }

  // Successful API answers wrap their payload in "data", while refuse sends a bare "message"
  // holding a key such as "unauthenticated".
  static Answer ok(json data, int status = 200) { return {status, json{{"data", std::move(data)}}.dump()}; }
  static Answer refuse(int status, const std::string& message) {
    return {status, json{{"message", message}}.dump()};
  }

  // Gives the user id behind the request's session token, or nothing if the header is missing, has
  // another scheme or names an unknown session. "Bearer " is 7 characters long, hence the substr.
  std::optional<std::uint64_t> bearer_user(const http::request<http::string_body>& req) {
    std::string auth = header(req, "Authorization");
    if (!auth.starts_with("Bearer ")) return std::nullopt;
    auto it = sessions_.find(auth.substr(7));
    if (it == sessions_.end()) return std::nullopt;
    return it->second;
  }

  // Opens a new session at each call; earlier tokens of the same user stay valid, as they would
  // with several devices signed in.
  json login_payload(std::uint64_t user_id) {
    const std::string token = random_hex(32);
    sessions_[token] = user_id;
    return {{"token", {{"access_token", token}}}, {"user", users_[user_id].profile}, {"recovery", nullptr}};
  }

  // The comparison is exact, including case. If /__control/user added the same address twice, the
  // lower id is found, because the map is walked in ascending order.
  std::optional<std::uint64_t> user_by_email(const std::string& email) {
    for (auto& [id, u] : users_) {
      if (u.profile.value("email", "") == email) return id;
    }
    return std::nullopt;
  }

  // Serves both /__control/user and the register route, so a test can name just the fields it
  // cares about and leave the rest to the defaults.
  std::uint64_t add_user(const json& spec) {
    const std::uint64_t id = next_user_++;
    User u;
    u.password = spec.value("password", "secret");
    u.totp = spec.value("totp", false);
    u.profile = {{"id", id},
                 {"firstname", spec.value("firstname", "Ada")},
                 {"lastname", spec.value("lastname", "Test")},
                 {"email", spec.value("email", "ada@example.test")},
                 {"has_totp", u.totp},
                 {"has_password", true},
                 {"has_google", false},
                 {"has_apple", false},
                 {"avatar", nullptr}};
    users_[id] = std::move(u);
    return id;
  }

  // Tries the routes from top to bottom, and the first match answers. Control paths match whatever
  // the method is; API paths also check the method, and a request that fits none ends in 404
  // "not_found".
  Answer route(const std::string& method, const std::string& path, const http::request<http::string_body>& req,
               const json& body) {
    // ---- control
    if (path == "/__control/requests") return {200, log_.dump()};
    // Clears the log, the scripts, the pairings and the store. Users, sessions, devices, tickets
    // and changed configuration survive, and ids go on counting, so a test that needs a clean
    // account should add a new one.
    if (path == "/__control/reset") {
      log_ = json::array();
      scripts_.clear();
      pairings_.reset();
      store_.reset();
      return {200, "{}"};
    }
    if (path == "/__control/script") {
      // Accepts a single script or an array of them; a single one is wrapped so that one loop
      // handles both.
      for (const json& s : body.is_array() ? body : json::array({body})) scripts_.push_back(script_of(s));
      return {200, "{}"};
    }
    if (path == "/__control/config") {
      // Merges into the configuration instead of replacing it. The full result is returned, so
      // posting an empty object simply reads it.
      for (auto& [k, v] : body.items()) config_[k] = v;
      return {200, config_.dump()};
    }
    // An empty result from pairings_ or store_ means the search goes on with the next route.
    if (auto p = pairings_.control(path, body)) return {p->status, p->body};
    if (auto s = store_.control(path, body)) return {s->status, s->body};
    if (path == "/__control/user") return {200, json{{"id", add_user(body)}}.dump()};
    if (path == "/__control/avatar") {
      // A user's picture, served here as the cloud's picture host would.
      auto user = users_.find(body.value("user", std::uint64_t{0}));
      if (user == users_.end()) return refuse(404, "user_not_found");
      // The random suffix gives each upload its own URL, so a client that caches pictures by URL
      // fetches the new one. Earlier pictures remain available under their old paths.
      const std::string at = "/avatars/" + std::to_string(user->first) + "-" + random_hex(4);
      Answer picture(200, unbase64(body.value("base64", "")));
      picture.content_type = body.value("content_type", "image/png");
      pictures_[at] = std::move(picture);
      user->second.profile["avatar"] = origin_ + at;
      return {200, json{{"avatar", origin_ + at}}.dump()};
    }
    if (path == "/__control/admin-reply") {
      auto it = tickets_.find(body.value("id", std::uint64_t{0}));
      if (it == tickets_.end()) return refuse(404, "ticket_not_found");
      // A test may pass "at" to choose the time of the reply. Both timestamps get the same value,
      // which marks the support message as the latest one.
      it->second.item["last_admin_message_at"] = body.value("at", now_text());
      it->second.item["last_message_at"] = it->second.item["last_admin_message_at"];
      it->second.messages.push_back(
          {{"from", "support"}, {"message", body.value("message", "Hello")}, {"at", it->second.item["last_message_at"]}});
      it->second.item["status"] = body.value("status", "answered");
      return {200, "{}"};
    }
    if (path == "/__control/state") {
      json devices = json::array();
      for (auto& [uuid, d] : devices_) devices.push_back(d);
      json tickets = json::array();
      // Guest tokens are included here, which lets a test read a ticket's token without having
      // opened the ticket itself.
      for (auto& [id, t] : tickets_) tickets.push_back({{"item", t.item}, {"token", t.token}, {"owner", t.owner ? json(*t.owner) : json(nullptr)}});
      return {200, json{{"devices", devices}, {"sessions", sessions_.size()}, {"tickets", tickets}}.dump()};
    }

    const std::string common = "/api/common/v1", customer = "/api/customer/v1";
    // Pictures are served without a session, and the stored Answer already carries the right
    // content type.
    if (method == "GET" && pictures_.contains(path)) return pictures_[path];
    // ---- configuration and devices
    if (method == "GET" && path == common + "/config/app") return ok(config_);
    // Both registrations share this code. The account kind requires a session and links the device
    // to its user; the guest kind ignores any session and stores null, which also unlinks a device
    // registered to an account earlier.
    if (method == "POST" && (path == customer + "/device/guest" || path == customer + "/device/registration")) {
      const bool account = path.ends_with("registration");
      std::optional<std::uint64_t> user;
      if (account && !(user = bearer_user(req))) return refuse(401, "unauthenticated");
      const std::string uuid = body.value("device_uuid", "");
      json& d = devices_[uuid];
      // The line above has already inserted the device, so size() counts it and the first one gets
      // 100000001. A device that registers again keeps its id.
      if (!d.contains("talvenor_id")) d["talvenor_id"] = std::to_string(100000000 + devices_.size());
      d["device_uuid"] = uuid;
      d["registration"] = body;
      d["user_id"] = user ? json(*user) : json(nullptr);
      json data{{"talvenor_id", d["talvenor_id"]}, {"signaling_token", "sig-" + random_hex(16)}};
      // Each registration adds a token, and earlier tokens go on leading to the same device.
      // signaling_device looks them up here when the hub asks.
      signaling_tokens_[data["signaling_token"].get<std::string>()] = uuid;
      if (account) data["claim_secret"] = "claim-" + random_hex(16);
      return ok(data);
    }
    // The store receives the full target, query included, but learns only whether a session
    // exists. The pairings below get the user id itself.
    if (auto s = store_.route(method, path, std::string(req.target()), body, bearer_user(req).has_value())) {
      Answer a(s->status, s->body);
      a.content_type = s->content_type;
      return a;
    }
    if (auto p = pairings_.route({method, path, std::string(req.target()), body, bearer_user(req)})) {
      return {p->status, p->body};
    }

    // ---- accounts
    if (method == "POST" && path == customer + "/auth/session") {
      auto id = user_by_email(body.value("email", ""));
      // An unknown address and a wrong password get the same answer.
      if (!id || users_[*id].password != body.value("password", "")) return refuse(401, "invalid_credentials");
      if (users_[*id].totp) {
        // With two-factor on, no session exists yet: the temporary token just remembers who passed
        // the first step until /auth/two-factor completes the login.
        const std::string temp = "temp-" + random_hex(16);
        pending_totp_[temp] = *id;
        return ok({{"totp_required", true}, {"temp_token", temp}});
      }
      return ok(login_payload(*id));
    }
    if (method == "POST" && path == customer + "/auth/two-factor") {
      auto it = pending_totp_.find(body.value("temp_token", ""));
      if (it == pending_totp_.end()) return refuse(422, "invalid_temp_token");
      // The presence of "backup_code" decides which of the two codes is checked.
      const bool good = body.contains("backup_code") ? body.value("backup_code", "") == "12345678"
                                                      : body.value("code", "") == "123456";
      // A wrong code leaves the temporary token in place, so the client can try again without
      // repeating the first step.
      if (!good) return refuse(422, "invalid_totp_code");
      // The id is copied first because erase invalidates the iterator. Erasing makes the temporary
      // token good for one login.
      const std::uint64_t id = it->second;
      pending_totp_.erase(it);
      return ok(login_payload(id));
    }
    if (method == "POST" && path == customer + "/auth/register") {
      // Errors are collected by field before answering, so a form with both a taken address and a
      // mismatched confirmation gets both at once.
      json errors = json::object();
      if (user_by_email(body.value("email", ""))) errors["email"] = json::array({"taken"});
      if (body.value("password", "") != body.value("password_confirmation", "")) {
        errors["password"] = json::array({"confirmation"});
      }
      if (!errors.empty()) return {422, json{{"message", "validate_error"}, {"errors", errors}}.dump()};
      return ok(login_payload(add_user(body)));
    }
    if (method == "DELETE" && path == customer + "/auth/session/current") {
      // Ends just the session used for this request; the user's other sessions stay. The check
      // below also ensures the header is long enough for substr(7).
      std::string auth = header(req, "Authorization");
      if (!bearer_user(req)) return refuse(401, "unauthenticated");
      sessions_.erase(auth.substr(7));
      return {200, "{}"};
    }
    if (method == "POST" && path == customer + "/auth/confirmation") {
      if (!bearer_user(req)) return refuse(401, "unauthenticated");
      // A missing field and an explicit null count the same. A call with neither field gets 403
      // with the list of methods, from which the client can build its prompt.
      if (body.value("password", json()).is_null() && body.value("totp_code", json()).is_null()) {
        return {403, json{{"message", "confirmation_required"}, {"data", {{"methods", {"password", "totp"}}}}}.dump()};
      }
      // This ticket is a confirmation handed to the store, unrelated to the support tickets in
      // tickets_.
      const std::string ticket = random_hex(8);
      store_.issue_ticket(ticket);
      return ok({{"expires_in", 300}, {"method", "password"}, {"methods", {"password"}}, {"ticket", ticket}});
    }
    if (method == "GET" && path == customer + "/user/account") {
      auto id = bearer_user(req);
      if (!id) return refuse(401, "unauthenticated");
      return ok(users_[*id].profile);
    }
    if (method == "GET" && path == customer + "/user/two-factor") {
      auto id = bearer_user(req);
      if (!id) return refuse(401, "unauthenticated");
      return ok({{"enabled", users_[*id].totp}, {"recovery_required", false}, {"backup_left", 10}});
    }
    if (method == "DELETE" && path.starts_with(customer + "/user/account/")) {
      auto id = bearer_user(req);
      if (!id) return refuse(401, "unauthenticated");
      // "/user/account/" has 14 characters, so "/api/customer/v1/user/account/4101" leaves "4101".
      // Users can delete no account but their own.
      if (path.substr(customer.size() + 14) != std::to_string(*id)) return refuse(403, "forbidden");
      users_.erase(*id);
      // Sessions must go with the account: bearer_user would otherwise still return the id, and
      // users_[id] would quietly create an empty user.
      std::erase_if(sessions_, [&](const auto& s) { return s.second == *id; });
      return {200, "{}"};
    }

    // ---- tickets
    if (method == "GET" && path == common + "/ticket/category") return ok({{"categories", categories_}});
    if (method == "POST" && path == customer + "/ticket") {
      auto user = bearer_user(req);
      Ticket t;
      t.id = next_ticket_++;
      t.owner = user;
      if (!user) t.token = random_hex(24);
      const json form = body.value("form_data", json());
      // The object check comes first because value() throws on anything that isn't an object.
      // Without a text subject the summary is made from the category, for example "bug request".
      const bool titled = form.is_object() && form.value("subject", json()).is_string();
      t.item = {{"id", t.id},
                {"summary", titled ? form["subject"].get<std::string>() : body.value("category_key", "") + " request"},
                {"category_key", body.value("category_key", "")},
                {"created_at", now_text()},
                {"last_message_at", now_text()},
                {"last_admin_message_at", nullptr},
                {"status", "open"}};
      const json said = form.is_object() ? form.value("message", json()) : json();
      t.messages.push_back({{"from", "user"}, {"message", said.is_string() ? said : json("")}, {"form_data", form},
                            {"at", now_text()}});
      json data{{"id", t.id}};
      // The guest sees the token in this answer and needs it for later reads, replies and sync.
      // data is filled before the next line moves t away.
      if (!user) data["access_token"] = t.token;
      tickets_[t.id] = std::move(t);
      return {201, json{{"status", true}, {"data", data}}.dump()};
    }
    if (method == "GET" && path == customer + "/ticket") {
      auto user = bearer_user(req);
      if (!user) return refuse(401, "unauthenticated");
      json list = json::array();
      for (auto& [id, t] : tickets_) {
        // user is known to be set here, so guest tickets, whose owner is empty, can't match.
        if (t.owner == user) list.push_back(t.item);
      }
      return ok({{"tickets", list}});
    }
    if (method == "POST" && path == customer + "/ticket/sync") {
      json list = json::array();
      // Guests have no account list, so they send the id and token pairs they hold. Pairs that
      // don't fit are left out without an error. The check for an empty token keeps an item
      // without one from matching an account's ticket.
      for (const json& it : body.value("items", json::array())) {
        auto t = tickets_.find(it.value("id", std::uint64_t{0}));
        if (t != tickets_.end() && !t->second.token.empty() && t->second.token == it.value("token", "")) {
          list.push_back(t->second.item);
        }
      }
      return ok({{"tickets", list}});
    }
    // The first group is the id and the second is present only for replies: ".../ticket/501/reply"
    // gives "501" and "/reply". Being static, the expression is compiled once.
    static const std::regex ticket_path(R"(/api/customer/v1/ticket/(\d+)(/reply)?)");
    std::smatch m;
    if (std::regex_match(path, m, ticket_path)) {
      auto t = tickets_.find(std::stoull(m[1]));
      if (t == tickets_.end()) return refuse(404, "ticket_not_found");
      auto user = bearer_user(req);
      const std::string token = header(req, "X-Ticket-Token");
      // Both halves guard against empty values that compare equal. Without "user &&", a request
      // with no session would match the unset owner of a guest ticket; without the token check, a
      // missing header would match an account's empty token.
      const bool allowed = (user && t->second.owner == user) || (!t->second.token.empty() && token == t->second.token);
      if (!allowed) return refuse(403, "ticket_not_found");
      if (m[2].matched && method == "POST") {
        if (t->second.item.value("status", "") == "closed") return refuse(422, "ticket_closed");
        json msg{{"from", "user"}, {"message", body.value("message", "")}, {"at", now_text()}};
        // A user's reply sets an answered ticket back to "open"; a closed one was refused above.
        t->second.item["status"] = "open";
        t->second.messages.push_back(msg);
        t->second.item["last_message_at"] = msg["at"];
        return ok(msg);
      }
      if (!m[2].matched && method == "GET") {
        // Works on a copy, so the messages go into this answer and not into the stored item that
        // the lists send.
        json ticket = t->second.item;
        ticket["messages"] = t->second.messages;
        return ok({{"ticket", ticket}});
      }
    }
    return refuse(404, "not_found");
  }

  static Scripted script_of(const json& s) {
    Scripted out;
    out.method = s.value("method", "");
    out.path = s.value("path", "");
    out.times = s.value("times", 1);
    out.status = s.value("status", 200);
    if (s.contains("body")) out.body = s["body"];
    if (s.contains("raw")) out.raw = s["raw"].get<std::string>();
    // raw has to be read before this line, since it decides the default type: HTML for raw text,
    // JSON otherwise.
    out.content_type = s.value("content_type", out.raw ? "text/html" : "application/json");
    out.stall_ms = s.value("stall_ms", 0);
    out.chunked = s.value("chunked", false);
    if (s.contains("headers")) {
      for (auto& [k, v] : s["headers"].items()) out.headers[k] = v.get<std::string>();
    }
    return out;
  }

  std::mutex mutex_;
  standin::pairing::Pairings pairings_;
  standin::store::Store store_;
  json config_;
  json categories_;
  std::string origin_;
  std::map<std::string, Answer> pictures_;
  json log_ = json::array();
  // A vector, because the order of adding decides which script wins.
  std::vector<Scripted> scripts_;
  std::map<std::uint64_t, User> users_;
  std::map<std::string, std::uint64_t> sessions_;
  std::map<std::string, std::uint64_t> pending_totp_;
  std::map<std::string, json> devices_;
  std::map<std::string, std::string> signaling_tokens_;  // token → device uuid
  std::map<std::uint64_t, Ticket> tickets_;
  std::uint64_t next_user_ = 4101;
  std::uint64_t next_ticket_ = 501;
};

// Runs one connection on its own thread: a TLS handshake, then requests in turn until an error, a
// request without keep-alive, or a handover to the hub.
void serve(tcp::socket socket, ssl::context& tls, Cloud& cloud, standin::signaling::Hub& hub) {
  beast::error_code ec;
  ssl::stream<tcp::socket> stream(std::move(socket), tls);
  stream.handshake(ssl::stream_base::server, ec);
  if (ec) return;
  // Declared outside the loop because a read can take in the start of the next request; those
  // bytes must still be there on the next turn.
  beast::flat_buffer buffer;
  for (;;) {
    http::request<http::string_body> req;
    http::read(stream, buffer, req, ec);
    if (ec) break;
    // The hub takes over the stream by move, so this function must not touch it again and skips
    // the shutdown below.
    if (standin::signaling::Hub::is_upgrade(req)) return hub.serve(std::move(stream), std::move(req));
    // Signaling control belongs to the hub, so it is caught before cloud.handle and doesn't appear
    // in the request log. A body that isn't an object is replaced by an empty one.
    if (std::string_view(req.target()).starts_with("/__control/signaling/")) {
      json body = json::parse(req.body(), nullptr, false);
      auto [status, text] = hub.control(std::string(req.target()), body.is_object() ? body : json::object());
      http::response<http::string_body> res{static_cast<http::status>(status), req.version()};
      res.set(http::field::content_type, "application/json");
      res.body() = text;
      res.keep_alive(false);
      res.prepare_payload();
      http::write(stream, res, ec);
      break;
    }
    Cloud::Answer a = cloud.handle(req);
    // Sleeping here, outside the Cloud's lock, delays this connection alone while others are still
    // answered.
    if (a.stall_ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(a.stall_ms));
    http::response<http::string_body> res{static_cast<http::status>(a.status), req.version()};
    res.set(http::field::server, "cloud-standin");
    if (!a.body.empty()) res.set(http::field::content_type, a.content_type);
    // Scripted headers are set after the defaults and so replace a header of the same name, such
    // as Server or Content-Type.
    for (auto& [k, v] : a.headers) res.set(k, v);
    res.body() = a.body;
    res.keep_alive(req.keep_alive());
    if (a.chunked) {
      // Chunked encoding sends no Content-Length, which lets a test check how the client copes
      // with an unknown size; prepare_payload sets the length in the other case.
      res.chunked(true);
    } else {
      res.prepare_payload();
    }
    http::write(stream, res, ec);
    if (ec || !req.keep_alive()) break;
  }
  // Sends the TLS closing message. An error is ignored, since the peer may already be gone.
  stream.shutdown(ec);
}

}  // namespace

int main(int argc, char** argv) {
  std::string ca_out;
  std::string script_file;
  std::string port_file;
  std::string address = "127.0.0.1";
  std::string name = "localhost";
  // Port 0 lets the system pick a free one, so several instances can run side by side.
  unsigned short port = 0;
  // Arguments are read in pairs: a last flag without a value is ignored, and an unknown flag is
  // skipped together with its value.
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string flag = argv[i];
    if (flag == "--ca-out") ca_out = argv[i + 1];
    else if (flag == "--port") port = static_cast<unsigned short>(std::stoi(argv[i + 1]));
    else if (flag == "--script") script_file = argv[i + 1];
    else if (flag == "--port-file") port_file = argv[i + 1];
    else if (flag == "--address") address = argv[i + 1];
    else if (flag == "--name") name = argv[i + 1];
  }
  if (ca_out.empty()) {
    std::fprintf(stderr, "usage: cloud-standin --ca-out FILE [--port N] [--script FILE]\n");
    return 2;
  }
  const Pki pki = make_pki(address, name);
  // The temporary stream closes at the end of this statement, so the CA file is complete before
  // the port is announced.
  std::ofstream(ca_out) << pki.ca_pem;

  ssl::context tls(ssl::context::tls_server);
  tls.use_certificate_chain(asio::buffer(pki.cert_pem));
  tls.use_private_key(asio::buffer(pki.key_pem), ssl::context::pem);

  asio::io_context io;
  // This constructor opens, binds and listens, so clients can already connect and will wait in the
  // queue until the loop below accepts them.
  tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::make_address(address), port));
  const unsigned short bound = acceptor.local_endpoint().port();
  Cloud cloud(bound, name);
  standin::signaling::Hub hub(io, [&cloud](const std::string& token) { return cloud.signaling_device(token); });
  if (!script_file.empty()) {
    std::ifstream in(script_file);
    json script = json::parse(in, nullptr, false);
    if (script.is_discarded()) {
      std::fprintf(stderr, "cloud-standin: %s is not JSON\n", script_file.c_str());
      return 2;
    }
    // The script file takes the same way as a POST to /__control/script, so both accept the same
    // format. It is loaded before the port is announced, so the scripts are in place for a client
    // that waits for that.
    http::request<http::string_body> req{http::verb::post, "/__control/script", 11};
    req.body() = script.dump();
    cloud.handle(req);
  }
  // The file is written before the line is printed, so a test that waits for the output can read
  // the port from the file at once.
  if (!port_file.empty()) std::ofstream(port_file) << bound;
  std::cout << "listening on " << address << ":" << bound << std::endl;
  std::cerr << "listening on " << address << ":" << bound << std::endl;
  for (;;) {
    tcp::socket socket(io);
    beast::error_code ec;
    acceptor.accept(socket, ec);
    if (ec) continue;
    // std::thread copies its arguments, hence std::ref for the shared objects. They live in main,
    // which doesn't leave this loop, so the detached threads can go on using them.
    std::thread(serve, std::move(socket), std::ref(tls), std::ref(cloud), std::ref(hub)).detach();
  }
}
