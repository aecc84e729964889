// The settings of the upload queues, read from the indexing configuration
// when the handler starts. A setting that is absent, unreadable or not above
// 0 takes the default given here.
// Plain values; read on any thread (each read makes its own loader).
#pragma once

namespace I2 {

struct UploadSettings {
  // Seconds allowed for each exchange with a remote log manager (the
  // announcement, its answer, the file). The network takes 0 or less as no
  // limit, so such a value falls back to the default.
  static constexpr int kDefaultConnTimeoutSecs = 300;
  // Seconds the retry loop waits between passes.
  static constexpr int kDefaultRetryIntervalSecs = 60;
  // Upload workers; the pool runs one more for the retry loop.
  static constexpr int kDefaultUploaders = 16;
  // Seconds between idle checks of the retry loop.
  static constexpr int kDefaultIdleCheckSecs = 600;

  int maxConnections = 0;  // "UPLOAD_POOL_MAX_CONNS"; 0: the pool's own default
  int connTimeoutSecs = kDefaultConnTimeoutSecs;      // "UPLOAD_CONN_TIME_OUT"
  int uploaders = kDefaultUploaders;                  // "MAX_UPLOADERS"
  int retryIntervalSecs = kDefaultRetryIntervalSecs;  // "UPLOAD_RETRY_INTERVAL"

  // Reads the four settings above.
  static UploadSettings Read();
  // "LM_IDLE_CHECK_INTVL_SECS", read by the retry loop when it starts.
  static int ReadIdleCheckSecs();
};

}  // namespace I2
