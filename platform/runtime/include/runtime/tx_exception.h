// The exception the base runtime's OS wrappers throw (named semaphores).
#pragma once

#include <exception>
#include <string>

class TxException : public std::exception {
 public:
  explicit TxException(std::string message) : message_(std::move(message)) {}

  // The failure's text, ready for a "%s" placeholder.
  const char* getMessage() const { return message_.c_str(); }
  const char* what() const noexcept override { return message_.c_str(); }

 private:
  std::string message_;
};
