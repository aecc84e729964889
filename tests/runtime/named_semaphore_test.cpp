/*
 * Checks that opens of one semaphore name share a single count, that failures surface as
 * TxException, and that creating a semaphore writes its name to a record file. The fixture builds
 * one name per process and removes it after each test, so the next test finds the name missing and
 * can create it afresh.
 */
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "runtime/event.h"
#include "runtime/named_semaphore.h"
#include "test_support.h"
#include "testsupport/temp_dir.h"
#include "testsupport/wait_until.h"

class NamedSemaphoreTest : public ::testing::Test {
 protected:
  // The process id keeps test processes running at the same time from sharing a count.
  void SetUp() override { name_ = "lm_runtime_test_" + std::to_string(getpid()); }
  void TearDown() override { TxNamedSemaphore::Remove(name_); }

  std::string name_;
};

TEST_F(NamedSemaphoreTest, CountsTravelBetweenTwoOpens) {
  bool created = false;
  TxNamedSemaphore first(name_, 0, &created, false);
  EXPECT_TRUE(created);
  TxNamedSemaphore second(name_, 5, &created, false);
  EXPECT_FALSE(created);  // the initial count of an existing one is ignored

  EXPECT_FALSE(second.wait(0));
  first.release(2);
  EXPECT_TRUE(second.wait(0));
  EXPECT_TRUE(second.wait(0));
  EXPECT_FALSE(second.wait(0));

  std::atomic<bool> woke{false};
  // Polled instead of woke, because a wait that returns false must also count as finished.
  std::atomic<bool> ended{false};
  std::thread waiter([&] {
    woke = second.wait(kTxWaitInfinite);
    ended = true;
  });
  first.release(1);
  if (!testsupport::WaitUntil([&] { return ended.load(); }, testsupport::kWaitGuard,
                              "an unlimited wait to take the count released")) {
    first.release(1);  // lets the waiter end, so that it can be joined
  }
  waiter.join();
  EXPECT_TRUE(woke);
}

TEST_F(NamedSemaphoreTest, FailuresThrowWithAMessage) {
  try {
    TxNamedSemaphore missing(name_, 0, nullptr, true);
    FAIL() << "opened a missing semaphore";
  } catch (const TxException& e) {
    EXPECT_NE(std::string(e.getMessage()).find(name_), std::string::npos) << e.getMessage();
  }
  EXPECT_THROW(TxNamedSemaphore("a/b", 0, nullptr, false), TxException);

  TxNamedSemaphore sem(name_, 0, nullptr, false);
  EXPECT_THROW(sem.release(0), TxException);
  sem.close();
  EXPECT_THROW(sem.release(1), TxException);
}

// A test run names a record file: a semaphore this process made is in it,
// once; opening one that exists adds nothing.
TEST_F(NamedSemaphoreTest, TheRunsRecordNamesWhatTheProcessMade) {
  testsupport::TempDir dir("lm_runtime_record_");
  const std::string record = dir.Join("made");
  const char* outer = std::getenv("LM_SEMAPHORE_RECORD");
  // Copied, since the setenv below may invalidate the pointer getenv returned.
  const std::string outerRecord = outer != nullptr ? outer : "";
  ASSERT_EQ(::setenv("LM_SEMAPHORE_RECORD", record.c_str(), 1), 0);
  {
    TxNamedSemaphore made(name_, 0, nullptr, false);
    TxNamedSemaphore again(name_, 0, nullptr, false);
    TxNamedSemaphore existing(name_, 0, nullptr, true);
  }
  // Restored before the check, so later tests see the outer setting; a variable that was unset is
  // removed, not left empty.
  if (outer != nullptr) (void)::setenv("LM_SEMAPHORE_RECORD", outerRecord.c_str(), 1);
  else (void)::unsetenv("LM_SEMAPHORE_RECORD");
  std::ifstream in(record);
  std::ostringstream text;
  text << in.rdbuf();
  // Three opens give one line: made creates the semaphore, again and existing find it.
  EXPECT_EQ(text.str(), name_ + "\n");
}
