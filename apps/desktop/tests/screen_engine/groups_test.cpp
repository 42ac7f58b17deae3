// Encode groups: equal settings share a group, the cap merges onto a common
// codec, and what cannot be merged stays over the cap.
#include "screen_engine/groups.h"
#include "screen_engine/learned_ratio.h"

#include <gtest/gtest.h>

namespace talvenor::screen_engine::groups {
namespace {

using codec::CodecFamily;
constexpr auto J = CodecFamily::Jpeg;
constexpr auto H4 = CodecFamily::H264;
constexpr auto H5 = CodecFamily::H265;

GroupRequest desktop(std::string id, std::uint64_t seq, CodecFamily family, std::uint8_t fps,
                     std::vector<CodecFamily> codecs = {H5, H4, J}) {
  GroupRequest r;
  r.client_id = std::move(id);
  r.seq = seq;
  r.family = family;
  r.fps = fps;
  r.codecs = codecs;
  r.transport_codecs = {H5, H4, J};
  r.mode = Mode::Desktop;
  r.viewport_width = 1920;
  r.viewport_height = 1080;
  r.quality = 90;
  r.reliable = true;
  r.draws_cursor = true;
  return r;
}

GroupRequest mobile(std::string id, std::uint64_t seq, std::uint32_t w, std::uint32_t h) {
  GroupRequest r = desktop(std::move(id), seq, H4, 30);
  r.mode = Mode::Mobile;
  r.viewport_width = w;
  r.viewport_height = h;
  return r;
}

// The engine's merge key with every family in hardware.
MergeKey hw_merge_key() {
  return [](CodecFamily family, bool all_mobile) {
    std::uint8_t r = 1;
    if (family == H5) r = all_mobile ? 2 : 3;
    if (family == H4) r = all_mobile ? 3 : 2;
    const std::uint8_t h = family == J ? 0 : 1;
    return all_mobile ? std::pair{r, h} : std::pair{h, r};
  };
}

std::vector<std::vector<std::string>> members(const Plan& p) {
  std::vector<std::vector<std::string>> out;
  for (const auto& g : p.groups) out.push_back(g.members);
  return out;
}

TEST(GroupKey, TextForm) {
  GroupKey key{Viewport{1170, 2532}, Mode::Mobile, true, H4, 30};
  EXPECT_EQ(text(key), "h264/Mobile/30fps/1170x2532/dusuk-gecikme");
  EXPECT_EQ(text(GroupKey{std::nullopt, Mode::Desktop, false, H5, 60}), "h265/Desktop/60fps");
  EXPECT_NE(GroupKeyHash{}(key), GroupKeyHash{}(GroupKey{Viewport{1170, 2533}, Mode::Mobile, true, H4, 30}));
}

TEST(GroupsPlan, EqualSettingsShareAGroupInJoinOrder) {
  const std::vector<GroupRequest> requests = {desktop("c", 2, H5, 30), desktop("fast", 3, H5, 60),
                                              desktop("a", 0, H5, 30), desktop("b", 1, H5, 30)};
  const Plan p = plan(requests, CapPolicy{}, hw_merge_key());
  ASSERT_EQ(p.groups.size(), 2u);
  EXPECT_EQ(members(p), (std::vector<std::vector<std::string>>{{"a", "b", "c"}, {"fast"}}));
  EXPECT_EQ(text(p.groups[0].key), "h265/Desktop/30fps");
  EXPECT_EQ(text(p.groups[1].key), "h265/Desktop/60fps");
  EXPECT_FALSE(p.groups[0].merged);
  EXPECT_FALSE(p.show_host_cursor);
  EXPECT_EQ(p.member_keys().at("c"), p.groups[0].key);
}

TEST(GroupsPlan, FoldTakesTheStrictestMemberValues) {
  auto a = mobile("a", 0, 400, 900);
  auto b = mobile("b", 1, 400, 900);
  a.quality = 70;
  a.quality_mode = QualityMode::MaxQuality;
  b.quality_mode = QualityMode::MinLatency;
  b.reliable = false;
  b.high_res = true;
  b.draws_cursor = false;
  const Plan p = plan({a, b}, CapPolicy{}, hw_merge_key());
  ASSERT_EQ(p.groups.size(), 1u);
  const auto& g = p.groups[0];
  EXPECT_EQ(g.quality, 70);
  EXPECT_EQ(g.quality_mode, QualityMode::MinLatency);
  EXPECT_FALSE(g.reliable);
  EXPECT_TRUE(g.high_res);
  EXPECT_EQ(g.max_width, 400u);
  EXPECT_TRUE(p.show_host_cursor);
  EXPECT_EQ(fold({}, {}, GroupKey{}, false, false).quality, 255);
}

TEST(GroupsPlan, FifthGroupMergesIntoTheSameFamilyAndTakesTheLowestFps) {
  const std::vector<GroupRequest> requests = {desktop("a", 0, H5, 30), desktop("b", 1, H4, 30),
                                              desktop("c", 2, H4, 45), desktop("d", 3, H5, 50),
                                              desktop("e", 4, H4, 60, {H4, J})};
  const Plan p = plan(requests, CapPolicy{}, hw_merge_key());
  ASSERT_EQ(p.groups.size(), 4u);
  // "e" goes to an H.264 target; of b and c the earlier wins the tie.
  EXPECT_EQ(members(p), (std::vector<std::vector<std::string>>{{"a"}, {"b", "e"}, {"c"}, {"d"}}));
  EXPECT_TRUE(p.groups[1].merged);
  EXPECT_EQ(text(p.groups[1].key), "h264/Desktop/30fps");
  EXPECT_FALSE(p.groups[0].merged);
}

TEST(GroupsPlan, MergedKeyEqualToAnotherDraftAbsorbsIt) {
  // b and e share H.265 as well, which wins the merge and makes the key equal to a's.
  const std::vector<GroupRequest> requests = {desktop("a", 0, H5, 30), desktop("b", 1, H4, 30),
                                              desktop("c", 2, H4, 45), desktop("d", 3, H5, 50),
                                              desktop("e", 4, H4, 60)};
  const Plan p = plan(requests, CapPolicy{}, hw_merge_key());
  EXPECT_EQ(members(p), (std::vector<std::vector<std::string>>{{"b", "e", "a"}, {"c"}, {"d"}}));
  EXPECT_EQ(text(p.groups[0].key), "h265/Desktop/30fps");
  EXPECT_TRUE(p.groups[0].merged);
}

TEST(GroupsPlan, UnmergeableDraftIsMarkedOverCapAndTheNextOneMerges) {
  std::vector<GroupRequest> requests = {desktop("a", 0, H5, 30, {H5}), desktop("b", 1, H5, 40, {H5}),
                                        desktop("c", 2, H5, 50, {H5}), desktop("d", 3, H5, 60, {H5}),
                                        desktop("j", 4, J, 30, {J})};
  Plan p = plan(requests, CapPolicy{}, hw_merge_key());
  ASSERT_EQ(p.groups.size(), 4u);
  EXPECT_TRUE(p.groups.back().over_cap);
  EXPECT_EQ(p.groups.back().members, (std::vector<std::string>{"j"}));
  EXPECT_EQ(p.groups[0].members, (std::vector<std::string>{"a", "d"}));

  // Nothing shares a codec: every draft stays and the plan exceeds the cap.
  requests = {desktop("a", 0, H5, 30, {H5}), desktop("b", 1, H4, 30, {H4}), desktop("c", 2, J, 30, {J}),
              desktop("d", 3, H5, 60, {H5})};
  requests[3].transport_codecs = {H4};
  CapPolicy fixed{false, CapMode::Fixed, 2, 0};
  p = plan(requests, fixed, hw_merge_key());
  EXPECT_EQ(p.groups.size(), 4u);
  EXPECT_TRUE(p.groups[3].over_cap);
  EXPECT_TRUE(p.groups[2].over_cap);
  EXPECT_TRUE(p.groups[1].over_cap);
}

TEST(GroupsPlan, HeldCapKeepsThePreviousGroupCount) {
  const std::vector<GroupRequest> requests = {desktop("a", 0, H5, 30), desktop("b", 1, H5, 60)};
  const Plan held = plan(requests, CapPolicy{false, CapMode::Held, 4, 1}, hw_merge_key());
  ASSERT_EQ(held.groups.size(), 1u);
  EXPECT_EQ(held.groups[0].key.fps, 30);
  // A cap of 0 counts as 1.
  EXPECT_EQ(plan(requests, CapPolicy{false, CapMode::Fixed, 0, 0}, hw_merge_key()).groups.size(), 1u);
}

TEST(GroupsPlan, MobileViewportsSplitUnlessCropsAreShared) {
  const std::vector<GroupRequest> requests = {mobile("p1", 0, 390, 844), mobile("p2", 1, 430, 932)};
  const Plan split = plan(requests, CapPolicy{}, hw_merge_key());
  ASSERT_EQ(split.groups.size(), 2u);
  EXPECT_EQ(split.groups[0].key.viewport, (Viewport{390, 844}));

  const Plan shared = plan(requests, CapPolicy{true, CapMode::Adaptive, 4, 0}, hw_merge_key());
  ASSERT_EQ(shared.groups.size(), 1u);
  EXPECT_FALSE(shared.groups[0].key.viewport.has_value());
  EXPECT_EQ(shared.groups[0].max_width, 430u);

  // Merged all-Mobile groups take the largest viewport per side.
  const Plan capped = plan(requests, CapPolicy{false, CapMode::Fixed, 1, 0}, hw_merge_key());
  ASSERT_EQ(capped.groups.size(), 1u);
  EXPECT_EQ(capped.groups[0].key.viewport, (Viewport{430, 932}));
  EXPECT_EQ(capped.groups[0].key.mode, Mode::Mobile);
  EXPECT_EQ(capped.groups[0].key.family, H4);
}

TEST(LearnedRatios, RecallWithinTenSeconds) {
  learned_ratio::LearnedRatios ratios;
  const auto t0 = std::chrono::steady_clock::time_point{} + std::chrono::hours(1);
  EXPECT_FALSE(ratios.recall(H4, t0));
  ratios.record(H4, 0.7, t0);
  EXPECT_EQ(ratios.recall(H4, t0 + std::chrono::milliseconds(9900)), 0.7);
  EXPECT_EQ(ratios.recall(H4, t0 + std::chrono::seconds(10)), 0.7);
  EXPECT_FALSE(ratios.recall(H4, t0 + std::chrono::milliseconds(10100)));
  EXPECT_FALSE(ratios.recall(H5, t0));
  EXPECT_EQ(ratios.recall(H4, t0 - std::chrono::seconds(5)), 0.7);  // a clock before the stamp counts as 0
}

}  // namespace
}  // namespace talvenor::screen_engine::groups
