// Results of every operation: CZuError, its code locations and the factories
// that make failures.
//
// Stored codes. A failure must read as negative (IsError) while GetErrNo still
// returns the code the factory was given:
//   - ErrorHResult and ErrorWin32 store HRESULT_FROM_WIN32(code): a positive
//     Win32 code becomes 0x8007xxxx, an HRESULT (already negative) stays as is.
//   - ErrorErrNo, ErrorSQLite, ErrorTXResult and ErrorInt store the negative of
//     a positive code and keep a negative code as given.
//   - A code of 0 is stored as 0: such a result carries its detail chain but
//     IsError() is false (used to end a job early without failing it).
// A Common::Ack carries the stored code as its unsigned 32-bit value.
//
// Sharing: copies share one detail chain (reference counted, thread-safe
// count); a Push through any copy is seen through all of them. The chain has
// its own lock, so copies held by different threads may be pushed to at once.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

// Where an error is made or passed on. The strings are not owned: they are the
// literals of __FILE__ and __PRETTY_FUNCTION__.
struct FXCodeLocation {
  FXCodeLocation(const char* file, const char* function, int line)
      : file(file), function(function), line(line) {}
  const char* file;
  const char* function;
  int line;
};

// The location of the current line, for error factories and Push.
#define FX_HERE FXCodeLocation(__FILE__, __PRETTY_FUNCTION__, __LINE__)

class FXErrorPrivate;

// Output forms of CZuError::AsString(EErrorOutputFormat).
enum EErrorOutputFormat {
  kErrorFormatFull = 0,     // every entry with its location (same as AsString())
  kErrorFormatMessages = 1, // messages only, newest first, joined by " <- "
  kErrorFormatShort = 2,    // the code and the first message given (the oldest
                            // one not empty), no location: what a peer is told
};

class [[nodiscard]] CZuError {
 public:
  CZuError() = default;
  CZuError(const CZuError&) = default;
  CZuError& operator=(const CZuError&) = default;
  ~CZuError() = default;

  static CZuError Success() { return CZuError(); }

  bool IsError() const { return code_ < 0; }
  int32_t GetErrorCode() const { return code_; }

  // Adds a location (and optionally a formatted sentence) to the shared chain.
  // A push on a success result records nothing. Returns *this.
  CZuError& Push(const FXCodeLocation& where);
  CZuError& Push(const FXCodeLocation& where, const char* format, ...)
      __attribute__((format(printf, 3, 4)));

  std::string AsString() const;
  std::string AsString(EErrorOutputFormat form) const;

 private:
  friend class FXErrorUtil;
  CZuError(int32_t code, std::shared_ptr<FXErrorPrivate> detail)
      : code_(code), detail_(std::move(detail)) {}

  int32_t code_ = 0;
  std::shared_ptr<FXErrorPrivate> detail_;
};

// The factories. Each returns a new result whose chain starts with the
// location, the given code and the formatted message.
class FXErrorUtil {
 public:
  static CZuError ErrorErrNo(const FXCodeLocation& where, int code, const char* format, ...)
      __attribute__((format(printf, 3, 4)));
  static CZuError ErrorHResult(const FXCodeLocation& where, int code);
  static CZuError ErrorHResult(const FXCodeLocation& where, int code, const char* format, ...)
      __attribute__((format(printf, 3, 4)));
  static CZuError ErrorWin32(const FXCodeLocation& where, unsigned int code);
  static CZuError ErrorWin32(const FXCodeLocation& where, unsigned int code, const char* format,
                             ...) __attribute__((format(printf, 3, 4)));
  static CZuError ErrorSQLite(const FXCodeLocation& where, int code, const char* format, ...)
      __attribute__((format(printf, 3, 4)));
  static CZuError ErrorTXResult(const FXCodeLocation& where, int code, const char* format, ...)
      __attribute__((format(printf, 3, 4)));
  static CZuError ErrorInt(const FXCodeLocation& where, int code, const char* format, ...)
      __attribute__((format(printf, 3, 4)));

  // The code the factory was given (0 for a success).
  static int GetErrNo(const CZuError& error);
  // True when the error was made by ErrorSQLite with this SQLite code.
  static bool IsSQLite(const CZuError& error, int sqliteCode);

 private:
  static CZuError Make(int kind, int64_t given, const FXCodeLocation& where, std::string message);
};

// Windows-style helpers the system uses on this platform.
int32_t HRESULT_FROM_WIN32(unsigned int x);
// The calling thread's errno.
unsigned int GetLastError();
