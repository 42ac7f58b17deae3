// The cloud client's shared connections against a TLS server on 127.0.0.1
// that counts what it accepts: requests share one keep-alive connection, a
// connection the server closed while idle is replaced without failing the
// request, new connections resume the TLS session, and many tasks at once
// share the pool without more idle connections than it keeps.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "cloud/http.h"
#include "cloud/http_pool.h"
#include "cloud/state.h"
#include "process.h"
#include "talvenor/rt/clock.h"
#include "talvenor/rt/task.h"
#include "temp_home.h"
#include "tls_server.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include <future>
#include <thread>

namespace talvenor::cloud {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// One server for the whole run: the client reads its base address once.
std::unique_ptr<talvenor::test::TempDir> dir;
std::unique_ptr<testing::TlsServer> server;

bool eventually(const std::function<bool()>& done) {
  const auto until = std::chrono::steady_clock::now() + 20s;
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

class CloudPool : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (server) return;
    dir = std::make_unique<talvenor::test::TempDir>();
    server = std::make_unique<testing::TlsServer>(dir->path());
    // Before the first request: the base and the trust store are read once.
    const auto base = "https://127.0.0.1:" + std::to_string(server->port()) + "/api";
    ::setenv("TALVENOR_API_BASE", base.c_str(), 1);
    ::setenv("SSL_CERT_FILE", server->certificate().c_str(), 1);
  }
  void SetUp() override { server->set_mode(testing::TlsServer::Mode::keep); }

  State cloud;

  // One GET on the runtime; the "n" the server numbered it with.
  int get(rt::Runtime& runtime) {
    auto f = asio::co_spawn(runtime.executor(), http::get("/count", false), asio::use_future);
    if (f.wait_for(30s) != std::future_status::ready) throw std::runtime_error("request did not finish");
    auto r = f.get();
    EXPECT_TRUE(r) << (r ? "" : r.error());
    if (!r) return -1;
    EXPECT_EQ(r->status, 200);
    auto data = http::data_of(*r);
    return data ? data->value("n", -1) : -1;
  }
  http::ConnectionPool& pool(rt::Runtime& runtime) { return http::pool_of(runtime.executor()); }
  std::string key() const { return "127.0.0.1:" + std::to_string(server->port()); }

  // The language header reads the settings: a home of the test's own.
  ::talvenor::testing::TempHome home;
};

TEST_F(CloudPool, RequestsShareOneKeepAliveConnection) {
  rt::Runtime runtime;
  const auto accepted = server->accepted();
  const auto first = get(runtime);
  EXPECT_EQ(get(runtime), first + 1);
  EXPECT_EQ(get(runtime), first + 2);
  EXPECT_EQ(server->accepted(), accepted + 1);
  EXPECT_EQ(pool(runtime).counters().reused, 2u);
  EXPECT_EQ(pool(runtime).idle(key()), 1u);
}

TEST_F(CloudPool, AConnectionTheServerClosedWhileIdleIsReplaced) {
  rt::Runtime runtime;
  const auto accepted = server->accepted();
  const auto resumed = server->resumed();
  get(runtime);
  server->close_idle();
  ASSERT_TRUE(eventually([] { return server->open_connections() == 0; }));
  EXPECT_GT(get(runtime), 0);
  EXPECT_EQ(server->accepted(), accepted + 2);
  EXPECT_EQ(server->resumed(), resumed + 1) << "the new connection resumes the TLS session";
  EXPECT_EQ(pool(runtime).counters().resumed, 1u);
}

// The server closes the connection as the request arrives on it, as one
// whose idle limit ran out at that moment: the request goes again.
TEST_F(CloudPool, ARequestTheServerDroppedOnAReusedConnectionGoesAgain) {
  rt::Runtime runtime;
  server->set_mode(testing::TlsServer::Mode::drop_second);
  const auto accepted = server->accepted();
  const auto requests = server->requests();
  get(runtime);
  EXPECT_GT(get(runtime), 0);
  EXPECT_EQ(server->accepted(), accepted + 2);
  EXPECT_EQ(server->requests(), requests + 3) << "one of them dropped";
}

TEST_F(CloudPool, AnIdleConnectionPastItsLimitIsNotOffered) {
  rt::ManualClock clock;
  rt::ScopedDefaultClock scoped(clock);
  rt::Runtime runtime;
  const auto accepted = server->accepted();
  get(runtime);
  clock.advance(http::ConnectionPool::kIdleFor - 1s);
  get(runtime);
  EXPECT_EQ(server->accepted(), accepted + 1);
  clock.advance(http::ConnectionPool::kIdleFor);
  get(runtime);
  EXPECT_EQ(server->accepted(), accepted + 2);
}

// Requests of many tasks at once each get a connection of their own; the
// pool keeps no more of them than its bound.
TEST_F(CloudPool, ConcurrentRequestsShareTheBoundedPool) {
  rt::Runtime runtime{rt::RuntimeOptions{.worker_threads = 4, .blocking_threads = 1}};
  const auto accepted = server->accepted();
  for (int round = 0; round < 3; ++round) {
    std::vector<std::future<http::Result>> answers;
    for (int i = 0; i < 12; ++i) {
      answers.push_back(asio::co_spawn(runtime.executor(), http::get("/count", false), asio::use_future));
    }
    for (auto& a : answers) {
      ASSERT_EQ(a.wait_for(30s), std::future_status::ready);
      auto r = a.get();
      ASSERT_TRUE(r) << r.error();
      EXPECT_EQ(r->status, 200);
    }
    EXPECT_LE(pool(runtime).idle(key()), http::ConnectionPool::kIdlePerHost);
  }
  EXPECT_LT(server->accepted(), accepted + 36) << "later rounds reuse connections";
  EXPECT_GT(pool(runtime).counters().reused, 0u);
}

}  // namespace
}  // namespace talvenor::cloud
