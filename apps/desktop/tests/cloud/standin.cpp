// The stand-in's HTTPS client, compiled once for every suite that starts it.
// Only the constructor names the program, and it is not compiled here.
#ifndef TALVENOR_CLOUD_STANDIN
#define TALVENOR_CLOUD_STANDIN "cloud_standin"
#endif
#include "standin.h"

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

namespace talvenor::cloud::testing {

// The target goes out unchanged, so callers pass the whole path. Connection, TLS and HTTP read or
// write errors throw out of the call, while an HTTP error status is returned as a normal result.
std::pair<int, nlohmann::json> StandIn::call(const std::string& method, const std::string& target,
                                             const nlohmann::json& body, const std::string& bearer) const {
  namespace asio = boost::asio;
  namespace beast = boost::beast;
  namespace http = beast::http;
  asio::io_context io;
  asio::ssl::context tls(asio::ssl::context::tls_client);
  tls.load_verify_file(ca().string());
  tls.set_verify_mode(asio::ssl::verify_peer);
  asio::ssl::stream<asio::ip::tcp::socket> stream(io, tls);
  asio::ip::tcp::resolver resolver(io);
  asio::connect(stream.next_layer(), resolver.resolve(where_.address, std::to_string(port_)));
  stream.handshake(asio::ssl::stream_base::client);
  http::request<http::string_body> req{http::string_to_verb(method), target, 11};
  req.set(http::field::host, where_.name);
  if (!bearer.empty()) req.set(http::field::authorization, "Bearer " + bearer);
  // The default body is a JSON null, which sends neither content nor content type. An empty object
  // is not null, so control() without a body still posts "{}".
  if (!body.is_null()) {
    req.set(http::field::content_type, "application/json");
    req.body() = body.dump();
  }
  req.keep_alive(false);
  // This computes the length headers from the body, so it has to come after the body is set.
  req.prepare_payload();
  http::write(stream, req);
  beast::flat_buffer buffer;
  http::response<http::string_body> res;
  http::read(stream, buffer, res);
  // With exceptions switched off, text that is not JSON parses to a discarded value. It is
  // returned as null, so the caller still gets the status.
  auto parsed = nlohmann::json::parse(res.body(), nullptr, false);
  return {static_cast<int>(res.result_int()), parsed.is_discarded() ? nlohmann::json() : parsed};
}

}  // namespace talvenor::cloud::testing
