// The privileged tunnel helper: its request loop, the tunnel interfaces it
// creates and configures, and the file of host routes it pinned.
#pragma once

#include "helper_proto/helper_proto.h"

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace talvenor::vpn_helper {

// One "[vpn-helper] " line on standard error.
void log_line(std::string_view text);

// Where a root service keeps its state; only the helper reads and writes it.
std::filesystem::path pins_path();
// Removes every listed pin; the number of addresses the file listed. Pins
// that could not be removed stay in the file for the next sweep.
std::uint64_t sweep_pins();
void record_pins(const std::vector<helper_proto::Ipv4>& hosts);

// A new tunnel interface (close-on-exec), or the error text.
std::expected<int, std::string> create_tun();
std::expected<void, std::string> configure_card(const std::string& name, const helper_proto::TunConfig& config);
// The reply code for a configuration error text.
std::string classify(std::string_view error);

// Start-up and the request loop; ends the process.
[[noreturn]] void run(int argc, char** argv);

}  // namespace talvenor::vpn_helper
