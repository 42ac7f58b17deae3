// The focus state's change rules, its message and the test source's period.
#include "text_focus/text_focus.h"
#include "text_focus/state.h"

#include <gtest/gtest.h>

namespace talvenor::text_focus {
namespace {

TEST(TextFocus, OnlyRealChangesWakeReceivers) {
  State state;  // an empty channel
  auto subscription = subscribe();
  auto& rx = subscription.changes;
  publish(false, true);  // not editable equals the empty channel
  EXPECT_FALSE(rx.has_changed());
  EXPECT_FALSE(current());

  publish(true, false);
  EXPECT_TRUE(rx.has_changed());
  rx.borrow_and_update();
  publish(true, true);
  EXPECT_TRUE(rx.has_changed());
  rx.borrow_and_update();
  publish(true, true);
  EXPECT_FALSE(rx.has_changed());
  EXPECT_EQ(current(), (FocusState{true, true}));

  // A new receiver has seen the current value already.
  auto late = subscribe();
  EXPECT_FALSE(late.changes.has_changed());
  publish(false, true);
  EXPECT_TRUE(late.changes.has_changed());
  EXPECT_EQ(current(), (FocusState{false, false}));
}

TEST(TextFocus, MessageKeysInOrderAndSecureNeedsEditable) {
  EXPECT_EQ(message(false, true), R"({"editable":false,"secure":false,"type":"textFocus"})");
  EXPECT_EQ(message(true, true), R"({"editable":true,"secure":true,"type":"textFocus"})");
}

TEST(TextFocus, TestSourcePeriod) {
  struct Case {
    std::optional<std::string_view> value;
    std::optional<std::uint32_t> period;
  };
  const Case cases[] = {{std::nullopt, std::nullopt}, {"1", 2},          {"600", 60},        {" +7 ", 7},
                        {"0", std::nullopt},          {"-5", std::nullopt}, {"abc", std::nullopt},
                        {"+", std::nullopt},          {"++3", std::nullopt}, {"99999999999999999999999", std::nullopt}};
  for (const auto& c : cases) EXPECT_EQ(test_period(c.value), c.period) << c.value.value_or("<none>");
}

}  // namespace
}  // namespace talvenor::text_focus
