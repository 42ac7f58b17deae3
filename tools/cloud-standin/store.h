// The stand-in's module store: catalog pages and items as a test sets them
// (already signed by the test's own key), icons with their content types,
// and the confirmation tickets the account side issued, checked once each.
// Tests script it through /__control/store.
#pragma once

#include <nlohmann/json.hpp>

#include <optional>
#include <set>
#include <string>

namespace standin::store {

struct Reply {
  int status = 200;
  std::string body;
  std::string content_type = "application/json";
};

class Store {
 public:
  // POST /__control/store: {"items": [...], "page_size": N, "icons": {path: {"content_type", "body", "size"}},
  // "tickets": [...]}; members left out keep their value.
  std::optional<Reply> control(const std::string& path, const nlohmann::json& body);
  // GET /api/common/v1/store/item?...&page=N, GET /api/common/v1/store/item/{key},
  // PUT /api/customer/v1/auth/confirmation/{ticket}, GET /icons/...
  std::optional<Reply> route(const std::string& method, const std::string& path, const std::string& target,
                             const nlohmann::json& body, bool signed_in);
  void issue_ticket(const std::string& ticket) { tickets_.insert(ticket); }
  void reset();

 private:
  nlohmann::json items_ = nlohmann::json::array();
  std::size_t page_size_ = 10;
  int detail_status_ = 200;  // anything else: item details answer that status
  nlohmann::json icons_ = nlohmann::json::object();
  std::set<std::string> tickets_;
};

}  // namespace standin::store
