/*
 * Implements the two ways of describing a connection, by names or by an existing session, with
 * useGivenSession telling which fields count. The session pointers are copied as they are, so
 * copies refer to the same network and server.
 */
#include "common/connection_param.h"

#include <utility>

#include "network/tx_network.h"

namespace I2 {

ConnectionParam::ConnectionParam(std::string targetHost, std::string serviceName,
                                 std::string clientName, std::string targetClient)
    : targetHost(std::move(targetHost)),
      serviceName(std::move(serviceName)),
      clientName(std::move(clientName)),
      targetClient(std::move(targetClient)) {}

ConnectionParam::ConnectionParam(CTxNetwork* network, CTxNetworkServer* server,
                                 int64_t sessionHandle)
    : network(network), server(server), sessionHandle(sessionHandle), useGivenSession(true) {}

ConnectionParam::ConnectionParam(const ConnectionParam& other)
    : useGivenSession(other.useGivenSession) {
  // The flag is already set by the initializer list. Fields of the other mode keep their default
  // values, so a session copy has empty strings even if the source had text in them; assignment
  // would carry that text over.
  if (useGivenSession) {
    network = other.network;
    server = other.server;
    sessionHandle = other.sessionHandle;
  } else {
    targetHost = other.targetHost;
    serviceName = other.serviceName;
    clientName = other.clientName;
    targetClient = other.targetClient;
  }
}

ConnectionParam& ConnectionParam::operator=(const ConnectionParam& other) {
  targetHost = other.targetHost;
  serviceName = other.serviceName;
  clientName = other.clientName;
  targetClient = other.targetClient;
  network = other.network;
  server = other.server;
  sessionHandle = other.sessionHandle;
  useGivenSession = other.useGivenSession;
  return *this;
}

std::string ConnectionParam::ToString() const {
  // A session without a network gives an empty text rather than a null dereference.
  if (useGivenSession) return network != nullptr ? network->GetConnectionStr() : std::string();
  return targetHost + " : " + serviceName;
}

}  // namespace I2
