#include "lan/dns_sd.h"

#include <chrono>
#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

#include "talvenor/log/testing.h"

namespace talvenor::lan::dns_sd {
namespace {

TEST(DnsSdTxt, OneLengthPrefixedEntryOfAtMost255Bytes) {
  struct Case {
    std::string id;
    std::optional<std::string> record;
  };
  const std::string longest(252, 'a');  // "id=" + 252 = 255
  const Case cases[] = {
      {"abc", std::string("\x06id=abc")},
      {"", std::string("\x03id=")},
      {longest, std::string(1, '\xff') + "id=" + longest},
      {longest + "b", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(txt_record(c.id), c.record) << c.id.size();
  }
}

// The system bus is pointed at a socket that does not exist, so these never
// reach a daemon whatever the machine runs.
class NoDaemon : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* old = std::getenv("DBUS_SYSTEM_BUS_ADDRESS");
    if (old) saved_ = old;
    setenv("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/talvenor-test-bus", 1);
  }
  void TearDown() override {
    if (saved_) {
      setenv("DBUS_SYSTEM_BUS_ADDRESS", saved_->c_str(), 1);
    } else {
      unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
    }
  }
  std::optional<std::string> saved_;
};

TEST_F(NoDaemon, MissingDaemonGivesNothingWithOneWarning) {
  log::testing::CaptureLogs logs;
  const auto began = std::chrono::steady_clock::now();
  auto registration = register_service("Office PC", 8765, "dev-1");
  EXPECT_FALSE(registration);
  EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(5));  // not waited for
  ASSERT_EQ(logs.records().size(), 1u);
  EXPECT_EQ(logs.records()[0].level, log::Level::Warn);
  EXPECT_TRUE(logs.contains("[Bonjour] servis kaydi basarisiz: hata kodu -"));

  RegistrationSlot slot;
  slot.register_and_store("Office PC", 8765, "dev-1");
  EXPECT_FALSE(slot.held());
  slot.register_if_none("Office PC", 8765, "dev-1");
  EXPECT_FALSE(slot.held());
  slot.withdraw();
  EXPECT_FALSE(slot.held());
}

TEST_F(NoDaemon, UnusableNameOrIdGivesNothingSilently) {
  log::testing::CaptureLogs logs;
  EXPECT_FALSE(register_service(std::string("Office\0PC", 9), 8765, "dev-1"));
  EXPECT_FALSE(register_service("Office PC", 8765, std::string(253, 'x')));
  EXPECT_TRUE(logs.records().empty());
}

}  // namespace
}  // namespace talvenor::lan::dns_sd
