// The pairing sync's requests, its single reports, the reconciliation at
// sign-in and the renames.
#include "cloud/cloud_sync/state.h"

#include "app/app.h"
#include "cloud/core.h"
#include "cloud/http.h"
#include "host_session/server_state.h"
#include "talvenor/log/log.h"

TLOG_TARGET("cloud_sync");

namespace talvenor::cloud::cloud_sync {

namespace asio = boost::asio;
using nlohmann::json;
using namespace std::chrono_literals;

namespace {

constexpr auto kWholeRequest = 20s;

std::optional<std::uint64_t> data_unsigned(const json& body, const char* key) {
  if (!body.is_object()) return std::nullopt;
  auto data = body.find("data");
  if (data == body.end() || !data->is_object()) return std::nullopt;
  auto it = data->find(key);
  if (it == data->end()) return std::nullopt;
  return cloud::unsigned_of(*it);
}

}  // namespace

std::string ApiError::describe() const {
  if (const auto* n = std::get_if<NetworkError>(&error)) return "ag hatasi: " + n->description;
  const auto& h = std::get<HttpError>(error);
  return "http " + std::to_string(h.status) + ": " + h.message;
}

std::optional<std::uint16_t> ApiError::status() const {
  if (const auto* h = std::get_if<HttpError>(&error)) return h->status;
  return std::nullopt;
}

asio::awaitable<ApiResult> api_request(std::string method, std::string path, std::optional<json> body,
                                       std::string token) {
  auto r = co_await cloud::http::request_bearer(std::move(token), std::move(method), std::move(path), std::move(body),
                                                kWholeRequest);
  if (!r) {
    std::string text = r.error();
    if (text.starts_with("network: ")) text.erase(0, 9);
    co_return std::unexpected(ApiError{NetworkError{std::move(text)}});
  }
  if (r->status <= 399) co_return std::move(r->body);
  std::string message;
  if (r->body.is_object()) {
    if (auto m = r->body.find("message"); m != r->body.end() && m->is_string()) message = m->get<std::string>();
  }
  co_return std::unexpected(ApiError{HttpError{r->status, std::move(message)}});
}

asio::awaitable<ApiResult> post_event(std::uint8_t type, json payload, std::string token, std::string device_id) {
  nlohmann::ordered_json envelope;
  envelope["device_uuid"] = std::move(device_id);
  envelope["payload"] = std::move(payload);
  envelope["type_id"] = type;
  co_return co_await api_request("POST", "/device/event", json::parse(envelope.dump()), std::move(token));
}

namespace detail {

asio::awaitable<void> report_paired(Held s, std::string device_id) {
  auto snap = snapshot(*s);
  if (!snap) co_return;
  // Built before the await: GCC 12 cannot keep an initializer list across one.
  json payload = json::object();
  payload["viewer_uuid"] = device_id;
  auto r = co_await post_event(1, std::move(payload), snap->token, snap->device_id);
  if (r) {
    const auto pairing_id = data_unsigned(*r, "id");
    const auto record_id = data_unsigned(*r, "viewer_device_id");
    const auto account = snap->account;
    ledger(*s)->with_ledger([&](std::vector<devices::PairedDevice>& list) {
      for (auto& d : list) {
        if (d.device_id != device_id || !d.live()) continue;
        d.account_id = account;
        if (pairing_id) d.pairing_id = pairing_id;
        if (record_id) d.device_db_id = record_id;
        d.status_id = 2;
        d.fail_reason_id.reset();
        break;
      }
    });
    notify_devices_changed(*s);
    LOG_INFO("[CloudSync] PAIRED olayi islendi: {}", device_id);
    co_return;
  }
  if (r.error().status() == 404) {
    ledger(*s)->with_ledger([&](std::vector<devices::PairedDevice>& list) {
      for (auto& d : list) {
        if (d.device_id == device_id && d.live() && d.origin == devices::PairingOrigin::Pin) {
          d.account_id.reset();
          break;
        }
      }
    });
    LOG_INFO("[CloudSync] PAIRED: viewer hesap-disi, kayit yerel yasar: {}", device_id);
    co_return;
  }
  LOG_WARN("[CloudSync] PAIRED olayi gonderilemedi ({}): {}", device_id, r.error().describe());
}

asio::awaitable<void> report_result(Held s, std::uint64_t pairing_id, std::uint8_t status_id,
                                    std::optional<std::uint8_t> fail_reason_id) {
  auto snap = snapshot(*s);
  if (!snap) co_return;
  json payload{{"fail_reason_id", fail_reason_id ? json(*fail_reason_id) : json(nullptr)},
               {"pairing_id", pairing_id},
               {"status_id", status_id}};
  auto r = co_await post_event(6, std::move(payload), snap->token, snap->device_id);
  if (!r) LOG_WARN("[CloudSync] handshake sonucu yazilamadi ({}): {}", pairing_id, r.error().describe());
}

asio::awaitable<void> run_login_flow(Held s) {
  std::vector<std::string> pins;
  for (const auto& d : ledger(*s)->load()) {
    if (d.live() && d.origin == devices::PairingOrigin::Pin) pins.push_back(d.device_id);
  }
  auto snap = snapshot(*s);
  if (!pins.empty() && snap) {
    json body = json::object();
    body["device_uuid"] = snap->device_id;
    body["viewer_uuids"] = pins;
    auto r = co_await api_request("POST", "/device/pairing", std::move(body), snap->token);
    if (!r) {
      LOG_WARN("[CloudSync] uzlastirma hatasi: {}", r.error().describe());
    } else {
      std::vector<std::pair<std::string, bool>> pairs;
      if (r->is_object()) {
        if (auto data = r->find("data"); data != r->end() && data->is_object()) {
          if (auto classes = data->find("classes"); classes != data->end() && classes->is_object()) {
            for (const auto& [id, value] : classes->items()) {
              pairs.emplace_back(id, value.is_string() && value.get<std::string>() == "member");
            }
          }
        }
      }
      std::size_t outside = 0;
      for (const auto& p : pairs) outside += p.second ? 0 : 1;
      ledger(*s)->apply_reconcile(pairs, snap->account);
      notify_devices_changed(*s);
      LOG_INFO("[CloudSync] uzlastirma: {} kayit siniflandi, {} hesap-disi", pairs.size(), outside);
      if (outside >= 1) emit_event(*s, "cloud_review_needed", json{{"accountId", snap->account}, {"count", outside}});
    }
  }
  trigger_sync(s, "login");
}

asio::awaitable<void> notify_name_updated(Held s, std::string name) {
  if (auto server_state = server(*s)) server_state->send_signaling(host_session::UpdateName{std::move(name)});
  co_return;
}

}  // namespace detail

asio::awaitable<void> report_paired(std::string device_id) {
  return detail::report_paired(detail::parts(), std::move(device_id));
}

asio::awaitable<void> report_result(std::uint64_t pairing_id, std::uint8_t status_id,
                                    std::optional<std::uint8_t> fail_reason_id) {
  return detail::report_result(detail::parts(), pairing_id, status_id, fail_reason_id);
}

asio::awaitable<void> run_login_flow() { return detail::run_login_flow(detail::parts()); }

asio::awaitable<void> notify_name_updated(std::string name) {
  return detail::notify_name_updated(detail::parts(), std::move(name));
}

void on_member_renamed(const std::string& device_id, const std::string& name) {
  auto held = detail::parts();
  if (!detail::is_enabled(*held)) return;
  app::detach([](detail::Held s, std::string id, std::string new_name) -> asio::awaitable<void> {
    auto snap = detail::snapshot(*s);
    if (!snap) co_return;
    std::optional<std::uint64_t> record;
    for (const auto& d : detail::ledger(*s)->load()) {
      if (d.device_id == id && d.live() && d.account_id == snap->account && d.device_db_id) {
        record = d.device_db_id;
        break;
      }
    }
    if (!record) co_return;
    json body = json::object();
    body["name"] = new_name;
    auto r = co_await api_request("PUT", "/device/manager/device/" + std::to_string(*record), std::move(body),
                                  snap->token);
    if (r) {
      LOG_INFO("[CloudSync] uye cihaz rename buluta islendi: {}", id);
    } else {
      LOG_WARN("[CloudSync] uye rename gonderilemedi ({}): {}", id, r.error().describe());
    }
  }(held, device_id, name));
}

}  // namespace talvenor::cloud::cloud_sync
