// NetPoolId: the key of one pooled connection (host and service). A plain
// value.
#pragma once

#include <string>
#include <utility>

namespace I2::NetworkUtils {

struct NetPoolId {
  NetPoolId(std::string host, std::string service)
      : host(std::move(host)), service(std::move(service)) {}

  bool operator==(const NetPoolId& o) const { return host == o.host && service == o.service; }

  std::string host;
  std::string service;
};

}  // namespace I2::NetworkUtils
