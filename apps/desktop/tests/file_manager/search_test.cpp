/*
 * Checks which names a query matches and how a folder search streams its replies. A test starts a
 * search through handle_stream, and the callback it hands over stores the parsed replies in a Sink
 * shared with the searching thread. Before judging the replies, tests wait for the fmSearchDone of
 * an id or until no search runs. To act in the middle of a walk, a test sets a hold before the
 * start, and the search then blocks inside its own callback until the release.
 */
#include <gtest/gtest.h>

#include <condition_variable>
#include <nlohmann/json.hpp>

#include "file_manager/search.h"
#include "fixture.h"

namespace talvenor::file_manager {
namespace {

using testing::FmFixture;
using testing::write_file;
using Json = nlohmann::json;

// A query without wildcards may match anywhere in the name, and letter case is ignored beyond
// ASCII too: ÄB is found in xäby. Spaces count, so a space followed by a finds "x a" but not "xa".
// A pattern has to reach the end of the name, hence *.txt refuses notes.txt.bak. A question mark
// takes one character, not one byte: ä has two bytes in UTF-8 and still matches.
TEST(NameMatcher, Table) {
  struct Case {
    std::string query, name;
    bool want;
  };
  const Case cases[] = {
      {" a", "x a", true},    {" a", "xa", false},       {"*.TXT", "notes.txt", true}, {"*.txt", "notes.txt.bak", false},
      {"a*", "a*b", false},   {"a*", "abc", true},       {"a?c", "abc", true},         {"a?c", "ac", false},
      {"**", "", true},       {"a", "", false},          {"ÄB", "xäby", true},         {"?", "ä", true},
      {"*b*", "aaab", true},  {"report", "Report.pdf", true}};
  for (const auto& c : cases) {
    EXPECT_EQ(search::NameMatcher::from_query(c.query).matches(c.name), c.want) << c.query << " / " << c.name;
  }
}

class SearchTest : public FmFixture {
 protected:
  struct Sink {
    std::mutex mu;
    std::condition_variable cv;
    std::vector<Json> replies;
    // A non-empty batch of this search waits until released, so the test
    // can act while the walk is known to be in progress.
    std::optional<std::uint64_t> hold;
    // True while a callback is blocked on hold. release clears it, or the next wait_held would
    // return on the state of an earlier run.
    bool holding = false;
    void operator()(std::string s) {
      std::unique_lock lock(mu);
      Json j = Json::parse(s);
      if (hold && j["type"] == "fmSearchResult" && j["searchId"] == *hold && !j["entries"].empty()) {
        holding = true;
        cv.notify_all();
        // Waiting gives up the mutex, so replies of other searches are still stored meanwhile. The
        // held batch itself is stored after the release, even if its search was cancelled in
        // between.
        cv.wait(lock, [&] { return !hold; });
      }
      replies.push_back(std::move(j));
      cv.notify_all();
    }
    void wait_held() {
      std::unique_lock lock(mu);
      ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(60), [&] { return holding; }));
    }
    void release() {
      std::lock_guard lock(mu);
      hold.reset();
      holding = false;
      cv.notify_all();
    }
    std::size_t done_count(std::uint64_t id) {
      std::lock_guard lock(mu);
      std::size_t n = 0;
      for (auto& r : replies) n += r["type"] == "fmSearchDone" && r["searchId"] == id;
      return n;
    }
    bool wait_done(std::uint64_t id) {
      std::unique_lock lock(mu);
      return cv.wait_for(lock, std::chrono::seconds(60), [&] {
        for (auto& r : replies) {
          if (r["type"] == "fmSearchDone" && r["searchId"] == id) return true;
        }
        return false;
      });
    }
  };
  std::shared_ptr<Sink> sink_ = std::make_shared<Sink>();
  ReplySink reply() {
    // The callback owns a share of the sink, so a reply that comes after the test has ended still
    // finds it alive.
    return [s = sink_](std::string t) { (*s)(std::move(t)); };
  }
  std::vector<std::string> found() {
    std::lock_guard lock(sink_->mu);
    std::vector<std::string> out;
    for (auto& r : sink_->replies) {
      if (r["type"] == "fmSearchResult") {
        for (auto& e : r["entries"]) out.push_back(e["name"]);
      }
    }
    std::sort(out.begin(), out.end());
    return out;
  }
};

TEST_F(SearchTest, BlankQueryAnswersDoneAlone) {
  EXPECT_TRUE(fm_->handle_stream(wire::FmSearchStart{1, "", "   ", false}, "v", reply()));
  // No wait is needed: a blank query is answered before handle_stream returns. The dump has its
  // keys in alphabetical order because nlohmann::json sorts them.
  ASSERT_EQ(sink_->replies.size(), 1u);
  EXPECT_EQ(sink_->replies[0].dump(), R"({"searchId":1,"total":0,"truncated":false,"type":"fmSearchDone"})");
  EXPECT_FALSE(fm_->handle_stream(wire::FmList{}, "v", reply()));
}

TEST_F(SearchTest, ExclusionsHiddenEntriesAndLinks) {
  write_file(home_ / "a.log", "");
  write_file(home_ / "b.LOG", "");
  fs::create_directories(home_ / "x.log");
  write_file(home_ / "Node_Modules/log-inside.txt", "");
  write_file(home_ / ".hidden/log-hidden.txt", "");
  write_file(home_ / ".ssh/log-secret", "");
  write_file(home_ / "deep/er/catalog.txt", "");
  write_file(outside_ / "log-outside", "");
  fs::create_symlink(outside_, home_ / "log-link");
  configure([](auto& c) {
    c.search.excluded_dirs = {"node_modules"};
    c.search.excluded_extensions = {"log"};
  });
  ASSERT_TRUE(fm_->handle_stream(wire::FmSearchStart{5, "", "log", false}, "v", reply()));
  ASSERT_TRUE(sink_->wait_done(5));
  // The extension rule takes a.log and b.LOG, ignoring case, but spares the folder x.log.
  // Node_Modules is skipped despite its capitals, dot folders because the last argument is false,
  // and the link is neither reported nor followed.
  EXPECT_EQ(found(), (std::vector<std::string>{"catalog.txt", "x.log"}));
  EXPECT_EQ(sink_->replies.front().dump(), R"({"entries":[],"searchId":5,"type":"fmSearchResult"})");
  EXPECT_EQ(sink_->replies.back()["total"], 2);

  sink_->replies.clear();
  ASSERT_TRUE(fm_->handle_stream(wire::FmSearchStart{6, home_.string(), "log-", true}, "v", reply()));
  ASSERT_TRUE(sink_->wait_done(6));
  // With hidden entries on, .hidden is searched, but .ssh stays out, and so does log-link although
  // its name matches.
  EXPECT_EQ(found(), std::vector<std::string>{"log-hidden.txt"});

  sink_->replies.clear();
  ASSERT_TRUE(fm_->handle_stream(wire::FmSearchStart{7, outside_.string(), "log", false}, "v", reply()));
  ASSERT_EQ(sink_->replies.size(), 1u);
  EXPECT_EQ(sink_->replies[0]["type"], "fmSearchDone");
  EXPECT_EQ(sink_->replies[0]["total"], 0);
}

TEST_F(SearchTest, StopsAt500InBatchesOf50) {
  for (int d = 0; d < 20; ++d) {
    for (int i = 0; i < 100; ++i) write_file(home_ / ("d" + std::to_string(d)) / ("m" + std::to_string(i)), "");
  }
  // 2000 files match, while the folder names d0 to d19 contain no m. Reaching 500 takes at least
  // ten replies of at most 50 entries.
  ASSERT_TRUE(fm_->handle_stream(wire::FmSearchStart{9, "", "m", false}, "v", reply()));
  ASSERT_TRUE(sink_->wait_done(9));
  std::size_t total = 0;
  for (auto& r : sink_->replies) {
    if (r["type"] != "fmSearchResult") continue;
    EXPECT_LE(r["entries"].size(), 50u);
    total += r["entries"].size();
  }
  EXPECT_EQ(total, 500u);
  EXPECT_EQ(sink_->replies.back()["total"], 500);
  EXPECT_EQ(sink_->replies.back()["truncated"], true);
}

TEST_F(SearchTest, CancelAndReplacement) {
  for (int i = 0; i < 60; ++i) write_file(home_ / ("hit" + std::to_string(i)), "");
  for (int d = 0; d < 5; ++d) write_file(home_ / ("d" + std::to_string(d)) / "x", "");
  auto held_run = [&](std::uint64_t id, const std::string& peer, const std::function<void()>& meanwhile) {
    // Set before the start, so that the first non-empty batch cannot slip past the hold.
    sink_->hold = id;
    ASSERT_TRUE(fm_->handle_stream(wire::FmSearchStart{id, "", "hit", false}, peer, reply()));
    sink_->wait_held();
    meanwhile();
    sink_->release();
    // A count of 0 proves something only when no search is left that could still send its done.
    ASSERT_TRUE(fm_->wait_searches_idle(std::chrono::seconds(60)));
  };
  // A cancel of another id changes nothing.
  held_run(1, "v", [&] { EXPECT_TRUE(fm_->handle_stream(wire::FmSearchCancel{2}, "v", reply())); });
  EXPECT_EQ(sink_->done_count(1), 1u);
  // A cancelled search sends nothing more.
  held_run(3, "v", [&] { EXPECT_TRUE(fm_->handle_stream(wire::FmSearchCancel{3}, "v", reply())); });
  EXPECT_EQ(sink_->done_count(3), 0u);
  // A peer's new search stops its previous one; another peer's does not.
  held_run(4, "v", [&] {
    ASSERT_TRUE(fm_->handle_stream(wire::FmSearchStart{5, "", "x", false}, "v", reply()));
    ASSERT_TRUE(fm_->handle_stream(wire::FmSearchStart{6, "", "x", false}, "w", reply()));
  });
  EXPECT_EQ(sink_->done_count(4), 0u);
  EXPECT_EQ(sink_->done_count(5), 1u);
  EXPECT_EQ(sink_->done_count(6), 1u);
}

}  // namespace
}  // namespace talvenor::file_manager
