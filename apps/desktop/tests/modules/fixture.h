// What the module tests share: the pages' events caught in memory, the
// program's runtime, a signing key of the test's own that the catalog
// trusts, and a bounded wait.
#pragma once

#include "app/app.h"
#include "cloud/state.h"
#include "modules/catalog.h"
#include "modules/runtime.h"
#include "modules/state.h"
#include "talvenor/rt/task.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <sodium.h>

#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace talvenor::modules::testing {

using nlohmann::json;
using namespace std::chrono_literals;

class Pages final : public app::AppHandle {
 public:
  void emit(std::string_view event, const json& payload) override {
    std::lock_guard lock(mutex_);
    events_.emplace_back(std::string(event), payload);
  }
  void reveal_main() override {}
  std::vector<json> of(const std::string& name) {
    std::lock_guard lock(mutex_);
    std::vector<json> out;
    for (auto& [n, p] : events_) {
      if (n == name) out.push_back(p);
    }
    return out;
  }
  void clear() {
    std::lock_guard lock(mutex_);
    events_.clear();
  }

 private:
  std::mutex mutex_;
  std::vector<std::pair<std::string, json>> events_;
};

struct Signer {
  Signer() {
    if (sodium_init() < 0) throw std::runtime_error("libsodium");
    crypto_sign_keypair(pk.data(), sk);
  }
  // A store item signed with this key.
  json item(const std::string& key, std::int64_t version = 3, json extra = json::object()) const {
    json it = {{"key", key}, {"version", version}, {"payload", "pkg-" + key}, {"name", "Name " + key},
               {"summary", "Summary " + key}, {"requires_confirmation", false}, {"requires_install", true}};
    for (auto& [k, v] : extra.items()) it[k] = v;
    return sign(it);
  }
  json sign(json it) const {
    const auto message = catalog::signed_message(it.value("key", ""), it.value("version", std::int64_t{-1}),
                                                 it.value("payload", ""));
    unsigned char sig[crypto_sign_BYTES];
    crypto_sign_detached(sig, nullptr, reinterpret_cast<const unsigned char*>(message.data()), message.size(), sk);
    char b64[sodium_base64_ENCODED_LEN(crypto_sign_BYTES, sodium_base64_VARIANT_ORIGINAL)];
    sodium_bin2base64(b64, sizeof b64, sig, sizeof sig, sodium_base64_VARIANT_ORIGINAL);
    it["signature"] = b64;
    return it;
  }
  catalog::PublicKey pk{};
  unsigned char sk[crypto_sign_SECRETKEYBYTES];
};

inline bool eventually(const std::function<bool()>& done, std::chrono::milliseconds deadline = 20s) {
  const auto until = std::chrono::steady_clock::now() + deadline;
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

// The program's globals as a test run needs them: its own pages, runtime
// and key; operations run on the blocking pool as in the program.
class ModulesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    new_run();
    app::set_handle(pages);
    app::set_executor(rt.executor());
    app::set_blocking_executor(rt.blocking_executor());
  }
  // What the modules held is gone, as in a new run of the program; the
  // store's key and the operations' hooks are this test's again.
  void new_run() {
    state.reset();
    state.emplace();
    catalog::set_store_key(signer.pk);
    runtime::set_hooks({[this] { ++registrations; }, {}});
  }
  void TearDown() override {
    // Operations still running finish before the globals go.
    eventually([] {
      for (const auto* m : runtime::registry()) {
        if (runtime::build_descriptor(*m).install_state == views::InstallState::Installing) return false;
      }
      return true;
    });
    runtime::set_hooks({});
  }
  template <class T>
  T run(boost::asio::awaitable<T> task) {
    auto f = boost::asio::co_spawn(rt.executor(), std::move(task), boost::asio::use_future);
    if (f.wait_for(30s) != std::future_status::ready) throw std::runtime_error("task did not finish");
    return f.get();
  }
  // The last "module:changed" of `key`, or null.
  json last_changed(const std::string& key) {
    json last;
    for (auto& p : pages->of("module:changed")) {
      if (p["key"] == key) last = p;
    }
    return last;
  }

  app::State app_state;  // outlives the runtime and the modules' work
  cloud::State cloud_state;  // the account and configuration the modules ask of the cloud
  std::optional<State> state;
  Signer signer;
  ::talvenor::rt::Runtime rt;
  std::shared_ptr<Pages> pages = std::make_shared<Pages>();
  std::atomic<int> registrations{0};
};

}  // namespace talvenor::modules::testing
