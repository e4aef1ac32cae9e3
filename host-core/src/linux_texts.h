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
// No service manager answers here (no systemd as the first process).
inline constexpr const char* kManagerUnreachable =
    "The background service needs the system's service manager, which cannot be reached here.";
inline constexpr const char* kNotInstalledSystemWide =
    "the app is not installed for the whole system";

// The socket refuses this user (the pipe's access denied).
inline constexpr const char* kNotAllowed =
    "This user account is not allowed to control the background service.";
// Placed in "The background service could not be verified ({})." when the socket's server is
// not the service's account, or runs inside a login session.
inline constexpr const char* kAnotherProgram = "another program holds its socket";

// The installer's exit codes 1 and 3 name its folder, which is C:\ProgramData's on Windows.
inline constexpr const char* kSetupFailed =
    "setup failed; details are in /var/lib/orbelen-traffic-host/install.log";
inline constexpr const char* kStateFolderUntrusted =
    "the folder /var/lib/orbelen-traffic-host already exists and cannot be trusted; an "
    "administrator should delete it";
// pkexec's refusal (127), which the Windows prompt has no counterpart for.
inline constexpr const char* kNotAuthorised =
    "this user account is not authorised to set up the background service";
// The installer ran past its bound or was ended by a signal.
inline constexpr const char* kInstallerUnfinished = "the setup program did not finish";

}  // namespace vantrel::host::linux_texts
