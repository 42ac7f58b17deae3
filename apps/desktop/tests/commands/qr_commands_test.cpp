// QR codes as the pages get them: the module matrix, read back by a real
// scanner (zbarimg), and the device facts beside them.
#include "commands/qr.h"
#include "fakes.h"
#include "process.h"

#include "commands/command_table.h"
#include "core/startup/lan_host.h"
#include "host_session/server_state.h"
#include "settings/settings.h"
#include "talvenor/rt/task.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

namespace talvenor::commands {
namespace {

using nlohmann::json;
namespace test = core::test;

// What a scanner reads from the matrix, drawn 4 px a module with the quiet
// zone the pages leave around it.
std::string scan(const json& matrix, const std::filesystem::path& dir) {
  const int size = matrix["size"].get<int>();
  const int scale = 4, margin = 4 * scale, side = size * scale + 2 * margin;
  std::string pixels(static_cast<std::size_t>(side) * side, static_cast<char>(255));
  for (int y = 0; y < size; ++y) {
    for (int x = 0; x < size; ++x) {
      if (!matrix["modules"][y * size + x].get<bool>()) continue;
      for (int dy = 0; dy < scale; ++dy) {
        for (int dx = 0; dx < scale; ++dx) pixels[(margin + y * scale + dy) * side + margin + x * scale + dx] = 0;
      }
    }
  }
  const auto file = dir / "code.pgm";
  std::ofstream(file, std::ios::binary) << "P5\n" << side << " " << side << "\n255\n" << pixels;
  auto r = talvenor::test::run_process("/usr/bin/zbarimg", {"--quiet", "--raw", "-Sbinary", file.string()},
                                       {{"PATH", "/usr/bin:/bin"}}, std::chrono::seconds(60));
  EXPECT_EQ(r.exit_code, 0) << r.err;
  if (!r.out.empty() && r.out.back() == '\n') r.out.pop_back();
  return r.out;
}

class QrCommandsTest : public ::testing::Test {
 protected:
  json run(const std::string& command, const json& args = json::object()) {
    auto r = test::dispatch(dispatcher, command, args);
    EXPECT_TRUE(r.handled) << command;
    return r.answer.value_or(json("no answer"));
  }

  talvenor::test::TempDir dir;
  rt::Runtime runtime{rt::RuntimeOptions{.worker_threads = 1, .blocking_threads = 1}};
  std::shared_ptr<test::FakeServices> fake = std::make_shared<test::FakeServices>();
  core::Dispatcher dispatcher{commands::command_table(), runtime.executor(), fake};
};

TEST_F(QrCommandsTest, MatricesHoldTheTextAtTheSmallestVersion) {
  struct Case {
    std::string text;
    std::uint32_t size;
  };
  const Case cases[] = {
      {"", 21},                                   // an empty text is still a version 1 symbol
      {"HELLO WORLD", 21},                        // alphanumeric
      {std::string(14, 'x'), 21},                 // the most bytes version 1 holds at level M
      {std::string(15, 'x'), 25},                 // one more needs version 2
      // 71 bytes: more than version 4 holds at level M (62), within version 5 (84)
      {"otpauth://totp/Talvenor:a%40b.c?secret=JBSWY3DPEHPK3PXP&issuer=Talvenor", 37},
      {std::string(2331, '~'), 177},              // the most version 40 holds in byte mode
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text.substr(0, 40));
    const json answer = run("generate_qr_from_content", {{"content", c.text}});
    ASSERT_TRUE(answer.contains("ok")) << answer.dump().substr(0, 200);
    const json& m = answer["ok"];
    EXPECT_EQ(m["size"], c.size);
    EXPECT_EQ(m["modules"].size(), c.size * c.size);
    EXPECT_EQ(json::parse(m.dump()).begin().key(), "modules");
    if (!c.text.empty() && c.size < 177) {
      EXPECT_EQ(scan(m, dir.path()), c.text);
    }
  }
  EXPECT_EQ(run("generate_qr_from_content", {{"content", std::string(2332, '~')}}), json({{"err", nullptr}}));
  EXPECT_EQ(run("generate_qr_from_content", {{"content", std::string(100000, '~')}}), json({{"err", nullptr}}));
  EXPECT_TRUE(run("generate_qr_from_content", json::object())["err"].is_string());

  // A NUL inside the text is encoded, not cut off.
  const auto nul = qr::encode(std::string("a\0b", 3));
  ASSERT_TRUE(nul);
  EXPECT_EQ(nul->size, 21u);
}

TEST_F(QrCommandsTest, PairingCodeCarriesTheCompactPayloadAndDeviceInfoNoSecret) {
  EXPECT_EQ(run("generate_qr"), json({{"err", "server_not_running"}}));
  EXPECT_EQ(run("get_device_info"), json({{"err", "server_not_running"}}));

  fake->state = core::startup::build_server_state(*settings::load_settings());
  auto state = fake->state;
  ASSERT_TRUE(state);
  const std::string built_name = state->identity().device_name;

  const json info = run("get_device_info");
  ASSERT_TRUE(info.contains("ok")) << info.dump();
  const json& d = info["ok"];
  EXPECT_EQ(d["id"], state->identity().device_id);
  EXPECT_EQ(d["os"], "linux");
  EXPECT_TRUE(d["ip"].is_string());
  EXPECT_FALSE(d.contains("pop_secret")) << "the claim secret never reaches a page";

  auto payload = [&] {
    const json qr = run("generate_qr");
    EXPECT_TRUE(qr.contains("ok")) << qr.dump().substr(0, 200);
    return scan(qr["ok"], dir.path());
  };
  const std::string ip = d["ip"].get<std::string>();
  const std::string six = "{\"deviceId\":\"" + state->identity().device_id + "\",\"ip\":\"" + ip + "\",\"name\":" +
                          json(built_name).dump() + ",\"os\":\"linux\",\"pin\":\"" + state->pin() +
                          "\",\"port\":" + std::to_string(state->ws_port()) + "}";
  EXPECT_EQ(payload(), six);

  // A rename shows at once in the device facts, the pairing code keeps the
  // start-up name; a product id is the seventh key, last.
  state->set_device_name("Çalışma odası");
  EXPECT_EQ(run("get_device_info")["ok"]["name"], "Çalışma odası");
  state->set_talvenor_id("TV-123");
  const std::string old_pin = state->pin();
  const std::string seven = six.substr(0, six.size() - 1) + ",\"talvenorId\":\"TV-123\"}";
  EXPECT_EQ(payload(), seven);
  state->renew_pin();
  const std::string text = payload();
  EXPECT_NE(text.find("\"pin\":\"" + state->pin() + "\""), std::string::npos) << text;
  if (state->pin() != old_pin) {
    EXPECT_NE(text, seven);
  }
}

}  // namespace
}  // namespace talvenor::commands
