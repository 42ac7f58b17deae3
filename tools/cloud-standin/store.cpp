#include "store.h"

namespace standin::store {
namespace {

using json = nlohmann::json;

Reply ok(json data) { return {200, json{{"data", std::move(data)}}.dump()}; }
Reply refuse(int status, const std::string& message) { return {status, json{{"message", message}}.dump()}; }

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string percent_decode(const std::string& raw) {
  std::string out;
  for (std::size_t i = 0; i < raw.size(); ++i) {
    if (raw[i] == '%' && i + 2 < raw.size() && hex_digit(raw[i + 1]) >= 0 &&
        hex_digit(raw[i + 2]) >= 0) {
      out.push_back(static_cast<char>(hex_digit(raw[i + 1]) * 16 + hex_digit(raw[i + 2])));
      i += 2;
    } else {
      out.push_back(raw[i]);
    }
  }
  return out;
}

std::size_t page_of(const std::string& target) {
  const auto at = target.find("page=");
  if (at == std::string::npos) return 1;
  std::size_t n = 0;
  for (std::size_t i = at + 5; i < target.size() && target[i] >= '0' && target[i] <= '9'; ++i) {
    n = n * 10 + static_cast<std::size_t>(target[i] - '0');
  }
  return n == 0 ? 1 : n;
}

}  // namespace

std::optional<Reply> Store::control(const std::string& path, const json& body) {
  if (path != "/__control/store") return std::nullopt;
  if (body.contains("items") && body["items"].is_array()) items_ = body["items"];
  if (body.contains("detail_status") && body["detail_status"].is_number_integer()) {
    detail_status_ = body["detail_status"].get<int>();
  }
  if (body.contains("page_size") && body["page_size"].is_number_unsigned()) {
    page_size_ = std::max<std::size_t>(1, body["page_size"].get<std::size_t>());
  }
  if (body.contains("icons") && body["icons"].is_object()) {
    for (auto& [k, v] : body["icons"].items()) icons_[k] = v;
  }
  if (body.contains("tickets") && body["tickets"].is_array()) {
    for (const auto& t : body["tickets"]) {
      if (t.is_string()) tickets_.insert(t.get<std::string>());
    }
  }
  return Reply{200, json{{"tickets", tickets_.size()}}.dump()};
}

std::optional<Reply> Store::route(const std::string& method, const std::string& path, const std::string& target,
                                  const json& body, bool signed_in) {
  const std::string items_path = "/api/common/v1/store/item";
  if (method == "GET" && path == items_path) {
    const std::size_t page = page_of(target);
    json out = json::array();
    const std::size_t start = (page - 1) * page_size_;
    for (std::size_t i = start; i < items_.size() && i < start + page_size_; ++i) out.push_back(items_[i]);
    const bool more = start + page_size_ < items_.size();
    return ok({{"items", out}, {"pagination", {{"page", page}, {"has_more", more}}}});
  }
  if (method == "GET" && path.starts_with(items_path + "/")) {
    if (detail_status_ != 200) return refuse(detail_status_, "store_unavailable");
    const std::string key = percent_decode(path.substr(items_path.size() + 1));
    for (const auto& item : items_) {
      if (item.is_object() && item.value("key", json()) == json(key)) return ok(item);
    }
    return refuse(404, "store_item_not_found");
  }
  const std::string confirm = "/api/customer/v1/auth/confirmation/";
  if (method == "PUT" && path.starts_with(confirm)) {
    if (!signed_in) return refuse(401, "unauthenticated");
    const std::string ticket = percent_decode(path.substr(confirm.size()));
    auto it = tickets_.find(ticket);
    if (it == tickets_.end() || body.value("purpose", json()) != json("store_activate")) {
      return refuse(400, "invalid_confirmation_ticket");
    }
    tickets_.erase(it);
    return ok({{"valid", true}});
  }
  if (method == "GET" && path.starts_with("/icons/")) {
    auto it = icons_.find(path);
    if (it == icons_.end()) return Reply{404, "", "text/plain"};
    Reply r;
    r.content_type = it->value("content_type", std::string());
    if (it->contains("size")) {
      r.body.assign((*it)["size"].get<std::size_t>(), 'x');
    } else {
      r.body = it->value("body", std::string());
    }
    return r;
  }
  return std::nullopt;
}

void Store::reset() {
  items_ = json::array();
  page_size_ = 10;
  detail_status_ = 200;
  icons_ = json::object();
  tickets_.clear();
}

}  // namespace standin::store
