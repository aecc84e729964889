// What the host tests and their test service library (test_plugin.cpp)
// agree on: the event file, the message codes and the failure text.
#pragma once

#include <cstdint>

namespace hosttest {

// Appended to by the plugin, under the site folder.
inline constexpr const char* kEventsFile = "plugin-events.log";
// A Common::Ack with this code asks the plugin to signal idleness.
inline constexpr int64_t kReleaseIdleCode = 7;
// A Common::Ack with this code asks for the peer's name: the reply carries
// what GetRemoteClientName gives in its error message.
inline constexpr int64_t kPeerNameCode = 11;
// Common::Ack's errorCode and errorMessage fields.
inline constexpr uint32_t kErrorMessageHash = 0x9044d4;
// Common::Ack's errorCode field.
inline constexpr uint32_t kErrorCodeHash = 0x9cb015;
// Initialize's error text when [TestPlugin] FailInitialize is set.
inline constexpr const char* kInitializeFailureText = "Test plugin refuses to start";

}  // namespace hosttest
