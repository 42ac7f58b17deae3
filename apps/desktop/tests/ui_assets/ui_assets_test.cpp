// The generated page table and how requests are answered from it.
#include "ui_assets/serve.h"
#include "talvenor/built_path.h"
#include "ui_assets/table.h"

#include "talvenor/log/testing.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <vector>
#include <set>

namespace talvenor::ui_assets::test {
const AssetTable& fixture();
}

namespace talvenor::ui_assets {
namespace {

namespace fs = std::filesystem;

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Every page file below the directories is one entry with its exact bytes, and
// nothing else is.
void expect_table_mirrors(const AssetTable& table, const std::vector<fs::path>& dirs) {
  std::set<std::string> on_disk;
  std::map<std::string, fs::path> file_of;
  for (const auto& dir : dirs) {
  for (auto it = fs::recursive_directory_iterator(dir); it != fs::recursive_directory_iterator(); ++it) {
    const auto name = it->path().filename().string();
    if (it->is_directory() && (name == "node_modules" || name == "tests")) {
      it.disable_recursion_pending();
      continue;
    }
    const auto ext = it->path().extension();
    if (it->is_regular_file() && (ext == ".html" || ext == ".css" || ext == ".js" || ext == ".svg")) {
      const std::string key = "/" + fs::relative(it->path(), dir).generic_string();
      on_disk.insert(key);
      file_of[key] = it->path();
    }
  }
  }
  std::set<std::string> in_table;
  for (const Entry& e : table.iter()) {
    in_table.emplace(e.path);
    const auto bytes = table.get(e.path);
    ASSERT_TRUE(bytes.has_value()) << e.path;
    EXPECT_EQ(*bytes, read_file(file_of[std::string(e.path)])) << e.path;
    EXPECT_LT(e.size, bytes->size() + 16) << e.path;  // stored compressed, not plain
  }
  EXPECT_EQ(in_table, on_disk);
}

TEST(EmbeddedAssets, TheProgramsTableHoldsEveryPageFileByteForByte) {
  expect_table_mirrors(embedded(), {TALVENOR_UI_DIR, TALVENOR_UI_GENERATED_DIR});
  EXPECT_NE(embedded().find("/index.html"), nullptr);
  EXPECT_NE(embedded().find("/js/icons.js"), nullptr);
  EXPECT_NE(embedded().find("/js/alpine.min.js"), nullptr);
}

// The main page's inline head script and style get into the policy by hash,
// and nothing lets other inline code run.
TEST(EmbeddedAssets, InlineScriptsAndStylesAreAllowedByTheirHashesOnly) {
  const AssetTable& t = embedded();
  EXPECT_NE(t.script_hashes.find("'sha256-"), std::string_view::npos);
  EXPECT_NE(t.style_hashes.find("'sha256-"), std::string_view::npos);
  const std::string policy = content_security_policy("default-src 'self'; script-src 'self'; object-src 'none'", t);
  EXPECT_NE(policy.find("script-src 'self' " + std::string(t.script_hashes) + ";"), std::string::npos) << policy;
  EXPECT_NE(policy.find("style-src 'self' " + std::string(t.style_hashes)), std::string::npos) << policy;
  EXPECT_EQ(policy.find("unsafe-inline"), std::string::npos);

  AssetTable plain{};
  EXPECT_EQ(content_security_policy("default-src 'self'", plain), "default-src 'self'");
  plain.script_hashes = "'sha256-AA=='";
  EXPECT_EQ(content_security_policy("script-src 'self' 'unsafe-eval'; img-src 'self'", plain),
            "script-src 'self' 'unsafe-eval' 'sha256-AA=='; img-src 'self'");
  EXPECT_EQ(content_security_policy("script-srcx 'self'", plain), "script-srcx 'self'; script-src 'self' 'sha256-AA=='");
}

TEST(EmbeddedAssets, GeneratorSkipsToolingAndLooksUpByExactPath) {
  const AssetTable& t = test::fixture();
  expect_table_mirrors(t, {TALVENOR_FIXTURE_DIR});
  EXPECT_EQ(t.find("/node_modules/dep.js"), nullptr);
  EXPECT_EQ(t.find("/package.json"), nullptr);
  for (const char* path : {"/CSS/base.css", "/css/./base.css", "css/base.css", "/css/base.css/", ""}) {
    EXPECT_EQ(t.find(path), nullptr) << path;
  }
  EXPECT_TRUE(t.get("/css/base.css").has_value());
}

TEST(EmbeddedAssets, RequestsResolveWithFallbacksAndContentTypes) {
  const AssetTable& t = test::fixture();
  const std::string index = read_file(fs::path(TALVENOR_FIXTURE_DIR) / "index.html");
  const std::string viewer = read_file(fs::path(TALVENOR_FIXTURE_DIR) / "viewer.html");
  struct Case {
    const char* request;
    std::string bytes;
    const char* type;
  };
  const Case cases[] = {
      {"/", index, "text/html"},
      {"", index, "text/html"},
      {"/index.html", index, "text/html"},
      {"/css/base.css", read_file(fs::path(TALVENOR_FIXTURE_DIR) / "css/base.css"), "text/css"},
      {"/js/app.js", read_file(fs::path(TALVENOR_FIXTURE_DIR) / "js/app.js"), "text/javascript"},
      {"/assets/logo.svg", read_file(fs::path(TALVENOR_FIXTURE_DIR) / "assets/logo.svg"), "image/svg+xml"},
      {"/viewer", viewer, "text/html"},                      // + ".html"
      {"/viewer.html?id=abc&name=x%20y", viewer, "text/html"},  // query is not part of the key
      {"/viewer.html/", viewer, "text/html"},                // one trailing "/" dropped
      {"/help", read_file(fs::path(TALVENOR_FIXTURE_DIR) / "help/index.html"), "text/html"},
      {"/css/a%20b.css", read_file(fs::path(TALVENOR_FIXTURE_DIR) / "css/a b.css"), "text/css"},
      {"/nothing/here.css", index, "text/html"},
      {"/CSS/BASE.CSS", index, "text/html"},
      {"/css/../css/base.css", index, "text/html"},  // no dot-segment normalisation
      {"/node_modules/dep.js", index, "text/html"},
      {"/%ff%fe", index, "text/html"},
  };
  for (const auto& c : cases) {
    const auto asset = serve(t, c.request);
    ASSERT_TRUE(asset.has_value()) << c.request;
    EXPECT_EQ(asset->bytes, c.bytes) << c.request;
    EXPECT_EQ(asset->mime_type, c.type) << c.request;
    EXPECT_TRUE(asset->headers.empty()) << c.request;
  }
}

TEST(EmbeddedAssets, RequestKeyDecodesAndReplacesInvalidUtf8) {
  const std::pair<const char*, const char*> cases[] = {
      {"", "/index.html"},
      {"/", "/index.html"},
      {"//", "/index.html"},
      {"/a%2Fb", "/a/b"},
      {"/%41%zz%4", "/A%zz%4"},                      // malformed escapes stay literal
      {"/caf%C3%A9", "/caf\xC3\xA9"},
      {"/x%FFy", "/x\xEF\xBF\xBDy"},                 // lone invalid byte
      {"/x%E2%82", "/x\xEF\xBF\xBD"},                // truncated sequence, one replacement
      {"/x%ED%A0%80", "/x\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // surrogate is invalid
      {"/q?a=/b", "/q"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(request_key(in), want) << in;
}

TEST(EmbeddedAssets, FallbacksLogTheMissingPathAtDebugLevel) {
  log::testing::CaptureLogs logs;
  ASSERT_TRUE(serve(test::fixture(), "/viewer").has_value());
  ASSERT_TRUE(serve(test::fixture(), "/css/base.css").has_value());
  const auto records = logs.records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].level, log::Level::Debug);
  EXPECT_NE(records[0].message.find("/viewer"), std::string::npos);
  EXPECT_NE(records[0].message.find("/viewer.html"), std::string::npos);
}

TEST(EmbeddedAssets, AnEntryThatDoesNotDecompressCountsAsMissing) {
  static const unsigned char garbage[] = {0xff, 0xff, 0xff, 0xff, 0x00, 0x01};
  const std::string plain = *embedded().get("/index.html");
  const Entry* good = embedded().find("/index.html");
  ASSERT_NE(good, nullptr);
  // A table with the main page plus a broken "/a.css", and one with a truncated main page.
  const Entry entries[] = {{"/index.html", good->data, good->size}, {"/a.css", garbage, sizeof garbage}};
  std::int32_t slots[8];
  std::uint64_t seed = 0;
  for (;; ++seed) {
    std::fill(std::begin(slots), std::end(slots), -1);
    const auto a = path_hash(entries[0].path, seed) % 8, b = path_hash(entries[1].path, seed) % 8;
    if (a == b) continue;
    slots[a] = 0;
    slots[b] = 1;
    break;
  }
  const AssetTable table{entries, 2, slots, 8, seed};
  EXPECT_FALSE(table.get("/a.css").has_value());
  const auto served = serve(table, "/a.css");
  ASSERT_TRUE(served.has_value());
  EXPECT_EQ(served->bytes, plain);
  EXPECT_EQ(served->mime_type, "text/html");

  EXPECT_FALSE(decompress(good->data, good->size - 1).has_value());
  std::vector<unsigned char> trailing(good->data, good->data + good->size);
  trailing.push_back(0);
  EXPECT_FALSE(decompress(trailing.data(), trailing.size()).has_value());
  EXPECT_FALSE(decompress(nullptr, 0).has_value());
}

}  // namespace
}  // namespace talvenor::ui_assets
