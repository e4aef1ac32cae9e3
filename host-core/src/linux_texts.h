#pragma once
// Texts of host-core that speak of the platform, reworded once for Linux with the same sense.

namespace vantrel::host::linux_texts {

inline constexpr const char* kEngineNotStarted =
    "iperf3 could not be started ({}). Reinstall the app; on Linux a missing shared library beside "
    "the engine is the usual cause.";
// Stands for the job object's "create job: {}": the child's parent-death signal.
inline constexpr const char* kTieFailed = "set parent-death signal: {}";

// The socket refuses this user (the pipe's access denied).
inline constexpr const char* kNotAllowed =
    "This user account is not allowed to control the background service.";
// Placed in "The background service could not be verified ({})." when the socket's server is
// not the service's account, or runs inside a login session.
inline constexpr const char* kAnotherProgram = "another program holds its socket";

}  // namespace vantrel::host::linux_texts
