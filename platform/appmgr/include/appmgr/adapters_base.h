// AdaptersBase: the base of the central server's call adapters; keeps the
// text of the last failure of its calls. Owned by the adapter; one thread
// at a time (the adapter's caller); no locks.
#pragma once

#include <string>

class AdaptersBase {
 public:
  // The last failure's text ("" when no call failed).
  const std::string& getErrorString() const { return m_errorString; }

 protected:
  void setErrorString(std::string text) { m_errorString = std::move(text); }

 private:
  std::string m_errorString;
};
