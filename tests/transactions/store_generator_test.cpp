// Histories of one live-update database against a model of what was
// acknowledged (store_history.h): kShards shards of kHistories consecutive
// seeds (ctest runs the shards at once), and the corpus of every seed found
// failing (store_failing_seeds.txt: a seed a line, "plain" after it when it
// was found before the added kinds of step and replays without them, a
// comment after '#'). A failing history is reported by the class of what
// broke, with its seeds. LM_STORE_SEED=<n> replays that seed alone and
// prints its steps (LM_STORE_PLAIN=1: without the added kinds);
// LM_STORE_FIRST=<n> and LM_STORE_HISTORIES=<n> set the first seed and how
// many each shard runs (scripts/store-histories runs N over every core),
// LM_STORE_NAMED=<n> how many seeds a class names.
// The site, and the histories in its index cache (so that media can bring
// folders back), lie in memory where the machine has it: a history makes
// and removes many small files.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "indexutils/index_dir_manager.h"
#include "runtime/clock.h"
#include "store_history.h"
#include "testsupport/site_fixture.h"

namespace transactions_test {
namespace {

constexpr uint64_t kShards = 4;
// A sanitized build runs 100 a shard (seeds 1 to 400): its histories take
// several times longer, and the plain build runs all 2,000.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr uint64_t kHistories = 100;
#else
constexpr uint64_t kHistories = 500;
#endif
constexpr int kMaxSteps = 30;
// Seeds of a class named in its report, at the most (LM_STORE_NAMED=<n>
// for more).
constexpr size_t kSeedsNamed = 12;

std::string MemoryOrTemporary() {
  return std::filesystem::is_directory("/dev/shm")
             ? "/dev/shm"
             : std::filesystem::temp_directory_path().string();
}

uint64_t FromEnvironment(const char* name, uint64_t otherwise) {
  const char* text = std::getenv(name);
  return text != nullptr && *text != '\0' ? std::strtoull(text, nullptr, 10) : otherwise;
}

// "[class] ..." -> "class".
std::string ClassOf(const std::string& failure) {
  const size_t close = failure.find(']');
  return failure.rfind('[', 0) == 0 && close != std::string::npos ? failure.substr(1, close - 1)
                                                                  : failure;
}

struct CorpusSeed {
  uint64_t seed = 0;
  bool plain = false;
};

std::vector<CorpusSeed> ReadCorpus() {
  std::vector<CorpusSeed> corpus;
  std::ifstream in(LM_STORE_CORPUS);
  for (std::string line; std::getline(in, line);) {
    std::istringstream words(line.substr(0, line.find('#')));
    CorpusSeed entry;
    std::string mark;
    if (!(words >> entry.seed)) continue;
    entry.plain = (words >> mark) && mark == "plain";
    corpus.push_back(entry);
  }
  return corpus;
}

class StoreGeneratorTest : public testsupport::SiteFixture {
 protected:
  StoreGeneratorTest() : SiteFixture("client1", MemoryOrTemporary()) {}

  void SetUp() override {
    SiteFixture::SetUp();
    runtime::SetClock(&clock_);
    std::string cache;
    ASSERT_FALSE(I2::IndexDirManager::Instance()->GetIndexCacheLocation(0, cache).IsError());
    work_ = cache + "/storegen";
    std::filesystem::create_directories(work_);
  }
  void TearDown() override {
    runtime::SetClock(nullptr);
    SiteFixture::TearDown();
  }

  HistoryOutcome RunSeed(uint64_t seed, bool plain) {
    const std::string folder = work_ + "/" + std::to_string(seed);
    std::filesystem::create_directories(folder);
    SeededChoices choices(seed, !plain);
    HistoryOutcome outcome = RunHistory(folder, choices, kMaxSteps);
    std::filesystem::remove_all(folder);
    return outcome;
  }

  // Runs the seeds given and reports each class of failure once.
  void RunAll(const std::vector<CorpusSeed>& seeds) {
    struct Found {
      size_t count = 0;
      std::string seeds;
      std::string failure;
    };
    std::map<std::string, Found> classes;
    const size_t named = FromEnvironment("LM_STORE_NAMED", kSeedsNamed);
    for (const CorpusSeed& entry : seeds) {
      const HistoryOutcome outcome = RunSeed(entry.seed, entry.plain);
      if (outcome.failure.empty()) continue;
      Found& found = classes[ClassOf(outcome.failure)];
      if (found.count++ == 0) found.failure = outcome.failure;
      if (found.count <= named)
        found.seeds += " " + std::to_string(entry.seed) + (entry.plain ? "p" : "");
    }
    for (const auto& [name, found] : classes)
      ADD_FAILURE() << found.count << " histories: " << name << "; seeds" << found.seeds
                    << (found.count > named ? " ..." : "") << "; the first: " << found.failure;
  }

  // Replays LM_STORE_SEED alone with its steps; false when it is not set.
  bool ReplayedOne() {
    if (std::getenv("LM_STORE_SEED") == nullptr) return false;
    const uint64_t seed = FromEnvironment("LM_STORE_SEED", 0);
    const HistoryOutcome outcome = RunSeed(seed, FromEnvironment("LM_STORE_PLAIN", 0) != 0);
    std::string steps;
    for (const std::string& step : outcome.steps) steps += "  " + step + "\n";
    EXPECT_EQ(outcome.failure, "") << "seed " << seed << ":\n" << steps;
    return true;
  }

 private:
  runtime::ManualClock clock_;
  std::string work_;
};

class StoreGeneratorShards : public StoreGeneratorTest,
                             public ::testing::WithParamInterface<uint64_t> {};

TEST_P(StoreGeneratorShards, EveryHistoryHandsOutWhatWasAcknowledgedOnceAndInOrder) {
  if (std::getenv("LM_STORE_SEED") != nullptr && GetParam() != 0)
    GTEST_SKIP() << "the seed is replayed by the first shard";
  if (ReplayedOne()) return;
  const uint64_t histories = FromEnvironment("LM_STORE_HISTORIES", kHistories);
  const uint64_t first = FromEnvironment("LM_STORE_FIRST", 1) + GetParam() * histories;
  std::vector<CorpusSeed> seeds;
  for (uint64_t seed = first; seed < first + histories; ++seed) seeds.push_back({seed, false});
  RunAll(seeds);
}

INSTANTIATE_TEST_SUITE_P(Shards, StoreGeneratorShards, ::testing::Range<uint64_t>(0, kShards));

TEST_F(StoreGeneratorTest, EverySeedFoundFailingHoldsNow) {
  if (std::getenv("LM_STORE_SEED") != nullptr || std::getenv("LM_STORE_FIRST") != nullptr)
    GTEST_SKIP() << "a chosen seed or range runs alone";
  const std::vector<CorpusSeed> corpus = ReadCorpus();
  ASSERT_FALSE(corpus.empty()) << "no seed read from " << LM_STORE_CORPUS;
  RunAll(corpus);
}

}  // namespace
}  // namespace transactions_test
