// The program's exit sequence with the process-wide coordinator. Its own
// binary: the exit leaves the coordinator in a final state.
#include <gtest/gtest.h>

#include "host_state/host_state.h"
#include "core/run_events.h"
#include "core/startup/exit_cause.h"
#include "talvenor/log/testing.h"

namespace talvenor::host_state {
namespace {

TEST(ExitSequence, AnnouncesTheCauseAndWaitsForAcknowledgementsUntilTheDeadline) {
  log::testing::CaptureLogs logs;
  auto quick = core()->subscribe_as(session_id("phone"), false);
  auto silent = core()->subscribe_as("signaling", false);
  // An acknowledgement of a later seq counts for the exit announcement.
  ack_client("phone", 2);

  const auto started = rt::SteadyClock::now();
  core::startup::run_shutdown(core::run_events::exit_calls(), core::startup::kQuitRestart);
  const auto took = rt::SteadyClock::now() - started;

  EXPECT_EQ(core()->current(), (Announce{2, PowerState::restarting}));
  EXPECT_TRUE(quick.changes().has_changed());
  EXPECT_GE(took, std::chrono::milliseconds(1500));
  EXPECT_LT(took, std::chrono::milliseconds(3000));
  EXPECT_TRUE(logs.contains("[HostDurum] kapanis haberi restarting (sira 2): 2 alici, 1 aldim, "));
}

}  // namespace
}  // namespace talvenor::host_state
