/*
 * Pins down how an error result carries its code, its messages and the places it passed. Each
 * FXErrorUtil factory stores a code that is zero or negative but also keeps the number it was
 * given, so GetErrorCode returns the stored form and GetErrNo the input. Push adds to a chain that
 * all copies of a result share, and AsString renders that chain in full, as messages only, or in a
 * short form. The closing tests cover the Win32-style helpers that map a code to an HRESULT and
 * read errno.
 */
#include "foundation/error.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <functional>
#include <thread>

namespace {

TEST(ErrorTest, SuccessResultsAreNotErrors) {
  CZuError byDefault;
  EXPECT_FALSE(byDefault.IsError());
  EXPECT_EQ(byDefault.GetErrorCode(), 0);
  EXPECT_FALSE(CZuError::Success().IsError());
  EXPECT_EQ(CZuError::Success().GetErrorCode(), 0);
  EXPECT_EQ(FXErrorUtil::GetErrNo(CZuError::Success()), 0);

  // A push on a success records nothing.
  CZuError ok = CZuError::Success();
  ok.Push(FX_HERE, "ignored %d", 1);
  EXPECT_FALSE(ok.IsError());
  EXPECT_EQ(ok.AsString().find("ignored"), std::string::npos);
}

// Unlike a push on a success, which is dropped, a factory given code 0 keeps its formatted text,
// so a caller can return an explanation without signalling failure.
TEST(ErrorTest, CodeZeroCarriesItsMessageButIsNoError) {
  CZuError early = FXErrorUtil::ErrorErrNo(FX_HERE, 0, "no archive files for job %d", 7);
  EXPECT_FALSE(early.IsError());
  EXPECT_EQ(early.GetErrorCode(), 0);
  EXPECT_NE(early.AsString().find("no archive files for job 7"), std::string::npos);
}

struct FactoryCase {
  const char* name;
  // A function rather than a finished error, so the factory runs inside the loop under the trace
  // that names its case.
  std::function<CZuError()> make;
  int32_t stored;
  int given;
};

// Positive errno, SQLite, TXResult and int codes are negated: 22 is stored as -22, while -1 is
// negative already and stays. HRESULT and Win32 codes below 0x10000 are placed under 0x80070000:
// 4306 is 0x10D2, hence 0x800710D2. Values with the top bit set pass unchanged. GetErrNo must undo
// each of these mappings.
TEST(ErrorTest, FactoriesStoreNegativeCodesAndGiveBackTheirInput) {
  const FactoryCase cases[] = {
      {"errno 22", [] { return FXErrorUtil::ErrorErrNo(FX_HERE, 22, "bad %s", "x"); }, -22, 22},
      {"errno -1", [] { return FXErrorUtil::ErrorErrNo(FX_HERE, -1, "setup"); }, -1, -1},
      {"errno 1014", [] { return FXErrorUtil::ErrorErrNo(FX_HERE, 1014, "n/a"); }, -1014, 1014},
      {"hresult invalid arg",
       [] { return FXErrorUtil::ErrorHResult(FX_HERE, static_cast<int>(0x80070057u)); },
       static_cast<int32_t>(0x80070057u), static_cast<int>(0x80070057u)},
      {"hresult edb",
       [] { return FXErrorUtil::ErrorHResult(FX_HERE, static_cast<int>(0xEDB00001u), "lock"); },
       static_cast<int32_t>(0xEDB00001u), static_cast<int>(0xEDB00001u)},
      {"hresult of win32 4306", [] { return FXErrorUtil::ErrorHResult(FX_HERE, 4306, "empty"); },
       static_cast<int32_t>(0x800710D2u), 4306},
      {"win32 14", [] { return FXErrorUtil::ErrorWin32(FX_HERE, 14u); },
       static_cast<int32_t>(0x8007000Eu), 14},
      {"win32 general failure",
       [] { return FXErrorUtil::ErrorWin32(FX_HERE, 0x80004005u, "bytes %d", 3); },
       static_cast<int32_t>(0x80004005u), static_cast<int>(0x80004005u)},
      {"sqlite busy", [] { return FXErrorUtil::ErrorSQLite(FX_HERE, 5, "SQLite Exception%s%s", "", ""); },
       -5, 5},
      {"txresult", [] { return FXErrorUtil::ErrorTXResult(FX_HERE, 1991, "bad id"); }, -1991, 1991},
      {"int", [] { return FXErrorUtil::ErrorInt(FX_HERE, 1, "semaphore"); }, -1, 1},
  };
  for (const FactoryCase& c : cases) {
    SCOPED_TRACE(c.name);
    CZuError error = c.make();
    EXPECT_TRUE(error.IsError());
    EXPECT_EQ(error.GetErrorCode(), c.stored);
    EXPECT_EQ(FXErrorUtil::GetErrNo(error), c.given);
  }
}

TEST(ErrorTest, IsSQLiteNeedsTheSQLiteFactoryAndTheCode) {
  CZuError busy = FXErrorUtil::ErrorSQLite(FX_HERE, 5, "busy");
  EXPECT_TRUE(FXErrorUtil::IsSQLite(busy, 5));
  EXPECT_FALSE(FXErrorUtil::IsSQLite(busy, 6));
  // This error stores -5 just as the SQLite one does, so the code alone can't decide; the factory
  // that made it counts too.
  EXPECT_FALSE(FXErrorUtil::IsSQLite(FXErrorUtil::ErrorErrNo(FX_HERE, 5, "io"), 5));
  EXPECT_FALSE(FXErrorUtil::IsSQLite(CZuError::Success(), 0));
}

TEST(ErrorTest, CopiesShareOneChain) {
  CZuError original = FXErrorUtil::ErrorErrNo(FX_HERE, 22, "first [%s]", "step");

  // Copy construction and assignment are tested apart, since each has to share the chain rather
  // than duplicate it. Both pushes go through copies, yet the original must show them.
  CZuError copied(original);
  copied.Push(FX_HERE, "via copy %d", 1);
  CZuError assigned;
  assigned = original;
  assigned.Push(FX_HERE, "via assignment");

  for (const CZuError* view : {&original, &copied, &assigned}) {
    std::string text = view->AsString();
    EXPECT_NE(text.find("first [step]"), std::string::npos) << text;
    EXPECT_NE(text.find("via copy 1"), std::string::npos) << text;
    EXPECT_NE(text.find("via assignment"), std::string::npos) << text;
    EXPECT_NE(text.find(__FILE__), std::string::npos) << text;
  }
  // The newest message comes first and the cause last, joined by arrows.
  EXPECT_EQ(original.AsString(kErrorFormatMessages),
            "via assignment <- via copy 1 <- first [step]");
  EXPECT_EQ(copied.GetErrorCode(), -22);
}

// The short form is what a peer is told: the code and the cause, never where
// in the source it arose or passed.
TEST(ErrorTest, TheShortFormCarriesTheCodeAndTheFirstMessageOnly) {
  struct Case {
    const char* what;
    CZuError error;
    std::string shortForm;
  };
  // The bracket holds the factory's kind and input, then the stored code as 32-bit hex: -22
  // becomes 0xffffffea. The text after it is the earliest message in the chain. A push without a
  // message is passed over, so "open failed" stands in when the factory gave none.
  const Case cases[] = {
      {"message pushed over", FXErrorUtil::ErrorErrNo(FX_HERE, 22, "no handler for [%s]", "s1")
                                  .Push(FX_HERE).Push(FX_HERE, "commit failed"),
       "[errno 22, code 0xffffffea] no handler for [s1]"},
      {"factory without a message", FXErrorUtil::ErrorHResult(FX_HERE, 5).Push(FX_HERE, "open failed"),
       "[hresult 5, code 0x80070005] open failed"},
      {"no message at all", FXErrorUtil::ErrorWin32(FX_HERE, 2).Push(FX_HERE),
       "[win32 2, code 0x80070002]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(c.error.AsString(kErrorFormatShort), c.shortForm);
    EXPECT_NE(c.error.AsString().find(__FILE__), std::string::npos) << "the full form lost its places";
  }
}

TEST(ErrorTest, PushReturnsTheSameResultForChaining) {
  CZuError error = FXErrorUtil::ErrorErrNo(FX_HERE, 2, "missing");
  CZuError passed = error.Push(FX_HERE).Push(FX_HERE, "outer");
  EXPECT_EQ(passed.GetErrorCode(), -2);
  EXPECT_EQ(passed.AsString(), error.AsString());
}

TEST(ErrorTest, CopiesOnTwoThreadsMayPushAtOnce) {
  CZuError shared = FXErrorUtil::ErrorErrNo(FX_HERE, 22, "start");
  // The capture is by value, and each thread gets its own copy of the lambda, so the threads push
  // through distinct CZuError objects onto one shared chain. A lost push would bring the count
  // below 2 * 200 = 400.
  auto pusher = [copy = shared]() mutable {
    for (int i = 0; i < 200; ++i) copy.Push(FX_HERE, "push %d", i);
  };
  std::thread a(pusher);
  std::thread b(pusher);
  a.join();
  b.join();
  std::string text = shared.AsString(kErrorFormatMessages);
  size_t count = 0;
  for (size_t at = text.find("push "); at != std::string::npos; at = text.find("push ", at + 1))
    ++count;
  EXPECT_EQ(count, 400u);
}

TEST(ErrorTest, HResultFromWin32) {
  // Zero stays zero and values with the top bit set pass through. Otherwise only the low 16 bits
  // survive: 0x12345 loses its leading 1 and gives 0x80072345.
  const struct {
    unsigned int in;
    uint32_t out;
  } cases[] = {
      {0, 0},
      {5, 0x80070005u},
      {0x12345, 0x80072345u},
      {0x80004005u, 0x80004005u},
      {2, 0x80070002u},
      {1465, 0x800705B9u},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(static_cast<uint32_t>(HRESULT_FROM_WIN32(c.in)), c.out);
  }
}

TEST(ErrorTest, GetLastErrorIsTheThreadsErrno) {
  errno = ENOSPC;
  EXPECT_EQ(GetLastError(), static_cast<unsigned int>(ENOSPC));
}

}  // namespace
