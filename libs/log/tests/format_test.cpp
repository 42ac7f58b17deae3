#include "talvenor/log/cut.h"
#include "talvenor/log/logger.h"
#include "talvenor/log/testing.h"

#include <gtest/gtest.h>

#include <thread>

namespace talvenor::log {
namespace {

using namespace std::chrono;

const system_clock::time_point kWhen = sys_days{2025y / 3 / 1} + 9h + 30min + 5s + 750ms;

TEST(Format, RecordIsByteExact) {
  EXPECT_EQ(format_record(kWhen, Level::Info, "talvenor_desktop::ui_watchdog", "msg"),
            "[2025-03-01T09:30:05Z INFO  talvenor_desktop::ui_watchdog] msg\n");
  EXPECT_EQ(format_record(kWhen, Level::Error, "t", ""), "[2025-03-01T09:30:05Z ERROR t] \n");
  EXPECT_EQ(format_record(kWhen, Level::Warn, "t", "a\nb\n"), "[2025-03-01T09:30:05Z WARN  t] a\n    b\n    \n");
}

TEST(Format, ControlCharactersOfAMessageAreEscaped) {
  // A device name that would return the carriage, forge a record and colour
  // the terminal; UTF-8 passes untouched.
  EXPECT_EQ(format_record(kWhen, Level::Info, "t", "Phone\r[2025-01-01T00:00:00Z INFO  t] x\x1b[31m\t\x7f\x01 \xc3\xa7"),
            "[2025-03-01T09:30:05Z INFO  t] Phone\\x0d[2025-01-01T00:00:00Z INFO  t] x\\x1b[31m\\x09\\x7f\\x01 \xc3\xa7\n");
}

TEST(Format, FormatCharactersAndStrayBytesAreEscaped) {
  struct Case {
    std::string_view message, shown;
  };
  const Case cases[] = {
      // A right-to-left override that would show "exe.txt" as "txt.exe", and
      // the other invisible format characters and separators.
      {"a\u202Etxt.exe", "a\\u{202e}txt.exe"},
      {"\u200B\u200F\u2066\u2069\uFEFF\u00AD", "\\u{200b}\\u{200f}\\u{2066}\\u{2069}\\u{feff}\\u{00ad}"},
      {"x\u2028y\u2029z", "x\\u{2028}y\\u{2029}z"},
      {"\U000E0041\U0001D173", "\\u{e0041}\\u{1d173}"},
      // C1 controls as characters and as stray bytes (0x9b is CSI on 8-bit terminals).
      {"\u0085\u009B", "\\u{0085}\\u{009b}"},
      {"a\x9b[31m\xff\xc3", "a\\x9b[31m\\xff\\xc3"},
      // Overlong and surrogate encodings are not characters either.
      {"\xc0\xaf\xed\xa0\x80", "\\xc0\\xaf\\xed\\xa0\\x80"},
      // Visible text of every script passes untouched.
      {"\u00e7\u05d0\u4e2d\U0001F600", "\u00e7\u05d0\u4e2d\U0001F600"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(format_record(kWhen, Level::Info, "t", c.message),
              "[2025-03-01T09:30:05Z INFO  t] " + std::string(c.shown) + "\n")
        << c.message;
  }
}

TEST(Cut, LongNamesEndOnACharacterBoundary) {
  EXPECT_EQ(cut("Phone"), "Phone");
  EXPECT_EQ(cut(std::string(64, 'a')), std::string(64, 'a'));
  EXPECT_EQ(cut(std::string(40000, 'a')), std::string(64, 'a') + "...");
  std::string wide;
  for (int i = 0; i < 40; ++i) wide += "\u00e7";  // two bytes each
  EXPECT_EQ(cut("x" + wide), "x" + wide.substr(0, 62) + "...");
}

TEST(Format, ColourOnlyWhenAsked) {
  EXPECT_FALSE(parse_style(nullptr).colour);
  EXPECT_FALSE(parse_style("auto").colour);
  EXPECT_FALSE(parse_style("never").colour);
  EXPECT_TRUE(parse_style("always").colour);
  EXPECT_EQ(format_record(kWhen, Level::Debug, "t", "m", Style{.colour = true}),
            "[2025-03-01T09:30:05Z \x1b[34mDEBUG\x1b[0m t] m\n");
}

TLOG_TARGET("talvenor_desktop::log_test");

TEST(Macros, RespectTheFilterAndKeepTargets) {
  testing::CaptureLogs logs("info,talvenor_desktop::log_test=warn");
  LOG_INFO("hidden {}", 1);
  LOG_WARN("shown {}", 2);
  ::talvenor::log::logf(Level::Info, "elsewhere", "also {}", "shown");
  const auto records = logs.records();
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].message, "shown 2");
  EXPECT_EQ(records[0].target, "talvenor_desktop::log_test");
  EXPECT_EQ(records[0].level, Level::Warn);
  EXPECT_EQ(records[1].target, "elsewhere");
}

TEST(Macros, ConcurrentRecordsAreNeverLostOrTorn) {
  testing::CaptureLogs logs("trace");
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < 500; ++i) LOG_INFO("thread {} record {}", t, i);
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(logs.count("record"), 8u * 500u);
}

}  // namespace
}  // namespace talvenor::log
