// UploadFixture: one machine ("client1") of a temporary site with a site key,
// a clock, and an upload handler made on demand. Peers made by the tests (in
// this process or as programs) play the other machines. Settings written
// before StartHandler are read by it; exchanges have no practical time limit.
// With the manual clock (the default) the retry interval is 1 s and only
// RunPass moves time; a fixture that sets realClock_ in its constructor runs
// on the real clock at kRealTimeScale (site setting [Platform] TimeScale).
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "messages/message_classes.h"
#include "runtime/clock.h"
#include "shipping/uploads_handler.h"
#include "testsupport/site_fixture.h"
#include "testsupport/wait_until.h"

namespace shippingtest {

class UploadFixture : public testsupport::SiteFixture {
 protected:
  void SetUp() override;
  void TearDown() override;

  // [Indexing] key = value, for the next StartHandler.
  void Setting(const std::string& key, const std::string& value);
  // Makes and initialises the handler and waits for the retry loop's first
  // pass (it runs at once).
  I2::UploadsHandler& StartHandler();
  I2::UploadsHandler& Handler() { return *handler_; }
  // Destroys the handler (before the peers its queues use go away).
  void StopHandler() { handler_.reset(); }
  void Quit() { quit_.store(true); }

  // A stream of this test's backup set and database "db".
  Indexing::StreamInfo Stream(const std::string& name);
  // A queue that ships to the log manager of target through the pool.
  I2::UploadHandle_t RemoteQueue(const std::string& stream, const std::string& target,
                                 bool completion = false, I2::UploadHandle_t group = 0);
  // A queue whose files the local index server plays back.
  I2::UploadHandle_t LocalQueue(const std::string& stream,
                                std::vector<App::IdxDbEngineType> engineTypes = {});
  // Appends index log files (remote queues: written to the source directory
  // first, content "<name> data").
  void Append(I2::UploadHandle_t handle, const std::vector<std::string>& files);

  // Makes serverClient's index server the one of database db for engineType.
  void ServeDatabase(const std::string& db, int engineType, const std::string& serverClient);
  // The database key of db in this test's backup set.
  std::string DbKey(const std::string& db) const { return backupSet_ + ":" + db; }

  // Exactly one more pass of the retry loop, after moving the clock by step
  // (once the loop waits: a test with no other waiter on the clock gets
  // exactly step between passes).
  void RunPass(runtime::Duration step = std::chrono::seconds(1));
  void RunPasses(int n) {
    for (int i = 0; i < n; ++i) RunPass();
  }

  struct QueueState {
    bool exists = false;
    uint32_t retries = 0;
    int status = 0;
    size_t files = 0;
  };
  QueueState Peek(I2::UploadHandle_t handle);

  // Polls pred until it holds; the real-time limit only guards a hung test
  // (by default the suite's guard, long enough for a loaded machine under a
  // sanitizer).
  static bool Eventually(const std::function<bool()>& pred,
                         int limitMs = static_cast<int>(testsupport::kWaitGuard.count()));

  static constexpr double kRealTimeScale = 0.01;
  bool realClock_ = false;
  runtime::ManualClock clock_;
  std::atomic<bool> quit_{false};
  std::string backupSet_;  // unique per test: the process-wide caches never mix tests
  std::string sourceDir_;  // the files of remote queues
  std::string storeDir_;   // where the scripted receivers keep what they get
  std::function<void()> idleCheck_;  // given to the next handler when set
  std::unique_ptr<I2::UploadsHandler> handler_;
};

}  // namespace shippingtest
