/*
 * Each round of Run draws an update, an erase or a rollover, has Client run it as a child process
 * to its end, and sorts the lines it printed into answered ids and rollovers. A client that failed
 * adds to the cut count, but its lines are read all the same. The stop flag is looked at between
 * rounds, so a round under way is finished first.
 */
#include "live_road.h"

#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <thread>

#include "testsupport/child_process.h"

namespace chaos {

namespace {

constexpr std::chrono::milliseconds kClientLimit{300000};
constexpr int kStored = 5;

}  // namespace

LiveRoad::LiveRoad(const ChaosSite& site, int machine, uint64_t seed)
    : site_(site), index_(machine), machine_(ChaosSite::LogManager(machine)), random_(seed) {}

bool LiveRoad::Client(const std::vector<std::string>& words, std::vector<std::string>& lines) {
  std::vector<std::string> argv = {LM_SIM_LIVE_CLIENT, "--site", site_.Root(),
                                   "--client", ChaosSite::kStorageServer, "--lm", machine_};
  argv.insert(argv.end(), words.begin(), words.end());
  const std::string errFile =
      site_.Root() + "/live-" + machine_ + "-" + std::to_string(++runs_) + ".err";
  testsupport::ChildProcess client;
  std::string error;
  int status = -1;
  if (!client.Start(argv, errFile, error)) return false;
  if (!client.WaitForExit(status, kClientLimit)) {
    ::kill(client.Pid(), SIGKILL);
    // Hands over what was printed before the limit, since ids answered by then are stored whatever
    // became of the client.
    lines = client.Lines();
    return false;
  }
  lines = client.Lines();
  return status == 0;
}

void LiveRoad::Run(const std::atomic<bool>& stop) {
  std::uniform_int_distribution<int> count(1, 20);
  std::uniform_int_distribution<int> pauseMs(0, 1500);
  std::discrete_distribution<int> kind({6, 2, 1});  // updates, an erase, a rollover
  const std::string backupSet = BackupSet(index_);
  int erased = 0;
  while (!stop) {
    // All three draws come before the branch, so a round takes the same draws whatever its kind.
    const int what = kind(random_);
    const int n = count(random_);
    const int pause = pauseMs(random_);
    std::vector<std::string> words;
    if (what == 0) words = {"update", backupSet, kLiveDb, "--count", std::to_string(n)};
    else if (what == 1) words = {"erase", backupSet, kLiveDb, "/data/" + std::to_string(++erased)};
    else words = {"rollover", backupSet, kLiveDb};
    std::vector<std::string> lines;
    if (!Client(words, lines)) ++cut_;
    for (const std::string& line : lines) {
      // "update <status> <id>", "erase <status> <id>", "rollover <bs> <db> <last>".
      if (line.rfind("rollover ", 0) == 0) {
        ++rollovers_;
        continue;
      }
      const size_t first = line.find(' ');
      // The status lies between the first two spaces and the id after the second: "update 5 17"
      // gives status 5 and id 17. A line with fewer spaces is skipped.
      const size_t second = first == std::string::npos ? first : line.find(' ', first + 1);
      if (second == std::string::npos) continue;
      const int status = std::atoi(line.substr(first + 1, second - first - 1).c_str());
      if (status == kStored) answered_.push_back(std::atoll(line.c_str() + second + 1));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(pause));
  }
}

}  // namespace chaos
