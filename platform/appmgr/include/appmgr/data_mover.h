// TXPI_PlatformBase / TXPI_DataMover: platform facts of this machine as a
// data mover (its index logs cache). The central server's host name is the site registry's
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
  explicit TXPI_DataMover(EvDebug* logger = nullptr) : logger_(logger) {}
  EvDebug* Logger() const { return logger_; }

  // The root of the index logs cache that holds clientName's data on this
  // machine: this machine's IndexCache folder (every client's data lives in
  // the one cache here). False, directory untouched, when clientName is not
  // a plain name or the site has no machine of that name.
  bool getIndexLogsCacheDirectory(const std::string& clientName, std::string& directory);

 private:
  EvDebug* logger_;
};
