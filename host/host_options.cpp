/*
 * Turns the command line into HostOptions and derives names from its values. ParseHostOptions
 * looks each flag up in a table that ties it to a field, then checks the required fields. The two
 * name functions depend on their arguments alone.
 */
#include "host_options.h"

#include <cstring>

namespace lmhost {

namespace {

// Longest semaphore name we make: below NAME_MAX less the "sem." prefix
// glibc puts in front.
constexpr size_t kMaxSemaphoreName = 200;

struct OptionSlot {
  const char* flag;
  std::string HostOptions::*field;
};

// A new option needs a row here and a mention in HostUsage, which is written out separately.
constexpr OptionSlot kOptions[] = {
    {"--site", &HostOptions::site},         {"--client", &HostOptions::client},
    {"--service", &HostOptions::service},   {"--library", &HostOptions::library},
    {"--submit", &HostOptions::submitFile}, {"--idle-semaphore", &HostOptions::idleSemaphore},
};

bool SafeNameChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '_' || c == '.';
}

}  // namespace

CZuError ParseHostOptions(int argc, char** argv, HostOptions& options) {
  options = HostOptions();
  // Flags and values come in pairs after the program name. A value is taken as it stands, even if
  // it looks like a flag, and a repeated flag overwrites the earlier value.
  for (int i = 1; i < argc; i += 2) {
    const OptionSlot* slot = nullptr;
    for (const OptionSlot& candidate : kOptions) {
      if (std::strcmp(argv[i], candidate.flag) == 0) slot = &candidate;
    }
    if (slot == nullptr)
      return FXErrorUtil::ErrorErrNo(FX_HERE, 22, "Unknown option [%s]", argv[i]);
    // Empty values are refused, so an empty field after the loop means the option was not given.
    if (i + 1 >= argc || argv[i + 1][0] == '\0')
      return FXErrorUtil::ErrorErrNo(FX_HERE, 22, "Option [%s] needs a value", argv[i]);
    options.*(slot->field) = argv[i + 1];
  }
  if (options.site.empty()) return FXErrorUtil::ErrorErrNo(FX_HERE, 22, "--site is required");
  if (options.client.empty()) return FXErrorUtil::ErrorErrNo(FX_HERE, 22, "--client is required");
  if (options.service.empty()) return FXErrorUtil::ErrorErrNo(FX_HERE, 22, "--service is required");
  return CZuError::Success();
}

const char* HostUsage() {
  return "usage: lm-host --site DIR --client NAME --service NAME [--library PATH]"
         " [--submit FILE] [--idle-semaphore NAME]";
}

std::string BaseServiceName(const std::string& service) {
  // "LogManager_1" becomes "LogManager"; a name that starts with its last "_" becomes empty.
  size_t cut = service.rfind('_');
  return cut == std::string::npos ? service : service.substr(0, cut);
}

std::string DefaultIdleSemaphoreName(const std::string& client, const std::string& service,
                                     long pid) {
  std::string body = "lmidle-" + client + "-" + service;
  for (char& c : body) {
    if (!SafeNameChar(c)) c = '_';
  }
  std::string tail = "-" + std::to_string(pid);
  // Just the body is shortened, so the pid that makes the name unique survives. With pid 12345 the
  // tail has 6 characters and the body is cut to 193, which with the leading slash makes 200.
  if (body.size() + tail.size() + 1 > kMaxSemaphoreName)
    body.resize(kMaxSemaphoreName - tail.size() - 1);
  return "/" + body + tail;
}

}  // namespace lmhost
