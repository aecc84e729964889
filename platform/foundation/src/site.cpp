/*
 * Keeps the process's site root and client name behind one mutex and derives folder paths from the
 * root held at the time of the call.
 */
#include "foundation/site.h"

#include <mutex>

namespace {

std::mutex g_siteMu;  // guards g_root and g_client
std::string g_root;
std::string g_client;

}  // namespace

namespace PlatformSite {

void Set(const std::string& root, const std::string& clientName) {
  std::lock_guard<std::mutex> guard(g_siteMu);
  g_root = root;
  g_client = clientName;
}

std::string Root() {
  std::lock_guard<std::mutex> guard(g_siteMu);
  return g_root;
}

std::string ClientName() {
  std::lock_guard<std::mutex> guard(g_siteMu);
  return g_client;
}

std::string MachineDir(const std::string& clientName) {
  // Root() locks g_siteMu itself, and std::mutex is not recursive, so this must not run with it
  // held.
  return Root() + "/machines/" + clientName;
}

std::string MediaDir() { return Root() + "/media"; }

}  // namespace PlatformSite
