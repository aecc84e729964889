// ConnectionParam: how an upload reaches its peer, either through a pooled
// connection to a named service on a host (pool mode) or over a session that
// already exists (session mode). The network and server are not owned; the
// session's owner keeps them alive while the parameter is in use.
// A plain value, used by one thread at a time.
#pragma once

#include <cstdint>
#include <string>

class CTxNetwork;
class CTxNetworkServer;

namespace I2 {

class ConnectionParam {
 public:
  ConnectionParam() = default;
  // Pool mode.
  ConnectionParam(std::string targetHost, std::string serviceName, std::string clientName,
                  std::string targetClient);
  // Session mode: the strings stay empty.
  ConnectionParam(CTxNetwork* network, CTxNetworkServer* server, int64_t sessionHandle);
  // Copies the flag and the fields of its mode only: the session fields in
  // session mode, the four strings in pool mode.
  ConnectionParam(const ConnectionParam& other);
  // Copies every field.
  ConnectionParam& operator=(const ConnectionParam& other);
  ~ConnectionParam() = default;

  // For log lines: in session mode the session's connection text, in pool
  // mode targetHost, " : ", serviceName.
  std::string ToString() const;

  std::string targetHost;    // pool mode
  std::string serviceName;   // pool mode
  std::string clientName;    // pool mode: client of the stream or request served
  std::string targetClient;  // pool mode: client part of the target
  CTxNetwork* network = nullptr;       // session mode
  CTxNetworkServer* server = nullptr;  // session mode
  int64_t sessionHandle = 0;           // session mode
  bool useGivenSession = false;        // true: session mode
};

}  // namespace I2
