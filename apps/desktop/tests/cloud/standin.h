// The cloud stand-in as a second process for tests: started with a test CA
// of its own, scripted and read through its control endpoints.
#pragma once

#include "process.h"
#include "talvenor/built_path.h"

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <nlohmann/json.hpp>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <thread>

#ifndef TALVENOR_CLOUD_STANDIN
#error "TALVENOR_CLOUD_STANDIN must name the stand-in program"
#endif

namespace talvenor::cloud::testing {

class StandIn {
 public:
  // Where it listens and the name its certificate and URLs carry.
  struct Where {
    std::string address = "127.0.0.1";
    std::string name = "localhost";
  };
  StandIn() : StandIn(Where{}) {}
  explicit StandIn(Where where) : where_(std::move(where)) {
    const std::string marker = "listening on " + where_.address + ":";
    const auto port_file = dir_.path() / "port";
    child_.emplace(TALVENOR_CLOUD_STANDIN,
                   std::vector<std::string>{"--ca-out", ca().string(), "--port-file", port_file.string(), "--address",
                                            where_.address, "--name", where_.name},
                   std::map<std::string, std::string>{{"PATH", "/usr/bin:/bin"}});
    if (!child_->wait_for_stderr(marker, std::chrono::seconds(20))) throw std::runtime_error("stand-in did not start");
    std::ifstream(port_file) >> port_;
  }
  ~StandIn() {
    child_->signal(SIGKILL);
    child_->wait(std::chrono::seconds(5));
  }

  std::filesystem::path ca() const { return dir_.path() / "ca.pem"; }
  int port() const { return port_; }
  std::string base() const { return "https://" + where_.name + ":" + std::to_string(port_) + "/api"; }

  // One request to the stand-in, trusting only its CA; the answer's status and JSON body.
  // (In standin.cpp, so that its users do not compile the HTTP and TLS streams.)
  std::pair<int, nlohmann::json> call(const std::string& method, const std::string& target,
                                      const nlohmann::json& body = nullptr, const std::string& bearer = "") const;
  nlohmann::json control(const std::string& what, const nlohmann::json& body = nlohmann::json::object()) const {
    return call("POST", "/__control/" + what, body).second;
  }
  nlohmann::json requests() const { return call("GET", "/__control/requests").second; }
  // Requests whose path ends with `suffix`.
  nlohmann::json requests_to(const std::string& suffix) const {
    nlohmann::json out = nlohmann::json::array();
    for (const auto& r : requests()) {
      if (r["path"].get<std::string>().ends_with(suffix)) out.push_back(r);
    }
    return out;
  }
  // Waits (bounded) until `count` requests ended with `suffix`.
  bool wait_requests(const std::string& suffix, std::size_t count,
                     std::chrono::milliseconds deadline = std::chrono::seconds(20)) const {
    const auto until = std::chrono::steady_clock::now() + deadline;
    while (requests_to(suffix).size() < count) {
      if (std::chrono::steady_clock::now() > until) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return true;
  }
  // A user; its id.
  std::uint64_t add_user(const std::string& email, const std::string& password, bool totp = false) const {
    return control("user", {{"email", email}, {"password", password}, {"totp", totp}})["id"].get<std::uint64_t>();
  }
  // A fresh access token of a user, signed in directly.
  std::string token_of(const std::string& email, const std::string& password) const {
    auto [status, body] = call("POST", "/api/customer/v1/auth/session", {{"email", email}, {"password", password}});
    return body["data"]["token"]["access_token"].get<std::string>();
  }

 private:
  Where where_;
  test::TempDir dir_;
  std::optional<test::Child> child_;
  int port_ = 0;
};

}  // namespace talvenor::cloud::testing
