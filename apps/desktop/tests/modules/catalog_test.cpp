// The catalog against the cloud stand-in as a second process: signed pages
// and items, the 60-second caches and their fallbacks, the cache files, the
// icons; and the module operations whose store gate asks it.
#include "../support/contract_check.h"
#include "base/fs_util.h"
#include "base/paths.h"
#include "fixture.h"
#include "cloud/session.h"
#include "modules/marker.h"
#include "standin.h"

#include <filesystem>

namespace talvenor::modules::testing {
namespace {

cloud::testing::StandIn* standin = nullptr;

class Catalog : public ModulesTest {
 protected:
  static void SetUpTestSuite() {
    standin = new cloud::testing::StandIn();
    ::setenv("TALVENOR_API_BASE", standin->base().c_str(), 1);
    ::setenv("SSL_CERT_FILE", standin->ca().c_str(), 1);
  }
  static void TearDownTestSuite() {
    delete standin;
    standin = nullptr;
  }
  void SetUp() override {
    ModulesTest::SetUp();
    // The request counts and scripted failures of one test must not reach the next. The marker is
    // cleared separately because new_run() rebuilds only the in-memory State, and some tests end
    // with monitor-control enabled.
    standin->control("reset");
    (void)marker::disable("monitor-control");
  }
  // The default of ten keeps every list used here on one page. Pass a smaller size to get a second
  // page.
  void set_items(json items, int page_size = 10) {
    standin->control("store", {{"items", std::move(items)}, {"page_size", page_size}});
  }
  // Each answer the pages would get, held to the command's declaration.
  static std::expected<nlohmann::ordered_json, std::string> declared(
      std::string_view command, std::expected<nlohmann::ordered_json, std::string> r) {
    // Errors skip the check and pass through unchanged, so tests can compare their codes. EXPECT
    // is needed here because gtest's ASSERT macros only work in functions returning void.
    if (r) {
      EXPECT_TRUE(test_contract::no_problems(test_contract::answer_problems(command, json(*r))));
    }
    return r;
  }
  // run() blocks until the coroutine ends and throws after 30 seconds, so a hung request fails the
  // test instead of stalling the suite.
  std::expected<nlohmann::ordered_json, std::string> page(std::optional<std::uint32_t> n, bool force = false) {
    return declared("store_catalog", run(catalog::store_catalog(n, force)));
  }
  std::expected<nlohmann::ordered_json, std::string> detail(const std::string& key, bool force = false) {
    return declared("store_item_detail", run(catalog::store_item_detail(key, force)));
  }
  // Counting at the server is how a test tells an answer from memory from one that was fetched.
  std::size_t page_requests() { return standin->requests_to("/store/item").size(); }
};

TEST_F(Catalog, PagesJoinLocalDescriptorsAndDropWhatDoesNotVerifyOrIsNotLocal) {
  // The signature covers key, version and payload, so changing the payload after signing breaks
  // it. Of the five entries sent, "elsewhere" is correctly signed but has no local module, and
  // only vpn survives.
  auto tampered = signer.item("monitor-control");
  tampered["payload"] = "changed";
  auto unsigned_item = json{{"key", "vpn"}, {"name", "no signature"}};
  set_items({signer.item("vpn", 3, {{"min_app_version", "99.0"}}), tampered, unsigned_item,
             signer.item("elsewhere"), json("not an object")});
  auto r = page(std::nullopt);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ((*r)["page"], 1);
  EXPECT_EQ((*r)["hasMore"], false);
  EXPECT_FALSE(r->contains("contentUnavailable"));
  ASSERT_EQ((*r)["items"].size(), 1u);
  const auto& item = (*r)["items"][0];
  EXPECT_EQ(item["key"], "vpn");
  // An item that needs a newer application stays in the list and is flagged, not dropped.
  EXPECT_EQ(item["updateRequired"], true);
  EXPECT_EQ(item["module"]["key"], "vpn");
  EXPECT_EQ(item["name"], "Name vpn");  // members the catalog does not read pass on
  const auto logged = standin->requests_to("/store/item");
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_EQ(logged[0]["target"], "/api/common/v1/store/item?environment=1&page=1");
  EXPECT_EQ(logged[0]["authorization"], "");
}

TEST_F(Catalog, FreshPagesAreServedFromMemoryAndFallBackWhenTheCloudFails) {
  // Two items at one per page give two pages, so page 1 must report more.
  set_items({signer.item("vpn"), signer.item("monitor-control")}, 1);
  ASSERT_TRUE(page(0));
  EXPECT_EQ((*page(1))["hasMore"], true);
  EXPECT_EQ(page_requests(), 1u);  // page 0 is page 1, and it is fresh
  ASSERT_TRUE(page(2));
  EXPECT_EQ(page_requests(), 2u);

  // With times 0 the failure stays for all the calls below; the item detail test uses times 1 to
  // fail a single request.
  standin->control("script", {{"path", "/api/common/v1/store/item"}, {"status", 500}, {"times", 0}});
  auto forced = page(1, true);  // forced past the fresh copy, the failure falls back to it
  ASSERT_TRUE(forced);
  EXPECT_EQ((*forced)["contentUnavailable"], true);
  EXPECT_EQ((*forced)["items"].size(), 1u);
  // Without ageing, page 2 would still be fresh and would be answered from memory, without the
  // contentUnavailable flag.
  catalog::testing::make_stale();
  auto stale = page(2);
  ASSERT_TRUE(stale);
  EXPECT_EQ((*stale)["contentUnavailable"], true);
  EXPECT_EQ(page(3).error(), "catalog_unavailable");  // no cache, and offline serves page 1 only
}

TEST_F(Catalog, WithoutCloudOrCachePageOneIsTheOfflineCatalogOfPresentModules) {
  standin->control("script", {{"path", "/api/common/v1/store/item"}, {"status", 503}, {"times", 0}});
  // With no module present the offline catalog would be empty, and that is reported as an error,
  // not as an empty page.
  EXPECT_EQ(page(1).error(), "catalog_unavailable");  // nothing is installed
  ASSERT_TRUE(marker::enable("monitor-control"));
  auto r = page(1);
  ASSERT_TRUE(r);
  EXPECT_EQ((*r)["hasMore"], false);
  EXPECT_EQ((*r)["contentUnavailable"], true);
  ASSERT_EQ((*r)["items"].size(), 1u);
  EXPECT_EQ((*r)["items"][0]["key"], "monitor-control");
  EXPECT_EQ((*r)["items"][0]["module"]["installState"], "installed");
}

TEST_F(Catalog, ItemDetailsAreVerifiedCachedAndForgottenOn404) {
  auto bad = signer.item("vpn");
  // A 64-byte signature is 88 base64 characters ending in "==". Keeping 86 leaves every signature
  // bit intact, so this checks that the unpadded form itself is refused.
  bad["signature"] = bad["signature"].get<std::string>().substr(0, 86);  // padding cut off
  set_items({bad});
  EXPECT_EQ(detail("vpn").error(), "signature_invalid");

  set_items({signer.item("vpn"), signer.item("monitor-control")});
  ASSERT_TRUE(page(1));
  auto d = detail("vpn");
  ASSERT_TRUE(d) << d.error();
  EXPECT_FALSE(d->contains("contentUnavailable"));
  EXPECT_EQ((*d)["module"]["key"], "vpn");
  // One request got the refused answer and one the good one. So a refusal is not cached, and
  // having vpn on the cached page does not spare the detail request.
  EXPECT_EQ(standin->requests_to("/store/item/vpn").size(), 2u);
  ASSERT_TRUE(detail("vpn"));
  EXPECT_EQ(standin->requests_to("/store/item/vpn").size(), 2u);  // fresh: no request

  // Forcing skips the fresh copy, and the single 500 then makes the cached detail answer with the
  // flag set.
  standin->control("script", {{"path", "/api/common/v1/store/item/vpn"}, {"status", 500}, {"times", 1}});
  auto stale = detail("vpn", true);
  ASSERT_TRUE(stale);
  EXPECT_EQ((*stale)["contentUnavailable"], true);

  set_items({signer.item("monitor-control")});
  // A 500 keeps the cached detail, but a 404 is a definite answer and removes it. load_cache then
  // confirms that the copy on disk is gone too.
  EXPECT_EQ(detail("vpn", true).error(), "store_item_not_found");
  auto details = catalog::load_cache("store_details");
  ASSERT_TRUE(details);
  EXPECT_FALSE(details->contains("vpn"));
  // Unreachable afterwards: the cached page's item still answers.
  standin->control("script", {{"path", "/api/common/v1/store/item/*"}, {"status", 502}, {"times", 0}});
  // Page 1 was fetched while vpn was still listed and has not been reloaded, so it can still
  // supply the item. A key in neither cache has nothing to fall back to.
  auto from_page = detail("vpn");
  ASSERT_TRUE(from_page);
  EXPECT_EQ((*from_page)["contentUnavailable"], true);
  EXPECT_EQ(detail("nothing-here").error(), "catalog_unavailable");
}

TEST_F(Catalog, CacheFilesSurviveARestartAndABadTagReadsAsNoCache) {
  set_items({signer.item("vpn"), signer.item("monitor-control")});
  ASSERT_TRUE(page(1));
  ASSERT_TRUE(detail("monitor-control"));
  new_run();  // a new run
  catalog::restore_from_disk();
  // The wildcard fails both the list and the item addresses, so what follows can only come from
  // the restored files.
  standin->control("script", {{"path", "/api/common/v1/store/item*"}, {"status", 500}, {"times", 0}});
  auto r = page(1);
  ASSERT_TRUE(r);
  EXPECT_EQ((*r)["contentUnavailable"], true);
  EXPECT_EQ((*r)["items"].size(), 2u);
  auto d = detail("monitor-control");
  ASSERT_TRUE(d);
  EXPECT_EQ((*d)["key"], "monitor-control");

  // A copy edited on disk (a confirmation flag relaxed) is not believed.
  const auto path = base::config_dir() / "cache" / "store_index.json";
  // The file is JSON whose "data" member is itself JSON text, and the tag is computed over that
  // exact text. Hence the two parses here and the dump back into a string below.
  auto file = json::parse(*base::read_file(path));
  auto data = json::parse(file["data"].get<std::string>());
  // Only the data changes and the old tag stays, so the two no longer match. load_cache must then
  // return nothing and delete the file.
  data["items"][1]["requires_confirmation"] = !data["items"][1]["requires_confirmation"].get<bool>();
  file["data"] = data.dump();
  ASSERT_TRUE(base::write_file_atomic(path, file.dump()));
  EXPECT_FALSE(catalog::load_cache("store_index"));
  EXPECT_FALSE(std::filesystem::exists(path));
  // The key is this installation's own, not a constant of the program.
  EXPECT_EQ(std::filesystem::file_size(base::config_dir() / "cache" / "store.key"), 32u);
}

TEST_F(Catalog, IconsAreFetchedOncePerAddressAndEmbeddedIntoTheCaches) {
  const std::string base = "https://localhost:" + std::to_string(standin->port());
  // 524288 bytes is 512 KiB, the largest body accepted, and big.png is one byte over it.
  standin->control("store", {{"icons",
                              {{"/icons/a.png", {{"content_type", "image/png; charset=binary"}, {"body", "PNG"}}},
                               {"/icons/b.gif", {{"content_type", "image/gif"}, {"body", "GIF"}}},
                               {"/icons/big.png", {{"content_type", "image/png"}, {"size", 524289}}},
                               {"/icons/max.png", {{"content_type", "image/png"}, {"size", 524288}}}}}});
  set_items({signer.item("vpn", 3, {{"icon", base + "/icons/a.png"}}),
             signer.item("monitor-control", 3, {{"icon", base + "/icons/a.png"}})});
  ASSERT_TRUE(page(1));
  // The first page answer does not wait for icons. The event tells the pages to ask again, and the
  // second page(1) then carries the embedded data.
  ASSERT_TRUE(eventually([&] { return !pages->of("store:catalog_changed").empty(); }));
  auto r = page(1);
  // "UE5H" is base64 for "PNG", and the charset parameter of the content type is not carried into
  // the data URL.
  for (const auto& item : (*r)["items"]) EXPECT_EQ(item["icon_data"], "data:image/png;base64,UE5H");
  EXPECT_EQ(standin->requests_to("/icons/a.png").size(), 1u);
  // Two items share the address, yet there is one download and one event.
  EXPECT_EQ(pages->of("store:catalog_changed").size(), 1u);
  // The embedded icon is in the cache file as well, and seeds the next run.
  new_run();
  catalog::restore_from_disk();
  standin->control("script", {{"path", "/api/common/v1/store/item"}, {"status", 500}, {"times", 0}});
  EXPECT_EQ((*page(1))["items"][0]["icon_data"], "data:image/png;base64,UE5H");

  // Parameters after the semicolon are cut off, but the type must match in lower case, and SVG is
  // not accepted.
  EXPECT_EQ(catalog::icon_mime("image/png; q=1"), "image/png");
  EXPECT_EQ(catalog::icon_mime("IMAGE/PNG"), std::nullopt);
  EXPECT_EQ(catalog::icon_mime("image/svg+xml"), std::nullopt);
  EXPECT_EQ(catalog::icon_mime(""), std::nullopt);
  // A refused type, a body over the limit and one exactly at it.
  for (const char* icon : {"/icons/b.gif", "/icons/big.png", "/icons/max.png"}) run(catalog::download_icon(base + icon));
  EXPECT_EQ(standin->requests_to("/icons/max.png").size(), 1u);
  std::vector<json> items{json{{"icon", base + "/icons/max.png"}}, json{{"icon", base + "/icons/big.png"}},
                          json{{"icon", ""}}};
  catalog::embed_icons(items);
  EXPECT_TRUE(items[0]["icon_data"].get<std::string>().starts_with("data:image/png;base64,eHh4"));
  EXPECT_FALSE(items[1].contains("icon_data"));
  EXPECT_FALSE(items[2].contains("icon_data"));
}

TEST_F(Catalog, OperationsPassTheStoreGateAndTheTicketCheckInOrder) {
  // start_op reports what it can decide at once as an error. Later failures arrive only as
  // lastError in a "module:changed" event.
  const auto op = [](runtime::OpKind kind, std::optional<std::string> ticket = std::nullopt) {
    return runtime::start_op("monitor-control", kind, std::move(ticket));
  };
  // Unknown to the cached index: a ticket is asked for first.
  EXPECT_EQ(op(runtime::OpKind::Install).error().code(), "confirmation_required");
  set_items({signer.item("monitor-control", 3, {{"requires_confirmation", true}}), signer.item("vpn")});
  ASSERT_TRUE(page(1));
  EXPECT_EQ(op(runtime::OpKind::Install).error().code(), "confirmation_required");
  // The state is checked as well: a module that is not installed cannot be removed.
  EXPECT_EQ(op(runtime::OpKind::Remove).error().code(), "invalid_transition");
  EXPECT_EQ(op(runtime::OpKind::Reset, "t").error().code(), "unsupported");

  // A ticket the cloud does not know: the operation starts, then fails.
  standin->add_user("ops@example.test", "pw");
  cloud::session::set_session(standin->token_of("ops@example.test", "pw"),
                              json({{"id", 1}, {"email", "ops@example.test"}, {"has_totp", false}}), nullptr, "login");
  // The slashes and dots in the ticket show that it is percent-encoded into a single path segment
  // and cannot alter the request's path.
  auto started = op(runtime::OpKind::Install, "a/../b");
  ASSERT_TRUE(started) << started.error().code();
  EXPECT_EQ(started->install_state, views::InstallState::Installing);
  // Until the first event last_changed() is a null json, and indexing that yields null, so the
  // wait simply goes on.
  ASSERT_TRUE(eventually([&] { return last_changed("monitor-control")["lastError"] == "confirmation_invalid"; }));
  EXPECT_EQ(last_changed("monitor-control")["installState"], "notInstalled");
  auto put = standin->requests_to("/auth/confirmation/a%2F..%2Fb");
  ASSERT_EQ(put.size(), 1u);
  EXPECT_EQ(put[0]["method"], "PUT");
  EXPECT_EQ(put[0]["body"], json({{"purpose", "store_activate"}}));

  // A ticket the cloud issued: installed, announced, registered.
  standin->control("store", {{"tickets", {"good-ticket"}}});
  ASSERT_TRUE(op(runtime::OpKind::Install, "good-ticket"));
  // The first install is still under way, so a second one is turned away before its ticket
  // matters.
  EXPECT_EQ(op(runtime::OpKind::Install, "good-ticket").error().code(), "busy");
  ASSERT_TRUE(eventually([&] { return last_changed("monitor-control")["installState"] == "installed"; }));
  EXPECT_TRUE(last_changed("monitor-control")["lastError"].is_null());
  EXPECT_TRUE(marker::installed("monitor-control"));
  // The hook set in new_run() counts this. One means the earlier failed install registered
  // nothing.
  EXPECT_EQ(registrations.load(), 1);
  EXPECT_EQ(op(runtime::OpKind::Install, "x").error().code(), "invalid_transition");

  // Removal never asks the store.
  const auto before = standin->requests_to("/store/item/monitor-control").size();
  ASSERT_TRUE(op(runtime::OpKind::Remove));
  ASSERT_TRUE(eventually([&] { return last_changed("monitor-control")["installState"] == "notInstalled"; }));
  EXPECT_EQ(standin->requests_to("/store/item/monitor-control").size(), before);
  EXPECT_FALSE(marker::installed("monitor-control"));
}

TEST_F(Catalog, TheStoreGateDecidesWithTheFreshItem) {
  set_items({signer.item("monitor-control", 3, {{"requires_confirmation", false}})});
  ASSERT_TRUE(page(1));
  // The fresh item asks for confirmation after all; the cached index did not.
  set_items({signer.item("monitor-control", 3, {{"requires_confirmation", "yes"}})});
  // The cached index says false, so the call is accepted without a ticket. The operation then
  // fetches the item, where the string "yes" counts as asking for confirmation, and fails.
  ASSERT_TRUE(runtime::start_op("monitor-control", runtime::OpKind::Install, std::nullopt));
  ASSERT_TRUE(eventually([&] { return last_changed("monitor-control")["lastError"] == "confirmation_required"; }));
  // A newer application is needed: refused at once from the cache.
  set_items({signer.item("monitor-control", 3, {{"requires_confirmation", false}, {"min_app_version", "1.0.0"}})});
  // Forced because the page loaded above is still fresh and would hide the new min_app_version.
  ASSERT_TRUE(page(1, true));
  EXPECT_EQ(runtime::start_op("monitor-control", runtime::OpKind::Install, std::nullopt).error().code(),
            "app_update_required");
  // The store unreachable: the cached copy says no confirmation is needed,
  // but a copy on disk alone never waives it.
  set_items({signer.item("monitor-control", 3, {{"requires_confirmation", false}})});
  ASSERT_TRUE(page(1, true));
  ASSERT_TRUE(detail("monitor-control", true));
  standin->control("script", {{"path", "/api/common/v1/store/item*"}, {"status", 500}, {"times", 0}});
  // lastError already reads "confirmation_required" from the first install, so waiting on it would
  // succeed at once. Two more events are awaited instead: the start and the failure.
  const auto events_before = pages->of("module:changed").size();
  ASSERT_TRUE(runtime::start_op("monitor-control", runtime::OpKind::Install, std::nullopt));
  ASSERT_TRUE(eventually([&] { return pages->of("module:changed").size() >= events_before + 2; }));
  EXPECT_EQ(last_changed("monitor-control")["lastError"], "confirmation_required");
  EXPECT_FALSE(marker::installed("monitor-control"));
  standin->control("reset");
  // The store unreachable and no item cached: the operation records it.
  new_run();
  standin->control("script", {{"path", "/api/common/v1/store/item*"}, {"status", 500}, {"times", 0}});
  // new_run() without restore_from_disk() leaves the index empty, where an install without a
  // ticket is refused at once. Passing "t" gets the operation started, so that it reaches the
  // failing store.
  ASSERT_TRUE(runtime::start_op("monitor-control", runtime::OpKind::Install, "t"));
  ASSERT_TRUE(eventually([&] { return last_changed("monitor-control")["lastError"] == "catalog_unavailable"; }));
  EXPECT_EQ(last_changed("monitor-control")["installState"], "notInstalled");
}

}  // namespace
}  // namespace talvenor::modules::testing
