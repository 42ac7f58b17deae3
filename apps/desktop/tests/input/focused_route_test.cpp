// Which keys go to a focused viewer window, and only with the grant.
#include "input/focused_route.h"

#include <gtest/gtest.h>

namespace talvenor::input {
namespace {

struct Windows {
  std::vector<std::pair<std::string, std::optional<bool>>> web;
  std::optional<std::string> native;
  std::vector<std::pair<std::string, nlohmann::json>> published;

  ViewerWindows view() {
    ViewerWindows w;
    w.web_windows = [this] { return web; };
    w.native_focused = [this] { return native; };
    w.publish = [this](const std::string& label, nlohmann::json payload) { published.emplace_back(label, payload); };
    return w;
  }
};

const std::string kKey = R"({"type":"keyPress","key":"a","code":"KeyA","modifiers":[]})";

TEST(FocusedRoute, TargetsAndRefusals) {
  const wire::ClientMessage key = wire::KeyPress{};
  const wire::ClientMessage text = wire::TextInput{};
  const wire::ClientMessage move = wire::MouseMove{};
  struct Case {
    const char* what;
    std::vector<std::pair<std::string, std::optional<bool>>> web;
    std::optional<std::string> native;
    const wire::ClientMessage* message;
    std::string json;
    bool allowed;
    std::optional<std::string> target;
  };
  const Case cases[] = {
      {"focused web viewer wins", {{"viewer-b", false}, {"viewer-a", true}}, "viewer-n", &key, kKey, true, "viewer-a"},
      {"text input too", {{"viewer-a", true}}, std::nullopt, &text, R"({"type":"textInput","text":"x"})", true, "viewer-a"},
      {"native when no web window has the focus", {{"viewer-a", false}, {"viewer-c", std::nullopt}}, "viewer-n", &key,
       kKey, true, "viewer-n"},
      {"no dash and main are never targets", {{"viewer", true}, {"main", true}, {"viewerx", true}},
       std::nullopt, &key, kKey, true, std::nullopt},
      {"mouse moves are never routed", {{"viewer-a", true}}, std::nullopt, &move, R"({"type":"mouseMove"})", true,
       std::nullopt},
      {"nothing focused", {}, std::nullopt, &key, kKey, true, std::nullopt},
      {"text that does not parse", {{"viewer-a", true}}, std::nullopt, &key, "{not json", true, std::nullopt},
      {"a foreign device without the switch", {{"viewer-a", true}}, std::nullopt, &key, kKey, false, std::nullopt},
  };
  for (const auto& c : cases) {
    Windows w{c.web, c.native, {}};
    const bool routed = try_route_to_focused_viewer(w.view(), *c.message, c.json, c.allowed);
    EXPECT_EQ(routed, c.target.has_value()) << c.what;
    if (c.target) {
      ASSERT_EQ(w.published.size(), 1u) << c.what;
      EXPECT_EQ(w.published[0].first, *c.target) << c.what;
      EXPECT_EQ(w.published[0].second, nlohmann::json::parse(c.json)) << c.what;
    } else {
      EXPECT_TRUE(w.published.empty()) << c.what;
    }
  }
}

}  // namespace
}  // namespace talvenor::input
