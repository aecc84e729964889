// TXPI_PlatformBase / TXPI_DataMover: platform facts of this machine as a
// data mover. The central server's host name is the site registry's
// [CentralServer] HostName (lm-site init sets it). Ownership: the logger is
// lent and unused here; the returned text lives as long as the object. One
// owner thread per object.
#pragma once

#include <string>

class EvDebug;

class TXPI_PlatformBase {
 public:
  virtual ~TXPI_PlatformBase() = default;
  // The central server's host name; null when the site names none.
  const char* getHubvanerHostName();

 private:
  std::string hostName_;
};

class TXPI_DataMover : public TXPI_PlatformBase {
 public:
  explicit TXPI_DataMover(EvDebug* logger) : logger_(logger) {}
  EvDebug* Logger() const { return logger_; }

 private:
  EvDebug* logger_;
};
