// Pieces that need no display: permissions, outside addresses, the desktop
// entry, the reply slot, deep-link recognition and the GL renderer's kind.
#include "talvenor/webview/app.h"
#include "talvenor/webview/desktop_entry.h"
#include "talvenor/webview/gl.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <thread>
#include <vector>

namespace talvenor::webview {
namespace {

TEST(Permissions, GrantsByLabelPattern) {
  PermissionTable table;
  table.allow("plugin:window|close", {"main", "tray-popup", "viewer-*"});
  struct Case {
    const char* label;
    const char* key;
    bool allowed;
  };
  // The star also matches nothing, so "viewer-" passes, but "viewer" lacks the hyphen and fails.
  // Labels are compared with their case, and keys exactly: a trailing space makes another key.
  const Case cases[] = {
      {"main", "plugin:window|close", true},
      {"tray-popup", "plugin:window|close", true},
      {"viewer-abc123", "plugin:window|close", true},
      {"viewer-", "plugin:window|close", true},
      {"viewer", "plugin:window|close", false},
      {"other", "plugin:window|close", false},
      {"Main", "plugin:window|close", false},
      {"main", "plugin:window|set_title", false},
      {"main", "plugin:window|close ", false},
  };
  for (const auto& c : cases) EXPECT_EQ(table.allows(c.label, c.key), c.allowed) << c.label << " " << c.key;
  EXPECT_EQ(not_allowed_text("plugin:dialog|save"), "Command plugin:dialog|save not allowed by ACL");
  EXPECT_EQ(not_found_text("get_setting"), "Command get_setting not found");
}

TEST(ExternalUri, OnlyHttpHttpsAndMailto) {
  struct Case {
    const char* uri;
    const char* error;  // nullptr: allowed
  };
  // A well-formed address with a scheme outside the three is unsupported_scheme. Text without a
  // scheme, an allowed scheme with no host or recipient, and any blank or line break give
  // invalid_url. The scheme is compared without regard to case.
  const Case cases[] = {
      {"https://example.com/path?q=1", nullptr},
      {"http://example.com", nullptr},
      {"HTTPS://EXAMPLE.COM/", nullptr},
      {"mailto:support@example.com?subject=Hi", nullptr},
      {"file:///etc/passwd", "unsupported_scheme"},
      {"javascript:alert(1)", "unsupported_scheme"},
      {"tel:12345", "unsupported_scheme"},
      {"talvenor://pair?x=1", "unsupported_scheme"},
      {"talvenor-app://localhost/index.html", "unsupported_scheme"},
      {"/etc/passwd", "invalid_url"},
      {"example.com", "invalid_url"},
      {"", "invalid_url"},
      {"https://", "invalid_url"},
      {"https:no-host", "invalid_url"},
      {"mailto:", "invalid_url"},
      {"https://example.com/a b", "invalid_url"},
      {"https://example.com/\n", "invalid_url"},
  };
  for (const auto& c : cases) {
    auto r = check_external_uri(c.uri);
    if (!c.error) {
      EXPECT_TRUE(r.has_value()) << c.uri << ": " << (r ? "" : r.error());
    } else {
      // ASSERT rather than EXPECT, because the next line reads the error, which exists only when
      // there is no value.
      ASSERT_FALSE(r.has_value()) << c.uri;
      EXPECT_EQ(r.error(), c.error) << c.uri;
    }
  }
}

TEST(DesktopEntry, RegistersTheSchemeAndQuotesTheProgram) {
  // The path contains a space, so the program must be quoted while %u, the place for the opened
  // address, stays outside the quotes.
  DesktopEntry entry{"Talvenor", "", "/opt/Talvenor App/talvenor", "talvenor", {"talvenor"}};
  EXPECT_EQ(desktop_entry_text(entry),
            "[Desktop Entry]\n"
            "Type=Application\n"
            "Name=Talvenor\n"
            "Exec=\"/opt/Talvenor App/talvenor\" %u\n"
            "Icon=talvenor\n"
            "Terminal=false\n"
            "MimeType=x-scheme-handler/talvenor;\n");

  struct Case {
    const char* arg;
    const char* quoted;
  };
  // A space, dollar sign, quote, backslash or backtick brings quotes, and all of these but the
  // space also get a backslash. A percent sign is doubled because it would start a field code, yet
  // needs no quotes by itself: "/100%" becomes /100%%, while "/50% off" gets both treatments.
  const Case cases[] = {
      {"/usr/bin/talvenor", "/usr/bin/talvenor"},
      {"/a b", "\"/a b\""},
      {"/a$b", "\"/a\\$b\""},
      {"/a\"b", "\"/a\\\"b\""},
      {"/a\\b", "\"/a\\\\b\""},
      {"/a`b", "\"/a\\`b\""},
      {"/100%", "/100%%"},
      {"/50% off", "\"/50%% off\""},
  };
  for (const auto& c : cases) EXPECT_EQ(quote_exec_argument(c.arg), c.quoted) << c.arg;
  // The string escape doubles the backslash of the Exec quoting.
  entry.exec_path = "/a\\b";
  // The path holds one backslash. Quoting makes it two and the string escape makes it four, which
  // this literal has to spell as eight.
  EXPECT_NE(desktop_entry_text(entry).find("Exec=\"/a\\\\\\\\b\" %u\n"), std::string::npos);
  entry.name = "Two\nLines";
  // A raw line break would end the Name line and let the rest be read as a new entry line.
  EXPECT_NE(desktop_entry_text(entry).find("Name=Two\\nLines\n"), std::string::npos);
}

TEST(Reply, AnswersExactlyOnceAcrossThreads) {
  std::atomic<int> delivered{0};
  std::string envelope;
  {
    // The callback writes a plain string without a lock. That holds only because a single thread
    // delivers, and the string is read after the joins.
    Reply reply([&](std::string e) {
      envelope = std::move(e);
      ++delivered;
    });
    std::atomic<int> winners{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < 8; ++i) {
      // Each thread holds its own copy of the reply, and the copies share one slot. Odd threads
      // resolve and even ones reject, so both kinds of answer compete.
      threads.emplace_back([reply, i, &winners] {
        if (i % 2 ? reply.resolve(i) : reply.reject("code")) ++winners;
      });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(winners.load(), 1);
    EXPECT_TRUE(reply.answered());
    EXPECT_FALSE(reply.resolve(1));
  }
  // Checked after the block, when the last copy is gone: dropping an answered reply must not
  // deliver a second envelope.
  EXPECT_EQ(delivered.load(), 1);
  auto doc = nlohmann::json::parse(envelope);
  // On two booleans, unequal means exactly one: the envelope has either a result or an error,
  // whichever thread won.
  EXPECT_TRUE(doc.contains("ok") != doc.contains("err"));
}

TEST(Reply, DroppedUnansweredRejectsWithNoAnswer) {
  std::vector<std::string> delivered;
  {
    Reply reply([&](std::string e) { delivered.push_back(std::move(e)); });
    Reply copy = reply;  // the slot survives until the last copy
  }
  // Two copies went away at the end of the block, yet only one rejection is sent.
  ASSERT_EQ(delivered.size(), 1u);
  EXPECT_EQ(delivered[0], R"({"err":"no_answer"})");
}

TEST(Reply, EnvelopeIsAsciiAndKeepsErrorShapes) {
  EXPECT_EQ(Reply::envelope(true, nullptr), R"({"ok":null})");
  // Plain nlohmann objects sort their members, so "blockers" comes before "code" although it was
  // given second.
  EXPECT_EQ(Reply::envelope(false, {{"code", "blocked"}, {"blockers", {"a"}}}),
            R"({"err":{"blockers":["a"],"code":"blocked"}})");
  // Line separators and other non-ASCII leave as escapes; invalid UTF-8 is replaced.
  EXPECT_EQ(Reply::envelope(true, "a\u2028b\u2029c\xc3\xa7"), R"({"ok":"a\u2028b\u2029c\u00e7"})");
  // The byte 0xff never occurs in valid UTF-8. It leaves as the replacement character instead of
  // making the dump throw.
  EXPECT_EQ(Reply::envelope(true, std::string("\xff")), R"({"ok":"\ufffd"})");
}

TEST(Reply, OrderedAnswersKeepTheirMemberOrderAndAnswerOnce) {
  std::vector<std::string> delivered;
  Reply reply([&](std::string e) { delivered.push_back(std::move(e)); });
  nlohmann::ordered_json record;
  // Not in alphabetical order on purpose: a plain json object would put "alpha" first, and the
  // text compared below would differ.
  record["zeta"] = 1;
  record["alpha"] = "\u00e7";
  EXPECT_TRUE(reply.resolve_ordered(record));
  // The ordered calls and the plain ones share the slot, so after one answer both kinds return
  // false.
  EXPECT_FALSE(reply.reject_ordered(nlohmann::ordered_json("late")));
  EXPECT_FALSE(reply.resolve(nullptr));
  ASSERT_EQ(delivered.size(), 1u);
  EXPECT_EQ(delivered[0], R"({"ok":{"zeta":1,"alpha":"\u00e7"}})");
}

TEST(DeepLinks, PicksArgumentsOfTheSchemesOnly) {
  // The scheme must be the whole text before the first colon, in any case and with or without
  // slashes. "talvenorx" is a longer scheme, ":talvenor" has an empty one and the last argument
  // has no colon. Matches keep their spelling and order.
  const std::vector<std::string> args = {"--flag", "talvenor://pair?code=1", "TALVENOR:open", "https://x.y",
                                         "talvenorx://no", ":talvenor", "talvenor"};
  EXPECT_EQ(deep_links_in(args, {"talvenor"}),
            (std::vector<std::string>{"talvenor://pair?code=1", "TALVENOR:open"}));
  EXPECT_TRUE(deep_links_in(args, {}).empty());
}

TEST(Names, EventNamesAndLabels) {
  for (const char* ok : {"deep-link://new-url", "session:changed", "viewer-ab_12", "ui:ping"}) {
    EXPECT_TRUE(is_valid_event_name(ok)) << ok;
  }
  // None of these may be a window label either. The star matters most there: it is the wildcard of
  // permission grants, so a label must not contain one.
  for (const char* bad : {"", "a b", "x\"y", "a.b", "viewer-*", "ü"}) {
    EXPECT_FALSE(is_valid_event_name(bad)) << bad;
    EXPECT_FALSE(is_valid_window_label(bad)) << bad;
  }
}

TEST(GlRenderer, SoftwareRasterisersAndUnknownRenderersCompositeOnTheCpu) {
  // "LLVMPIPE" shows that case is ignored. An empty or blank name tells nothing about the hardware
  // and is treated as software, the choice that works without a GPU.
  for (const char* cpu : {"llvmpipe (LLVM 15.0.6, 256 bits)", "softpipe", "Mesa X11 swrast", "Software Rasterizer",
                          "SwiftShader Device (Subzero)", "LLVMPIPE", "", "  "}) {
    EXPECT_TRUE(is_software_renderer(cpu)) << '"' << cpu << '"';
  }
  // The second name mentions LLVM although it is a real GPU, so a match on "llvm" alone would be
  // too broad.
  for (const char* gpu : {"Mesa Intel(R) UHD Graphics 620 (KBL GT2)", "AMD Radeon RX 6600 (radeonsi, navi23, LLVM 15.0.6)",
                          "NVIDIA GeForce RTX 3060/PCIe/SSE2"}) {
    EXPECT_FALSE(is_software_renderer(gpu)) << gpu;
  }
}

}  // namespace
}  // namespace talvenor::webview
