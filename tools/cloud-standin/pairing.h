// The stand-in's pairing endpoints: per host device its pending commands,
// its pairing rows (live and removed), the account's member devices, and a
// record of every event and rename the host sent. Tests script them through
// /__control/pairing and read them back through /__control/pairing/state.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>

namespace standin::pairing {

struct Reply {
  int status = 200;
  std::string body;
};

struct Request {
  std::string method;
  std::string path;    // without the query
  std::string target;  // with the query
  nlohmann::json body;
  // The signed-in user the bearer token names; none: no valid token.
  std::optional<std::uint64_t> user;
};

class Pairings {
 public:
  // "/__control/pairing" (POST: merge a host's state) and
  // "/__control/pairing/state" (GET); none for other paths.
  std::optional<Reply> control(const std::string& path, const nlohmann::json& body);
  // The /device/* pairing requests under /api/customer/v1; none for others.
  std::optional<Reply> route(const Request& request);
  void reset();

 private:
  struct Host {
    nlohmann::json commands = nlohmann::json::array();
    nlohmann::json pairings = nlohmann::json::array();
    nlohmann::json removed = nlohmann::json::array();
    nlohmann::json events = nlohmann::json::array();
    nlohmann::json renames = nlohmann::json::array();
    std::optional<std::string> name;
  };
  Host& host(const std::string& uuid) { return hosts_[uuid]; }

  std::map<std::string, Host> hosts_;
  // The account's devices: uuid to {"db_id", "name", "os", "talvenor_id"}.
  nlohmann::json members_ = nlohmann::json::object();
  std::uint64_t next_pairing_ = 9001;
};

}  // namespace standin::pairing
