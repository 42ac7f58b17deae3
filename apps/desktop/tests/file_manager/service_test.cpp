/*
 * Checks the requests that are answered with one outcome: listing, creating, renaming, deleting,
 * locations and eject. Each test lays out files under the fixture's home and outside folders,
 * adjusts the configuration or the list of disks, and sends wire messages through run. It then
 * compares the reply text, the audit fields of the outcome and what is left on disk. Refusals are
 * checked on both sides, since a correct error would mean little if the files had changed anyway.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <functional>

#include "fixture.h"
#include "wire/client_message.h"

namespace talvenor::file_manager {
namespace {

using testing::FmFixture;
using testing::write_file;
using Json = nlohmann::json;

class ServiceTest : public FmFixture {
 protected:
  FmOutcome run(wire::ClientMessage m) {
    auto out = fm_->handle(m);
    // A non-fatal check, because a fatal one cannot be used in a function that returns a value. An
    // empty outcome takes its place, so the test goes on without reading an empty optional.
    EXPECT_TRUE(out);
    return out ? *out : FmOutcome{};
  }
  static std::vector<std::string> names(const FmOutcome& o) {
    std::vector<std::string> out;
    // Kept in a variable because the loop refers into it; a temporary would be gone before the
    // first step. As it is const, operator[] needs the key to exist, so pass in folder listings,
    // not errors.
    const Json reply = Json::parse(o.reply);
    for (auto& e : reply["entries"]) out.push_back(e["name"]);
    std::sort(out.begin(), out.end());
    return out;
  }
};

TEST_F(ServiceTest, OtherRequestsHaveNoOutcome) {
  EXPECT_FALSE(fm_->handle(wire::FmThumb{"/x", 0}));
  EXPECT_FALSE(fm_->handle(wire::GetStatus{}));
}

TEST_F(ServiceTest, ListingRequests) {
  write_file(home_ / "a.txt", "a");
  write_file(home_ / "up.part", "partial");
  fs::create_directories(home_ / "dir.part");
  write_file(home_ / "file", "f");

  auto first_root = run(wire::FmList{""});
  EXPECT_EQ(Json::parse(first_root.reply)["path"], home_.string());
  // An empty path stands for the first root. The file up.part is left out as a partial upload,
  // while a folder with the same ending is listed.
  EXPECT_EQ(names(first_root), (std::vector<std::string>{"a.txt", "dir.part", "file"}));
  EXPECT_FALSE(first_root.audit_path);

  auto missing = run(wire::FmList{(home_ / "nope").string()});
  // A missing path gets the same answer as a forbidden one, so the reply does not tell whether it
  // exists. It is also audited as denied, unlike the plain file below, which is reachable but no
  // folder.
  EXPECT_EQ(missing.reply, R"({"type":"fmError","command":"fmList","error":"access_denied"})");
  EXPECT_EQ(missing.audit_path, (home_ / "nope").string());
  EXPECT_TRUE(missing.denied);
  EXPECT_EQ(missing.op, FmOp::List);

  auto file = run(wire::FmList{(home_ / "file").string()});
  EXPECT_EQ(file.reply, R"({"type":"fmError","command":"fmList","error":"not_a_directory"})");
  EXPECT_FALSE(file.audit_path);
}

TEST_F(ServiceTest, ChangesAnswerWithTheParentListing) {
  write_file(home_ / "a.txt", "a");
  fs::create_directories(home_ / "other");
  auto mk = run(wire::FmMkdir{(home_ / "new").string()});
  EXPECT_EQ(Json::parse(mk.reply)["path"], home_.string());
  EXPECT_EQ(mk.op, FmOp::CreateFolder);
  EXPECT_FALSE(mk.denied);

  auto moved = run(wire::FmRename{(home_ / "a.txt").string(), (home_ / "other/b.txt").string()});
  // After a move, the listing and the audited path are those of the destination, not of the folder
  // the file left.
  EXPECT_EQ(Json::parse(moved.reply)["path"], (home_ / "other").string());
  EXPECT_EQ(names(moved), std::vector<std::string>{"b.txt"});
  EXPECT_EQ(moved.audit_path, (home_ / "other/b.txt").string());
  EXPECT_EQ(moved.op, FmOp::Rename);

  auto refused = run(wire::FmMkdir{(outside_ / "x").string()});
  EXPECT_EQ(refused.reply, R"({"type":"fmError","command":"fmMkdir","error":"access_denied"})");
  EXPECT_TRUE(refused.denied);
  EXPECT_FALSE(fs::exists(outside_ / "x"));
}

TEST_F(ServiceTest, DeleteModeTable) {
  struct Case {
    std::string mode;
    std::optional<bool> permanent;
    bool to_trash;
  };
  // The viewer's flag counts in device mode alone, where a missing flag means the trash. In the
  // other two modes the setting wins: trash with true still goes to the trash, and permanent with
  // false still deletes for good.
  const Case cases[] = {{"trash", true, true},      {"trash", std::nullopt, true}, {"permanent", false, false},
                        {"permanent", std::nullopt, false}, {"device", std::nullopt, true}, {"device", false, true},
                        {"device", true, false}};
  int i = 0;
  for (const auto& c : cases) {
    // A fresh name for each case, f0 to f6, so that a file trashed earlier cannot be taken for the
    // current one.
    const std::string name = "f" + std::to_string(i++);
    write_file(home_ / name, "x");
    configure([&](auto& cfg) { cfg.delete_mode = c.mode; });
    auto out = run(wire::FmDelete{(home_ / name).string(), c.permanent});
    EXPECT_EQ(Json::parse(out.reply)["type"], "fmList") << out.reply;
    EXPECT_EQ(out.op, FmOp::Delete);
    EXPECT_FALSE(fs::exists(home_ / name));
    EXPECT_EQ(fs::exists(home_ / ".local/share/Trash/files" / name), c.to_trash) << c.mode << " " << name;
  }
}

// A rename, move or delete whose source is a root, or holds a refused
// folder, is refused on every road: each delete mode, a link to the folder
// and a path through a link to its parent. Nothing protected goes.
TEST_F(ServiceTest, RootsAndRefusedFoldersSurviveEveryRoad) {
  const fs::path shared = base_ / "shared";
  const std::vector<fs::path> precious = {home_ / ".local/share/keyrings/login.keyring",
                                          home_ / ".talvenor/paired_devices.json", home_ / ".ssh/id",
                                          home_ / "work/secret/s.txt", shared / "doc.txt"};
  for (const auto& p : precious) write_file(p, "keep");
  write_file(home_ / "plain/x", "x");
  fs::create_symlink(home_ / ".local", home_ / "lnk");
  fs::create_symlink(home_, home_ / "homelink");
  // The whole disk is a root, so only the new rule stands between a viewer
  // and the home directory itself.
  disks_ = {Disk{"", "ext4", "/", "/dev/sda1", 100, 40}};
  // push_back keeps the refused folders the list already has; work/secret is added to them.
  configure([&](auto& c) {
    c.access_scope = "full";
    c.roots = {shared.string()};
    c.denylist.push_back((home_ / "work/secret").string());
  });
  // None of these is itself a refused folder. home_, .local, .local/share, work and base_ hold one
  // further down, homelink/.local reaches one through a link in the middle of the path, and shared
  // is a configured root.
  const std::vector<fs::path> sources = {home_,         home_ / ".local",           home_ / ".local/share",
                                         home_ / "work", home_ / "homelink/.local", shared,
                                         base_ /* holds the home directory's refused folders */};
  struct Road {
    std::string name;
    std::function<wire::ClientMessage(const fs::path&)> request;
    std::string mode;
    bool moves = false;  // a rename moves what a link names, a delete the link
  };
  const std::vector<Road> roads = {
      {"rename", [&](const fs::path& p) { return wire::FmRename{p.string(), (home_ / "loot").string()}; }, "trash", true},
      {"move", [&](const fs::path& p) { return wire::FmRename{p.string(), (home_ / "plain/loot").string()}; }, "trash", true},
      {"trash", [](const fs::path& p) { return wire::FmDelete{p.string(), std::nullopt}; }, "trash"},
      {"permanent", [](const fs::path& p) { return wire::FmDelete{p.string(), false}; }, "permanent"},
      {"device, for good", [](const fs::path& p) { return wire::FmDelete{p.string(), true}; }, "device"},
      {"device, to the trash", [](const fs::path& p) { return wire::FmDelete{p.string(), false}; }, "device"},
  };
  for (const auto& road : roads) {
    configure([&](auto& c) { c.delete_mode = road.mode; });
    auto road_sources = sources;
    // A delete of lnk would take the link itself, which is allowed and is checked after the loops.
    // Added for those roads too, it would not be refused.
    if (road.moves) road_sources.push_back(home_ / "lnk");
    for (const auto& source : road_sources) {
      const auto out = run(road.request(source));
      EXPECT_EQ(Json::parse(out.reply)["error"], "access_denied") << road.name << " " << source << ": " << out.reply;
      EXPECT_TRUE(out.denied) << road.name << " " << source;
      // Fatal, since once a protected file is gone the later sources and roads would no longer
      // test what they claim.
      for (const auto& p : precious) ASSERT_TRUE(fs::exists(p)) << road.name << " " << source << " took " << p;
      ASSERT_FALSE(fs::exists(home_ / "loot"));
    }
  }
  // What the rule leaves alone: a link is removed itself, an ordinary
  // folder goes, and one inside a refused folder's parent can still move.
  configure([](auto& c) { c.delete_mode = "permanent"; });
  EXPECT_EQ(Json::parse(run(wire::FmDelete{(home_ / "lnk").string(), true}).reply)["type"], "fmList");
  EXPECT_FALSE(fs::is_symlink(home_ / "lnk"));
  EXPECT_TRUE(fs::exists(home_ / ".local/share/keyrings/login.keyring"));
  // The home directory may not move, yet a folder in it that holds nothing refused may, so the
  // rule looks at what is below the source and not at its parent.
  EXPECT_EQ(Json::parse(run(wire::FmRename{(home_ / "plain").string(), (home_ / "plain2").string()}).reply)["type"],
            "fmList");
  EXPECT_EQ(Json::parse(run(wire::FmDelete{(home_ / "plain2").string(), true}).reply)["type"], "fmList");
  EXPECT_FALSE(fs::exists(home_ / "plain2"));
}

TEST_F(ServiceTest, DisabledSwitchRefusesEveryFolderRequest) {
  configure([](auto& c) { c.enabled = false; });
  // Most of these paths would fail for another reason, such as eject_not_allowed for ejecting the
  // root. Getting file_manager_disabled shows that the switch is looked at first.
  const std::pair<wire::ClientMessage, std::string> cases[] = {
      {wire::FmList{""}, "fmList"},         {wire::FmLocations{}, "fmLocations"},
      {wire::FmEject{"/"}, "fmEject"},      {wire::FmMkdir{(home_ / "x").string()}, "fmMkdir"},
      {wire::FmRename{"/a", "/b"}, "fmRename"}, {wire::FmDelete{"/a", {}}, "fmDelete"}};
  for (const auto& [m, command] : cases) {
    auto out = run(m);
    EXPECT_EQ(out.reply, R"({"type":"fmError","command":")" + command + R"(","error":"file_manager_disabled"})");
    EXPECT_FALSE(out.audit_path);
  }
  EXPECT_FALSE(fs::exists(home_ / "x"));
}

TEST_F(ServiceTest, LocationsAndDisks) {
  const fs::path usb = base_ / "media/USB";
  const fs::path other = base_ / "mnt/data";
  fs::create_directories(usb);
  fs::create_directories(other);
  // The last two numbers of a disk are its total and free bytes. The USB disk claims 20 free of
  // 10, and its usedBytes must come out as 0 instead of wrapping around. It is also scanned twice
  // but becomes one root.
  disks_ = {Disk{"", "ext4", "/", "/dev/sda1", 100, 40}, Disk{"", "vfat", usb.string(), "/dev/sdb1", 10, 20},
            Disk{"", "ext4", other.string(), "/dev/sdc1", 5, 1}, Disk{"", "vfat", usb.string(), "/dev/sdb1", 10, 20}};
  configure([&](auto& c) { c.roots = {home_.string(), (base_ / "no-such-root").string()}; });
  auto j = Json::parse(run(wire::FmLocations{}).reply);
  ASSERT_EQ(j["locations"].size(), 3u) << j.dump();
  EXPECT_EQ(j["locations"][0]["locationType"], "home");
  EXPECT_EQ(j["locations"][0]["name"], "home");
  EXPECT_EQ(j["locations"][1]["locationType"], "folder");
  EXPECT_EQ(j["locations"][2], Json::parse(R"({"name":"USB","path":")" + usb.string() +
                                           R"(","locationType":"external_disk","fsType":"vfat","totalBytes":10,"usedBytes":0})"));
  EXPECT_EQ(j["deleteMode"], "trash");
  // The home directory is a root once, although it is also configured.
  auto policy = fm_->host_policy();
  EXPECT_EQ(policy.roots, (std::vector<std::string>{home_.string(), usb.string()}));

  configure([](auto& c) { c.access_scope = "full"; });
  auto full = Json::parse(run(wire::FmLocations{}).reply);
  ASSERT_EQ(full["locations"].size(), 4u);
  EXPECT_EQ(full["locations"][2]["locationType"], "internal_disk");
  // 100 bytes in total less 40 free. The internal disk is listed now that the scope is full.
  EXPECT_EQ(full["locations"][2]["usedBytes"], 60);
}

TEST_F(ServiceTest, EjectOnlyListedExternalVolumes) {
  const fs::path usb = base_ / "media/USB";
  const fs::path unlisted = base_ / "media/Other";
  fs::create_directories(usb);
  fs::create_directories(unlisted);
  // The locations request that follows scans the disks; a volume can be ejected once such a scan
  // has listed it.
  disks_ = {Disk{"", "vfat", usb.string(), "/dev/sdb1", 10, 5}};
  (void)run(wire::FmLocations{});
  EXPECT_EQ(run(wire::FmEject{"/"}).reply, R"({"type":"fmError","command":"fmEject","error":"eject_not_allowed"})");
  // This folder exists beside the USB volume but no disk is mounted there, so it is not allowed. A
  // path that does not exist gets not_found instead.
  EXPECT_EQ(run(wire::FmEject{unlisted.string()}).reply,
            R"({"type":"fmError","command":"fmEject","error":"eject_not_allowed"})");
  EXPECT_EQ(run(wire::FmEject{(base_ / "no-such-volume").string()}).reply, R"({"type":"fmError","command":"fmEject","error":"not_found"})");
  eject_ok_ = false;
  EXPECT_EQ(run(wire::FmEject{usb.string()}).reply, R"({"type":"fmError","command":"fmEject","error":"eject_failed"})");
  eject_ok_ = true;
  EXPECT_EQ(run(wire::FmEject{usb.string()}).reply, R"({"type":"fmEjected","name":"USB"})");
  // One failed and one successful attempt. The three refused requests never got as far as
  // ejecting, and the failure left the volume listed, or the second attempt would have been
  // refused.
  EXPECT_EQ(ejected_.size(), 2u);
  // Gone from the roots until the next scan lists it again.
  EXPECT_EQ(fm_->host_policy().roots, std::vector<std::string>{home_.string()});
}

}  // namespace
}  // namespace talvenor::file_manager
