// Time per cloud request on the client's shared keep-alive connection,
// beside the same request on a connection of its own (TCP connect and a
// full TLS handshake each time, as every request paid before the pool),
// against a TLS server on 127.0.0.1, in one run.
//
//   cloud_pool_bench [requests]
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "cloud/http.h"
#include "cloud/state.h"
#include "process.h"
#include "talvenor/rt/task.h"
#include "temp_home.h"
#include "tls_server.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/beast/ssl.hpp>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = beast::http;
using namespace talvenor;
using Clock = std::chrono::steady_clock;

// The request the client made before the pool: its own connection and a
// handshake without a session to resume.
asio::awaitable<unsigned> fresh_get(asio::ssl::context& tls, std::uint16_t port) {
  auto executor = co_await asio::this_coro::executor;
  beast::ssl_stream<beast::tcp_stream> stream(executor, tls);
  X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(stream.native_handle()), "127.0.0.1");
  asio::ip::tcp::resolver resolver(executor);
  auto results = co_await resolver.async_resolve("127.0.0.1", std::to_string(port), asio::use_awaitable);
  co_await stream.next_layer().async_connect(results, asio::use_awaitable);
  co_await stream.async_handshake(asio::ssl::stream_base::client, asio::use_awaitable);
  bhttp::request<bhttp::string_body> req{bhttp::verb::get, "/api/customer/v1/count", 11};
  req.set(bhttp::field::host, "127.0.0.1:" + std::to_string(port));
  req.set(bhttp::field::accept, "application/json");
  req.keep_alive(false);
  co_await bhttp::async_write(stream, req, asio::use_awaitable);
  beast::flat_buffer buffer;
  bhttp::response<bhttp::string_body> res;
  co_await bhttp::async_read(stream, buffer, res, asio::use_awaitable);
  co_return res.result_int();
}

asio::awaitable<unsigned> pooled_get() {
  auto r = co_await cloud::http::get("/count", false);
  co_return r ? r->status : 0u;
}

template <class Make>
double micros_per_request(rt::Runtime& runtime, int requests, Make make) {
  const auto start = Clock::now();
  for (int i = 0; i < requests; ++i) {
    auto f = asio::co_spawn(runtime.executor(), make(), asio::use_future);
    if (f.get() != 200) {
      std::fprintf(stderr, "request %d failed\n", i);
      std::exit(1);
    }
  }
  return std::chrono::duration<double, std::micro>(Clock::now() - start).count() / requests;
}

}  // namespace

int main(int argc, char** argv) {
  const int requests = argc > 1 ? std::atoi(argv[1]) : 300;
  test::TempDir dir;
  talvenor::testing::TempHome home;
  cloud::testing::TlsServer server(dir.path());
  const auto base = "https://127.0.0.1:" + std::to_string(server.port()) + "/api";
  ::setenv("TALVENOR_API_BASE", base.c_str(), 1);
  ::setenv("SSL_CERT_FILE", server.certificate().c_str(), 1);
  asio::ssl::context tls(asio::ssl::context::tls_client);
  tls.load_verify_file(server.certificate().string());
  tls.set_verify_mode(asio::ssl::verify_peer);

  cloud::State cloud;  // one trust store and base address for the run, as in the program
  rt::Runtime runtime;
  const auto port = server.port();
  // Both paths warmed up: the first request pays for the settings and the trust store.
  micros_per_request(runtime, 10, [] { return pooled_get(); });
  micros_per_request(runtime, 10, [&] { return fresh_get(tls, port); });
  const double fresh = micros_per_request(runtime, requests, [&] { return fresh_get(tls, port); });
  const auto accepted = server.accepted();
  const double pooled = micros_per_request(runtime, requests, [] { return pooled_get(); });
  std::printf("cloud request over TLS on 127.0.0.1, %d requests each\n", requests);
  std::printf("  fresh connection per request: %8.1f us/request\n", fresh);
  std::printf("  shared keep-alive connection: %8.1f us/request (%zu new connections)\n", pooled,
              server.accepted() - accepted);
  std::printf("  saved per request:            %8.1f us, fresh/pooled = %.2f\n", fresh - pooled, fresh / pooled);
  return 0;
}
