#include "shipping/upload_settings.h"

#include <string>

#include "common/config_keys.h"
#include "indexutils/config_loader.h"

namespace I2 {

namespace {

// The setting's value when it is present and above 0, else fallback.
int PositiveSetting(const char* key, int fallback) {
  int value = 0;
  Utils::ConfigLoader loader;
  // An absent or unreadable key leaves the preset 0, which means fallback.
  static_cast<void>(loader.GetProperty(key, "", value));
  return value > 0 ? value : fallback;
}

}  // namespace

UploadSettings UploadSettings::Read() {
  UploadSettings settings;
  settings.maxConnections = PositiveSetting(CONFIGID_UPLOAD_POOL_MAX_CONNS, 0);
  settings.connTimeoutSecs = PositiveSetting(CONFIGID_UPLOAD_CONN_TIME_OUT, kDefaultConnTimeoutSecs);
  settings.uploaders = PositiveSetting(CONFIGID_MAX_UPLOADERS, kDefaultUploaders);
  settings.retryIntervalSecs =
      PositiveSetting(CONFIGID_UPLOAD_RETRY_INTERVAL, kDefaultRetryIntervalSecs);
  return settings;
}

int UploadSettings::ReadIdleCheckSecs() {
  return PositiveSetting(CONFIGID_LM_IDLE_CHECK_INTVL_SECS, kDefaultIdleCheckSecs);
}

}  // namespace I2
