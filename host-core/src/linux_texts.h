#pragma once
// Texts of host-core that speak of the platform, reworded once for Linux with the same sense.

namespace vantrel::host::linux_texts {

inline constexpr const char* kEngineNotStarted =
    "iperf3 could not be started ({}). Reinstall the app; on Linux a missing shared library beside "
    "the engine is the usual cause.";
// Stands for the job object's "create job: {}": the child's parent-death signal.
inline constexpr const char* kTieFailed = "set parent-death signal: {}";
inline constexpr const char* kServiceUnavailable =
    "The background service is only available when the app is installed for the whole system.";
inline constexpr const char* kNotInstalledSystemWide =
    "the app is not installed for the whole system";

}  // namespace vantrel::host::linux_texts
