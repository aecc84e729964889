// Histories of one live-update database against a model of what was
// acknowledged (store_history.h), from consecutive seeds. A failing
// history is reported by its seed and the class of what broke;
// LM_STORE_SEED=<n> replays that seed alone and prints its steps,
// LM_STORE_HISTORIES=<n> sets how many each shard runs.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>

#include "runtime/clock.h"
#include "store_history.h"
#include "testsupport/site_fixture.h"
#include "testsupport/temp_dir.h"

namespace transactions_test {
namespace {

// The suite runs kShards shards of kHistories histories each, from
// consecutive seeds; ctest runs the shards at once.
constexpr uint64_t kShards = 4;
constexpr uint64_t kHistories = 500;
constexpr int kMaxSteps = 30;

class StoreGeneratorTest : public testsupport::SiteFixture,
                           public ::testing::WithParamInterface<uint64_t> {
 protected:
  void SetUp() override {
    SiteFixture::SetUp();
    runtime::SetClock(&clock_);
  }
  void TearDown() override {
    runtime::SetClock(nullptr);
    SiteFixture::TearDown();
  }

  HistoryOutcome RunSeed(uint64_t seed) {
    const std::string folder = work_.Join(std::to_string(seed));
    SeededChoices choices(seed);
    HistoryOutcome outcome = RunHistory(folder, choices, kMaxSteps);
    std::filesystem::remove_all(folder);
    return outcome;
  }

  static uint64_t FromEnvironment(const char* name, uint64_t otherwise) {
    const char* text = std::getenv(name);
    return text != nullptr && *text != '\0' ? std::strtoull(text, nullptr, 10) : otherwise;
  }

  // "[class] ..." -> "class".
  static std::string ClassOf(const std::string& failure) {
    const size_t close = failure.find(']');
    return failure.rfind('[', 0) == 0 && close != std::string::npos ? failure.substr(1, close - 1)
                                                                     : failure;
  }

 private:
  runtime::ManualClock clock_;
  // In memory where the machine has it: a history makes and removes many
  // small files.
  testsupport::TempDir work_{"storegen", std::filesystem::is_directory("/dev/shm")
                                             ? "/dev/shm"
                                             : std::filesystem::temp_directory_path().string()};
};

TEST_P(StoreGeneratorTest, EveryHistoryHandsOutWhatWasAcknowledgedOnceAndInOrder) {
  if (std::getenv("LM_STORE_SEED") != nullptr) {
    if (GetParam() != 0) GTEST_SKIP() << "the seed is replayed by the first shard";
    const uint64_t seed = FromEnvironment("LM_STORE_SEED", 0);
    const HistoryOutcome outcome = RunSeed(seed);
    std::string steps;
    for (const std::string& step : outcome.steps) steps += "  " + step + "\n";
    EXPECT_EQ(outcome.failure, "") << "seed " << seed << ":\n" << steps;
    return;
  }
  struct Found {
    size_t count = 0;
    uint64_t seed = 0;
    std::string failure;
  };
  std::map<std::string, Found> classes;
  const uint64_t histories = FromEnvironment("LM_STORE_HISTORIES", kHistories);
  const uint64_t first = 1 + GetParam() * histories;
  for (uint64_t seed = first; seed < first + histories; ++seed) {
    const HistoryOutcome outcome = RunSeed(seed);
    if (outcome.failure.empty()) continue;
    Found& found = classes[ClassOf(outcome.failure)];
    if (found.count++ == 0) {
      found.seed = seed;
      found.failure = outcome.failure;
    }
  }
  for (const auto& [name, found] : classes)
    ADD_FAILURE() << found.count << " histories: " << name << "; first LM_STORE_SEED=" << found.seed
                  << ": " << found.failure;
}

INSTANTIATE_TEST_SUITE_P(Shards, StoreGeneratorTest, ::testing::Range<uint64_t>(0, kShards));

}  // namespace
}  // namespace transactions_test
