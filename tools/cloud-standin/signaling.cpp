#include "signaling.h"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include <deque>
#include <future>
#include <map>
#include <set>
#include <thread>

namespace standin::signaling {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using json = nlohmann::json;

namespace {

using Ws = websocket::stream<ssl::stream<tcp::socket>>;

struct Conn : std::enable_shared_from_this<Conn> {
  explicit Conn(std::unique_ptr<Ws> w) : ws(std::move(w)) {}
  std::unique_ptr<Ws> ws;
  beast::flat_buffer buffer;
  std::deque<std::string> queue;
  bool writing = false;
  bool closing = false;
  bool closed = false;
  std::optional<DeviceInfo> device;  // after auth
  bool registered = false;
  json facts = json::object();  // deviceName, deviceType, os, battery
};

}  // namespace

struct Hub::Impl : std::enable_shared_from_this<Hub::Impl> {
  // The connections' sockets belong to `context`; only this thread runs it,
  // so their handlers and the hub's state never race.
  Impl(asio::io_context& context, TokenLookup l) : lookup(std::move(l)), io(context), work(asio::make_work_guard(io)) {
    thread = std::thread([this] { io.run(); });
  }
  ~Impl() {
    work.reset();
    if (thread.joinable()) thread.detach();
  }

  TokenLookup lookup;
  asio::io_context& io;
  asio::executor_work_guard<asio::io_context::executor_type> work;
  std::thread thread;

  // Everything below only on the hub's thread.
  std::map<std::string, std::shared_ptr<Conn>> online;  // by device id
  std::set<std::string> silent;                          // device ids; "*" for all
  int refuse_auths = 0;
  bool ignore_auths = false;
  json log = json::array();  // {from, message}
  std::uint64_t connections = 0;

  bool is_silent(const std::string& id) const { return silent.contains("*") || silent.contains(id); }

  void write(const std::shared_ptr<Conn>& c, std::string text) {
    if (c->closed) return;
    c->queue.push_back(std::move(text));
    pump(c);
  }
  void send_to(const std::shared_ptr<Conn>& c, const json& message) {
    const std::string id = c->device ? c->device->talvenor_id : "";
    if (is_silent(id)) return;
    write(c, message.dump());
  }
  void pump(const std::shared_ptr<Conn>& c) {
    if (c->writing || c->queue.empty() || c->closed) return;
    c->writing = true;
    c->ws->text(true);
    c->ws->async_write(asio::buffer(c->queue.front()), [self = shared_from_this(), c](beast::error_code ec, std::size_t) {
      c->writing = false;
      if (!c->queue.empty()) c->queue.pop_front();
      if (ec) {
        self->drop(c);
        return;
      }
      if (c->closing && c->queue.empty()) {
        self->drop(c);
        return;
      }
      self->pump(c);
    });
  }
  void drop(const std::shared_ptr<Conn>& c) {
    if (c->closed) return;
    c->closed = true;
    beast::error_code ignored;
    beast::get_lowest_layer(*c->ws).shutdown(tcp::socket::shutdown_both, ignored);
    beast::get_lowest_layer(*c->ws).close(ignored);
    gone(c);
  }
  void gone(const std::shared_ptr<Conn>& c) {
    if (!c->device || !c->registered) return;
    auto it = online.find(c->device->talvenor_id);
    if (it == online.end() || it->second != c) return;
    online.erase(it);
    presence(c, false);
  }
  json presence_of(const std::shared_ptr<Conn>& c, bool on) const {
    json p = c->facts;
    p.erase("battery");
    p["deviceId"] = c->device->talvenor_id;
    p["online"] = on;
    return p;
  }
  bool same_account(const std::shared_ptr<Conn>& a, const std::shared_ptr<Conn>& b) const {
    return a->device && b->device && a->device->user && a->device->user == b->device->user;
  }
  void presence(const std::shared_ptr<Conn>& c, bool on) {
    json p = presence_of(c, on);
    p["type"] = "presence";
    for (auto& [id, other] : online) {
      if (other != c && same_account(other, c)) send_to(other, p);
    }
  }

  void start(std::shared_ptr<Conn> c) {
    ++connections;
    read(std::move(c));
  }
  void read(std::shared_ptr<Conn> c) {
    c->ws->async_read(c->buffer, [self = shared_from_this(), c](beast::error_code ec, std::size_t) {
      if (ec) {
        if (!c->closed) {
          c->closed = true;
          self->gone(c);
        }
        return;
      }
      std::string text = beast::buffers_to_string(c->buffer.data());
      c->buffer.consume(c->buffer.size());
      self->on_message(c, text);
      if (!c->closed) self->read(c);
    });
  }

  void on_message(const std::shared_ptr<Conn>& c, const std::string& text) {
    json m = json::parse(text, nullptr, false);
    if (!m.is_object() || !m.value("type", json()).is_string()) return;
    const std::string type = m["type"];
    log.push_back({{"from", c->device ? json(c->device->talvenor_id) : json(nullptr)}, {"message", m}});
    if (!c->device) {
      if (type != "auth") return;
      if (ignore_auths) return;
      std::optional<DeviceInfo> who;
      if (m.value("token", json()).is_string()) who = lookup(m["token"].get<std::string>());
      if (!who || refuse_auths > 0) {
        if (refuse_auths > 0) --refuse_auths;
        write(c, json{{"type", "authResponse"}, {"success", false}, {"error", "invalid_token"}}.dump());
        c->closing = true;
        return;
      }
      c->device = who;
      json answer{{"type", "authResponse"}, {"success", true}};
      if (who->user) answer["userId"] = *who->user;
      send_to(c, answer);
      return;
    }
    const std::string& me = c->device->talvenor_id;
    if (type == "register") {
      for (const char* key : {"deviceName", "deviceType", "os"}) {
        if (m.value(key, json()).is_string()) c->facts[key] = m[key];
      }
      if (auto old = online.find(me); old != online.end() && old->second != c) {
        auto previous = old->second;
        online.erase(old);
        drop(previous);
      }
      c->registered = true;
      online[me] = c;
      json devices = json::array();
      for (auto& [id, other] : online) {
        if (other != c && same_account(other, c)) devices.push_back(presence_of(other, true));
      }
      send_to(c, {{"type", "registered"}, {"talvenorHash", "hash-" + me}, {"onlineDevices", devices}});
      presence(c, true);
      return;
    }
    if (type == "statusUpdate") {
      c->facts["battery"] = m.value("battery", json());
      return;
    }
    if (type == "hostState") {
      if (m.contains("seq")) send_to(c, {{"type", "hostStateAck"}, {"seq", m["seq"]}});
      return;
    }
    if (type == "echo") {
      send_to(c, {{"type", "echoResponse"}, {"registered", c->registered}});
      return;
    }
    if (type == "checkOnline") {
      json results = json::array();
      for (const auto& q : m.value("queries", json::array())) {
        if (!q.is_object() || !q.value("deviceId", json()).is_string()) continue;
        const std::string id = q["deviceId"];
        json r{{"deviceId", id}, {"online", false}};
        if (auto it = online.find(id); it != online.end()) {
          r = it->second->facts;
          r["deviceId"] = id;
          r["online"] = true;
        }
        results.push_back(r);
      }
      send_to(c, {{"type", "onlineStatus"}, {"results", results}});
      return;
    }
    static const std::set<std::string> relayed{"connect", "connectResponse", "connectStatus", "connectCancel",
                                               "offer",   "answer",          "ice",           "tokenRequest",
                                               "tokenResponse"};
    if (!relayed.contains(type)) return;
    // A host's answer to a connect names the requester in fromDeviceId.
    const char* address = type == "connectResponse" && !m.contains("targetDeviceId") ? "fromDeviceId" : "targetDeviceId";
    if (!m.value(address, json()).is_string()) return;
    const std::string target = m[address];
    auto it = online.find(target);
    if (it == online.end()) {
      if (type == "connect") send_to(c, {{"type", "connectResponse"}, {"accepted", false}, {"error", "device_offline"}, {"fromDeviceId", target}});
      return;
    }
    // The sender's identity is the service's to state, never the sender's.
    json f = m;
    f.erase("targetDeviceId");
    for (const char* stamped : {"fromDeviceId", "fromUserId", "fromDeviceUuid", "fromName", "fromDeviceType", "fromOs"}) f.erase(stamped);
    f["fromDeviceId"] = me;
    if (c->device->user) f["fromUserId"] = *c->device->user;
    if (type == "connect") {
      f["type"] = "connectRequest";
      f["fromDeviceUuid"] = c->device->uuid;
      f["fromName"] = c->facts.value("deviceName", "");
      f["fromDeviceType"] = c->facts.value("deviceType", "desktop");
      if (c->facts.contains("os")) f["fromOs"] = c->facts["os"];
      f["peerHash"] = "hash-" + me;
    } else if (type == "connectResponse") {
      f.erase("fromDeviceId");
      f["fromDeviceId"] = me;
      for (const char* key : {"deviceName", "deviceType", "os"}) {
        if (c->facts.contains(key)) f[key] = c->facts[key];
      }
      f["peerHash"] = "hash-" + me;
    }
    send_to(it->second, f);
  }

  template <class F>
  auto on_hub(F f) {
    std::promise<decltype(f())> done;
    auto result = done.get_future();
    asio::post(io, [&] { done.set_value(f()); });
    return result.get();
  }
};

Hub::Hub(asio::io_context& io, TokenLookup lookup) : impl_(std::make_shared<Impl>(io, std::move(lookup))) {}
Hub::~Hub() = default;

bool Hub::is_upgrade(const http::request<http::string_body>& req) {
  std::string target(req.target());
  return target.substr(0, target.find('?')) == "/signaling" && websocket::is_upgrade(req);
}

void Hub::serve(ssl::stream<tcp::socket> stream, http::request<http::string_body> req) {
  auto ws = std::make_unique<Ws>(std::move(stream));
  beast::error_code ec;
  ws->accept(req, ec);
  if (ec) return;
  auto conn = std::make_shared<Conn>(std::move(ws));
  asio::post(impl_->io, [impl = impl_, conn] { impl->start(conn); });
}

std::pair<int, std::string> Hub::control(const std::string& path, const json& body) {
  auto impl = impl_;
  return impl->on_hub([&]() -> std::pair<int, std::string> {
    const std::string what = path.substr(std::string("/__control/signaling").size());
    const std::string device = body.value("deviceId", "");
    if (what == "/state") {
      json devices = json::array();
      for (auto& [id, c] : impl->online) devices.push_back({{"deviceId", id}, {"facts", c->facts}});
      return {200, json{{"online", devices}, {"connections", impl->connections}}.dump()};
    }
    if (what == "/log") return {200, impl->log.dump()};
    if (what == "/silence") {
      const std::string id = device.empty() ? "*" : device;
      if (body.value("on", true)) impl->silent.insert(id); else impl->silent.erase(id);
      return {200, "{}"};
    }
    if (what == "/refuse-auth") {
      impl->refuse_auths = body.value("times", 1);
      return {200, "{}"};
    }
    if (what == "/ignore-auth") {
      impl->ignore_auths = body.value("on", true);
      return {200, "{}"};
    }
    auto it = impl->online.find(device);
    if (it == impl->online.end()) return {404, R"({"message":"device_not_online"})"};
    auto c = it->second;
    if (what == "/kick") {
      impl->write(c, R"({"type":"kicked"})");
      c->closing = true;
      return {200, "{}"};
    }
    if (what == "/drop") {
      impl->drop(c);
      return {200, "{}"};
    }
    if (what == "/send") {
      impl->write(c, body.value("text", std::string()));
      return {200, "{}"};
    }
    return {404, R"({"message":"unknown"})"};
  });
}

}  // namespace standin::signaling
