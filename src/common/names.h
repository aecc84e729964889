// File and service names shared by several parts of the log manager.
#pragma once

namespace I2 {

// The collect file of a job log directory.
inline constexpr char COLLECT_FILE[] = "collect_file.txt";
// This service's name, as the host and remote launchers know it.
inline constexpr char LM_SVC_NAME[] = "LogManager";

}  // namespace I2
