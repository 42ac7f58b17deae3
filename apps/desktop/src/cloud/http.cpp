#include "cloud/http.h"

#include "cloud/http_pool.h"
#include "cloud/session.h"
#include "cloud/state_parts.h"
#include "settings/settings.h"
#include "talvenor/log/log.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <cstdlib>
#include <mutex>

#ifndef TALVENOR_API_BASE_URL
#define TALVENOR_API_BASE_URL "https://api.talvenor.com/api"
#endif

TLOG_TARGET("talvenor_desktop::core::http");

namespace talvenor::cloud::http {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = beast::http;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

constexpr auto kWholeRequest = 20s;
constexpr auto kAssetTimeout = 10s;

struct Target {
  std::string host;
  std::string port;
  std::string path;  // with the query
};

// Only https addresses: the bearer token never travels in the clear.
std::optional<Target> parse_https(std::string_view url) {
  constexpr std::string_view kScheme = "https://";
  if (!url.starts_with(kScheme)) return std::nullopt;
  url.remove_prefix(kScheme.size());
  const auto slash = url.find_first_of("/?#");
  std::string_view authority = url.substr(0, slash);
  std::string path = slash == std::string_view::npos ? "/" : std::string(url.substr(slash));
  if (path.front() != '/') path.insert(path.begin(), '/');
  if (authority.empty() || authority.find('@') != std::string_view::npos) return std::nullopt;
  Target t;
  t.port = "443";
  if (authority.front() == '[') {
    const auto close = authority.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    t.host = std::string(authority.substr(1, close - 1));
    if (close + 1 < authority.size()) {
      if (authority[close + 1] != ':') return std::nullopt;
      t.port = std::string(authority.substr(close + 2));
    }
  } else if (const auto colon = authority.rfind(':'); colon != std::string_view::npos) {
    t.host = std::string(authority.substr(0, colon));
    t.port = std::string(authority.substr(colon + 1));
  } else {
    t.host = std::string(authority);
  }
  if (t.host.empty() || t.port.empty() || t.port.find_first_not_of("0123456789") != std::string::npos) {
    return std::nullopt;
  }
  t.path = std::move(path);
  return t;
}

// The state's client context: the system's trust store (SSL_CERT_FILE and
// SSL_CERT_DIR apply), peer verification always on.
ssl::context& tls_context(detail::HttpCells& cells) {
  std::call_once(cells.tls_once, [&] {
    cells.tls = std::make_unique<ssl::context>(ssl::context::tls_client);
    cells.tls->set_default_verify_paths();
    cells.tls->set_verify_mode(ssl::verify_peer);
    SSL_CTX_set_min_proto_version(cells.tls->native_handle(), TLS1_2_VERSION);
  });
  return *cells.tls;
}

// Connects and completes the TLS handshake, checking the chain and that the
// certificate names `host`.
asio::awaitable<void> open(Stream& stream, const Target& t, rt::Duration timeout) {
  auto executor = co_await asio::this_coro::executor;
  stream.next_layer().expires_after(std::chrono::duration_cast<std::chrono::steady_clock::duration>(timeout));
  SSL* native = stream.native_handle();
  boost::system::error_code ec;
  (void)asio::ip::make_address(t.host, ec);
  X509_VERIFY_PARAM* param = SSL_get0_param(native);
  if (ec) {
    SSL_set_tlsext_host_name(native, t.host.c_str());
    X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    X509_VERIFY_PARAM_set1_host(param, t.host.c_str(), t.host.size());
  } else {
    X509_VERIFY_PARAM_set1_ip_asc(param, t.host.c_str());
  }
  tcp::resolver resolver(executor);
  auto results = co_await resolver.async_resolve(t.host, t.port, asio::use_awaitable);
  co_await stream.next_layer().async_connect(results, asio::use_awaitable);
  co_await stream.async_handshake(ssl::stream_base::client, asio::use_awaitable);
}

std::string host_header(const Target& t) {
  const bool v6 = t.host.find(':') != std::string::npos;
  std::string h = v6 ? "[" + t.host + "]" : t.host;
  if (t.port != "443") h += ":" + t.port;
  return h;
}

std::string language_tag() {
  auto doc = settings::load_settings();
  return settings::resolve_language_value(doc ? doc->language : "auto");
}

bool is_tchar(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

bool valid_header_value(std::string_view v) {
  for (unsigned char c : v) {
    if (c == '\r' || c == '\n' || c == 0) return false;
  }
  return true;
}

bool valid_header_name(std::string_view n) {
  if (n.empty()) return false;
  for (char c : n) {
    if (!is_tchar(c)) return false;
  }
  return true;
}

}  // namespace

std::string base_url() {
  const auto held = state_parts();
  auto& cells = held->http;
  std::call_once(cells.base_once, [&] {
    std::string chosen = TALVENOR_API_BASE_URL;
    if (const char* env = std::getenv("TALVENOR_API_BASE"); env != nullptr && *env != '\0') {
      if (parse_https(env)) {
        chosen = env;
      } else {
        LOG_WARN("[Http] TALVENOR_API_BASE https adresi degil, yok sayildi");
      }
    }
    while (chosen.ends_with('/')) chosen.pop_back();
    cells.base = std::move(chosen);
  });
  return cells.base;
}

std::string url(std::string_view path) {
  while (path.starts_with('/')) path.remove_prefix(1);
  std::string_view prefix = "customer/v1";
  for (std::string_view common : {"config/app", "store/item", "ticket/category"}) {
    if (path == common ||
        (path.starts_with(common) && (path[common.size()] == '/' || path[common.size()] == '?'))) {
      prefix = "common/v1";
      break;
    }
  }
  std::string out = base_url();
  out += '/';
  out += prefix;
  out += '/';
  out += path;
  return out;
}

bool valid_method(std::string_view method) {
  if (method.empty()) return false;
  for (char c : method) {
    if (!is_tchar(c)) return false;
  }
  return true;
}

nlohmann::json normalize_body(std::uint16_t status, nlohmann::json body) {
  if (status != 429) return body;
  if (!body.is_object()) body = nlohmann::json::object();
  body["message"] = "too_many_requests";
  return body;
}

std::optional<nlohmann::json> data_of(const ApiResponse& response) {
  if (response.status != 200 || !response.body.is_object()) return std::nullopt;
  auto it = response.body.find("data");
  if (it == response.body.end() || it->is_null()) return std::nullopt;
  return *it;
}

namespace {

std::string pool_key(const Target& t) { return t.host + ":" + t.port; }

// A connection to `t`: an idle one of the pool, else a new one that offers
// the host's last TLS session.
struct Lease {
  std::unique_ptr<Stream> stream;
  bool reused = false;
};

using Deadline = std::chrono::steady_clock::time_point;

asio::awaitable<Lease> lease(ConnectionPool& pool, const Target& t, Deadline deadline) {
  const auto key = pool_key(t);
  if (auto idle = pool.take(key)) co_return Lease{std::move(idle), true};
  const auto executor = co_await asio::this_coro::executor;
  auto stream = std::make_unique<Stream>(executor, tls_context(state_parts()->http));
  pool.prepare(key, *stream);
  co_await open(*stream, t, deadline - std::chrono::steady_clock::now());
  pool.opened(*stream);
  co_return Lease{std::move(stream), false};
}

struct Exchanged {
  ApiResponse response;
  bool whole = false;  // the answer arrived to its end
  bool keep = false;   // the connection may carry another request
};
struct Failed {
  beast::error_code error;
  bool nothing_back = false;  // not a byte of an answer arrived
};

asio::awaitable<std::expected<Exchanged, Failed>> exchange(Stream& stream, const bhttp::request<bhttp::string_body>& req,
                                                           Deadline deadline) {
  stream.next_layer().expires_at(deadline);
  auto [wec, wn] = co_await bhttp::async_write(stream, req, asio::as_tuple(asio::use_awaitable));
  (void)wn;
  if (wec) co_return std::unexpected(Failed{wec, true});
  beast::flat_buffer buffer;
  bhttp::response_parser<bhttp::string_body> parser;
  parser.body_limit(kMaxBody);
  auto [hec, hn] = co_await bhttp::async_read_header(stream, buffer, parser, asio::as_tuple(asio::use_awaitable));
  (void)hn;
  if (hec) co_return std::unexpected(Failed{hec, !parser.got_some() && buffer.size() == 0});
  Exchanged out;
  out.response.status = static_cast<std::uint16_t>(parser.get().result_int());
  // A body that does not arrive whole (time-out, too large, cut) reads as null.
  auto [ec, n] = co_await bhttp::async_read(stream, buffer, parser, asio::as_tuple(asio::use_awaitable));
  (void)n;
  if (!ec) {
    out.response.body = nlohmann::json::parse(parser.get().body(), nullptr, false);
    if (out.response.body.is_discarded()) out.response.body = nullptr;
    out.whole = true;
    out.keep = parser.get().keep_alive() && buffer.size() == 0;
  }
  co_return out;
}

// A server may close an idle connection just as a request goes out on it:
// when the connection ended before a byte came back, the request goes once
// more on a new connection. A request that ran out of time does not.
bool worth_retrying(const Lease& used, const Failed& failed) {
  if (!used.reused || !failed.nothing_back) return false;
  const auto& e = failed.error;
  return e == asio::error::eof || e == asio::error::connection_reset || e == asio::error::broken_pipe ||
         e == ssl::error::stream_truncated || e == bhttp::error::end_of_stream;
}

asio::awaitable<Result> send(std::string method, std::string path, std::optional<nlohmann::json> body,
                             std::optional<std::string> bearer, std::optional<rt::Duration> timeout,
                             std::optional<Header> extra, bool with_language = true) {
  const std::string full = url(path);
  if (!valid_method(method)) co_return std::unexpected(std::string("bad_method"));
  const auto target = parse_https(full);
  if (!target) co_return std::unexpected(std::string("network: invalid API address"));
  if (extra && (!valid_header_name(extra->first) || !valid_header_value(extra->second))) {
    co_return std::unexpected(std::string("network: invalid header value"));
  }
  const std::string language = with_language ? language_tag() : std::string();
  if (bearer && !valid_header_value(*bearer)) co_return std::unexpected(std::string("network: invalid header value"));

  bhttp::request<bhttp::string_body> req;
  req.method_string(method);
  req.target(target->path);
  req.version(11);
  req.set(bhttp::field::host, host_header(*target));
  req.set(bhttp::field::accept, "application/json");
  if (with_language) req.set(bhttp::field::accept_language, language);
  if (extra) req.set(extra->first, extra->second);
  if (bearer) req.set(bhttp::field::authorization, "Bearer " + *bearer);
  if (body) {
    req.set(bhttp::field::content_type, "application/json");
    req.body() = body->dump();
  }
  req.keep_alive(true);
  req.prepare_payload();

  const auto executor = co_await asio::this_coro::executor;
  auto& pool = pool_of(executor);
  // One deadline for the whole request, a second attempt included.
  const auto deadline = std::chrono::steady_clock::now() +
                        std::chrono::duration_cast<std::chrono::steady_clock::duration>(timeout.value_or(kWholeRequest));
  for (int attempt = 0;; ++attempt) {
    Lease used;
    std::expected<Exchanged, Failed> done;
    try {
      used = co_await lease(pool, *target, deadline);
      if (used.reused) pool.note_reused();
      done = co_await exchange(*used.stream, req, deadline);
    } catch (const boost::system::system_error& e) {
      co_return std::unexpected("network: " + e.code().message());
    }
    if (!done) {
      if (attempt == 0 && worth_retrying(used, done.error())) continue;
      co_return std::unexpected("network: " + done.error().error.message());
    }
    // After a whole answer the connection was sound, whether or not it stays.
    if (done->whole) pool.remember_session(pool_key(*target), *used.stream);
    if (done->keep) {
      pool.put(pool_key(*target), std::move(used.stream));
    } else if (done->whole) {
      ConnectionPool::retire(*used.stream);
    }
    done->response.body = normalize_body(done->response.status, std::move(done->response.body));
    co_return std::move(done->response);
  }
}

}  // namespace

asio::awaitable<Result> request_with_header(std::string method, std::string path, std::optional<nlohmann::json> body,
                                            bool authenticated, std::optional<rt::Duration> timeout,
                                            std::optional<Header> extra) {
  std::optional<std::string> bearer = authenticated ? session::token() : std::nullopt;
  const bool carried = bearer.has_value();
  auto r = co_await send(std::move(method), std::move(path), std::move(body), std::move(bearer), timeout,
                         std::move(extra));
  if (r && r->status == 401 && carried) session::clear_session("expired");
  co_return r;
}

asio::awaitable<Result> request_as(std::string token, std::string method, std::string path) {
  co_return co_await send(std::move(method), std::move(path), std::nullopt, std::move(token), std::nullopt,
                          std::nullopt);
}

asio::awaitable<Result> request_bearer(std::string token, std::string method, std::string path,
                                       std::optional<nlohmann::json> body, rt::Duration timeout) {
  co_return co_await send(std::move(method), std::move(path), std::move(body), std::move(token), timeout,
                          std::nullopt, false);
}

asio::awaitable<Result> request_with_deadline(std::string method, std::string path, std::optional<nlohmann::json> body,
                                              bool authenticated, std::optional<rt::Duration> timeout) {
  co_return co_await request_with_header(std::move(method), std::move(path), std::move(body), authenticated, timeout,
                                         std::nullopt);
}

asio::awaitable<Result> request(std::string method, std::string path, std::optional<nlohmann::json> body,
                                bool authenticated) {
  co_return co_await request_with_deadline(std::move(method), std::move(path), std::move(body), authenticated,
                                           std::nullopt);
}

asio::awaitable<Result> get(std::string path, bool authenticated) {
  co_return co_await request("GET", std::move(path), std::nullopt, authenticated);
}

asio::awaitable<Result> post(std::string path, nlohmann::json body, bool authenticated) {
  co_return co_await request("POST", std::move(path), std::move(body), authenticated);
}

asio::awaitable<std::expected<Asset, std::string>> download_asset(std::string address, std::size_t max_size) {
  const auto target = parse_https(address);
  if (!target) co_return std::unexpected(std::string("network: only https addresses"));
  auto executor = co_await asio::this_coro::executor;
  Stream stream(executor, tls_context(state_parts()->http));
  Asset asset;
  beast::flat_buffer buffer;
  bhttp::response_parser<bhttp::string_body> parser;
  parser.body_limit(max_size);
  try {
    co_await open(stream, *target, kAssetTimeout);
    bhttp::request<bhttp::string_body> req{bhttp::verb::get, target->path, 11};
    req.set(bhttp::field::host, host_header(*target));
    req.keep_alive(false);
    co_await bhttp::async_write(stream, req, asio::use_awaitable);
    // A Content-Length beyond the limit stops the read with the head.
    auto [ec, n] = co_await bhttp::async_read_header(stream, buffer, parser, asio::as_tuple(asio::use_awaitable));
    (void)n;
    if (ec == bhttp::error::body_limit) {
      const unsigned status = parser.get().result_int();
      if (status != 200) co_return std::unexpected("status: " + std::to_string(status));
      co_return std::unexpected(std::string("too_large"));
    }
    if (ec) throw boost::system::system_error(ec);
  } catch (const boost::system::system_error& e) {
    co_return std::unexpected("network: " + e.code().message());
  }
  const unsigned status = parser.get().result_int();
  if (status != 200) co_return std::unexpected("status: " + std::to_string(status));
  if (auto it = parser.get().find(bhttp::field::content_type); it != parser.get().end()) {
    std::string_view v = it->value();
    bool printable = true;
    for (unsigned char c : v) printable = printable && (c == '\t' || (c >= 32 && c <= 126));
    if (printable) asset.content_type = std::string(v);
  }
  // The limit stops the read as soon as it is passed (Content-Length or bytes).
  auto [ec, n] = co_await bhttp::async_read(stream, buffer, parser, asio::as_tuple(asio::use_awaitable));
  (void)n;
  if (ec == bhttp::error::body_limit) co_return std::unexpected(std::string("too_large"));
  if (ec) co_return std::unexpected("body: " + ec.message());
  asset.bytes = std::move(parser.get().body());
  co_return asset;
}

asio::awaitable<std::expected<unsigned, std::string>> get_streamed(std::string address, std::vector<Header> headers,
                                                                   std::uint64_t max_size, ChunkSink sink) {
  const auto target = parse_https(address);
  if (!target) co_return std::unexpected(std::string("network: only https addresses"));
  for (const auto& [name, value] : headers) {
    if (!valid_header_name(name) || !valid_header_value(value)) co_return std::unexpected("bad header " + name);
  }
  auto executor = co_await asio::this_coro::executor;
  Stream stream(executor, tls_context(state_parts()->http));
  beast::flat_buffer buffer;
  bhttp::response_parser<bhttp::buffer_body> parser;
  parser.body_limit(max_size);
  std::optional<std::uint64_t> total;
  try {
    co_await open(stream, *target, kAssetTimeout);
    bhttp::request<bhttp::empty_body> req{bhttp::verb::get, target->path, 11};
    req.set(bhttp::field::host, host_header(*target));
    for (const auto& [name, value] : headers) req.set(name, value);
    req.keep_alive(false);
    stream.next_layer().expires_after(kWholeRequest);
    co_await bhttp::async_write(stream, req, asio::use_awaitable);
    auto [ec, n] = co_await bhttp::async_read_header(stream, buffer, parser, asio::as_tuple(asio::use_awaitable));
    (void)n;
    const unsigned status = parser.get().result_int();
    if (ec == bhttp::error::body_limit) {
      if (status != 200) co_return status;
      co_return std::unexpected(std::string("too_large"));
    }
    if (ec) throw boost::system::system_error(ec);
    if (status != 200) co_return status;
    if (auto length = parser.content_length()) total = *length;
    std::vector<char> chunk(64 * 1024);
    while (!parser.is_done()) {
      parser.get().body().data = chunk.data();
      parser.get().body().size = chunk.size();
      // Each piece gets its own deadline: a large package may take long as a whole.
      stream.next_layer().expires_after(kWholeRequest);
      auto [rec, rn] = co_await bhttp::async_read(stream, buffer, parser, asio::as_tuple(asio::use_awaitable));
      (void)rn;
      if (rec == bhttp::error::need_buffer) rec = {};
      if (rec == bhttp::error::body_limit) co_return std::unexpected(std::string("too_large"));
      if (rec) co_return std::unexpected("body: " + rec.message());
      const std::size_t got = chunk.size() - parser.get().body().size;
      if (got == 0) continue;
      if (auto taken = sink(std::string_view(chunk.data(), got), total); !taken) co_return std::unexpected(taken.error());
    }
  } catch (const boost::system::system_error& e) {
    co_return std::unexpected("network: " + e.code().message());
  }
  co_return 200u;
}

}  // namespace talvenor::cloud::http
