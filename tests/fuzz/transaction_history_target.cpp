// Fuzz target: histories of one live-update database against the model of
// what was acknowledged (tests/transactions/store_history.h). The input's
// bytes make the history's choices, two bytes a choice, until they are
// used up (at most kMaxSteps steps): appends, rollovers, restarts, jumps
// of the central server's id, resets, cuts at a mutating call, damage,
// lost or older properties, a seed from media and the layouts earlier
// releases left. A broken check of the model is a finding; the history's
// steps are printed before it.
#include <cstdio>
#include <filesystem>
#include <string>

#include "fuzz_site.h"
#include "fuzz_target.h"
#include "store_history.h"

namespace {

constexpr const char kTarget[] = "transaction_history";
constexpr int kMaxSteps = 40;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const lmfuzz::FuzzSite& site = lmfuzz::SiteOf(kTarget);
  // Each history has a folder of its own: its log is read by name.
  static unsigned inputs = 0;
  const std::filesystem::path folder =
      std::filesystem::path(site.root) / "histories" / std::to_string(++inputs);
  transactions_test::InputChoices choices(data, size);
  const transactions_test::HistoryOutcome outcome =
      transactions_test::RunHistory(folder.string(), choices, kMaxSteps);
  std::error_code ignored;
  std::filesystem::remove_all(folder, ignored);
  if (outcome.failure.empty()) return 0;
  for (const std::string& step : outcome.steps) std::fprintf(stderr, "  %s\n", step.c_str());
  lmfuzz::Broken(outcome.failure.c_str());
}
