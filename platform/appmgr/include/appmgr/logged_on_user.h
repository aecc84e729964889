// CLoggedOnUser: the account the process acts as, as a token: the process's
// effective user id, made an opaque value. A plain value on the stack of
// the code that impersonates; any thread.
#pragma once

class CLoggedOnUser {
 public:
  CLoggedOnUser() = default;
  // The current account's token (never null).
  void* GetToken() const;
};
