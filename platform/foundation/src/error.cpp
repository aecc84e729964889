/*
 * Builds error results and renders them as text. A factory method formats its message and calls
 * Make, which creates a shared FXErrorPrivate with the error's kind, the code as given and a first
 * location. Push adds a location, and perhaps a message, as the error passes up through its
 * callers, and AsString renders the collected entries. The result itself keeps a stored code
 * derived from the given one, so the two can differ.
 */
#include "foundation/error.h"

#include "foundation/string_util.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <mutex>
#include <vector>

namespace {

enum class ErrorKind { kErrNo, kHResult, kWin32, kSQLite, kTXResult, kInt };

const char* KindName(ErrorKind kind) {
  switch (kind) {
    case ErrorKind::kErrNo: return "errno";
    case ErrorKind::kHResult: return "hresult";
    case ErrorKind::kWin32: return "win32";
    case ErrorKind::kSQLite: return "sqlite";
    case ErrorKind::kTXResult: return "txresult";
    case ErrorKind::kInt: return "int";
  }
  return "?";
}

// Stored code of a factory-made failure; see the header.
int32_t StoredCode(ErrorKind kind, int64_t given) {
  // Both kinds go through the same mapping: 2 is stored as 0x80070002.
  if (kind == ErrorKind::kHResult || kind == ErrorKind::kWin32)
    return HRESULT_FROM_WIN32(static_cast<unsigned int>(given));
  // Positive codes of the other kinds are stored negated, errno 2 as -2; zero and negative codes
  // stay as given.
  if (given > 0) return static_cast<int32_t>(-given);
  return static_cast<int32_t>(given);
}

}  // namespace

class FXErrorPrivate {
 public:
  struct Entry {
    std::string file;
    std::string function;
    int line;
    std::string message;
  };

  FXErrorPrivate(ErrorKind kind, int64_t given) : kind_(kind), given_(given) {}

  void Add(const FXCodeLocation& where, std::string message) {
    std::lock_guard<std::mutex> guard(mu_);
    // A null file or function reads as empty text, since a std::string can't be built from a null
    // pointer.
    entries_.push_back(Entry{where.file ? where.file : "", where.function ? where.function : "",
                             where.line, std::move(message)});
  }

  std::string Render(EErrorOutputFormat form, int32_t stored) const {
    std::lock_guard<std::mutex> guard(mu_);
    char head[96];
    // Shows the given code beside the stored one: errno 2 gives "[errno 2, code 0xfffffffe]".
    std::snprintf(head, sizeof head, "[%s %lld, code 0x%08x]", KindName(kind_),
                  static_cast<long long>(given_), static_cast<uint32_t>(stored));
    std::string out;
    // The short form adds only the oldest message that is not empty, normally the one from where
    // the error arose.
    if (form == kErrorFormatShort) {
      out = head;
      for (const Entry& e : entries_) {
        if (e.message.empty()) continue;
        out += " " + e.message;
        break;
      }
      return out;
    }
    if (form == kErrorFormatMessages) {
      // Goes from the newest entry to the oldest, so the outermost context comes first and the
      // cause last: "outer <- cause". Pushes without a message leave no gap.
      for (auto it = entries_.rbegin(); it != entries_.rend(); ++it) {
        if (it->message.empty()) continue;
        if (!out.empty()) out += " <- ";
        out += it->message;
      }
      return out.empty() ? std::string(head) : out;
    }
    out = head;
    // The full form lists every location, oldest first, including those without a message.
    for (const Entry& e : entries_) {
      out += "\n  at ";
      out += e.file;
      out += ":" + std::to_string(e.line) + " " + e.function;
      if (!e.message.empty()) out += ": " + e.message;
    }
    return out;
  }

  ErrorKind kind() const { return kind_; }
  int64_t given() const { return given_; }

 private:
  const ErrorKind kind_;
  const int64_t given_;
  mutable std::mutex mu_;  // guards entries_
  std::vector<Entry> entries_;
};

CZuError& CZuError::Push(const FXCodeLocation& where) {
  // A success has no detail, so pushing onto it does nothing.
  if (detail_) detail_->Add(where, std::string());
  return *this;
}

CZuError& CZuError::Push(const FXCodeLocation& where, const char* format, ...) {
  // Returning before va_start saves formatting a message that has nowhere to go.
  if (!detail_) return *this;
  va_list args;
  va_start(args, format);
  std::string message = FXString::FormatV(format, args);
  va_end(args);
  detail_->Add(where, std::move(message));
  return *this;
}

std::string CZuError::AsString() const { return AsString(kErrorFormatFull); }

std::string CZuError::AsString(EErrorOutputFormat form) const {
  // A result can carry a code without detail; then the number is all there is to show.
  if (!detail_) return code_ == 0 ? "Success" : "code " + std::to_string(code_);
  return detail_->Render(form, code_);
}

// Each factory needs its own body because a "..." argument list can't be passed on to another
// variadic function. The list is turned into text here, and Make takes the finished string.
#define LM_ERROR_FACTORY(Name, Kind, CodeType)                                             \
  CZuError FXErrorUtil::Name(const FXCodeLocation& where, CodeType code, const char* format, \
                             ...) {                                                        \
    va_list args;                                                                          \
    va_start(args, format);                                                                \
    std::string message = FXString::FormatV(format, args);                                 \
    va_end(args);                                                                          \
    return Make(static_cast<int>(Kind), static_cast<int64_t>(code), where, std::move(message)); \
  }

LM_ERROR_FACTORY(ErrorErrNo, ErrorKind::kErrNo, int)
LM_ERROR_FACTORY(ErrorHResult, ErrorKind::kHResult, int)
LM_ERROR_FACTORY(ErrorWin32, ErrorKind::kWin32, unsigned int)
LM_ERROR_FACTORY(ErrorSQLite, ErrorKind::kSQLite, int)
LM_ERROR_FACTORY(ErrorTXResult, ErrorKind::kTXResult, int)
LM_ERROR_FACTORY(ErrorInt, ErrorKind::kInt, int)
#undef LM_ERROR_FACTORY

CZuError FXErrorUtil::ErrorHResult(const FXCodeLocation& where, int code) {
  // The format argument selects the variadic overload; without it this method would call itself
  // without end. The empty message is left out when the error is rendered.
  return ErrorHResult(where, code, "%s", "");
}

CZuError FXErrorUtil::ErrorWin32(const FXCodeLocation& where, unsigned int code) {
  return ErrorWin32(where, code, "%s", "");
}

int FXErrorUtil::GetErrNo(const CZuError& error) {
  // Without detail only the stored code is left. Otherwise the code as given is returned, so errno
  // 2 reads as 2 and not as the stored -2.
  if (!error.detail_) return error.code_;
  return static_cast<int>(error.detail_->given());
}

bool FXErrorUtil::IsSQLite(const CZuError& error, int sqliteCode) {
  // The kind is compared too, because the same number can be an errno or a Win32 code.
  return error.detail_ && error.detail_->kind() == ErrorKind::kSQLite &&
         error.detail_->given() == sqliteCode;
}

CZuError FXErrorUtil::Make(int kind, int64_t given, const FXCodeLocation& where,
                           std::string message) {
  // kind travels as an int because ErrorKind is local to this source file.
  auto errorKind = static_cast<ErrorKind>(kind);
  auto detail = std::make_shared<FXErrorPrivate>(errorKind, given);
  detail->Add(where, std::move(message));
  return CZuError(StoredCode(errorKind, given), std::move(detail));
}

int32_t HRESULT_FROM_WIN32(unsigned int x) {
  int32_t asSigned = static_cast<int32_t>(x);
  // Zero, and values with the top bit set, pass through unchanged, so converting twice does no
  // harm. 5 becomes 0x80070005, which is negative and would stay so; of larger positive values
  // only the low 16 bits are kept.
  if (asSigned <= 0) return asSigned;
  return static_cast<int32_t>((x & 0xFFFFu) | 0x80070000u);
}

// Reads the calling thread's errno, so it must be called before anything else that may change it.
unsigned int GetLastError() { return static_cast<unsigned int>(errno); }
