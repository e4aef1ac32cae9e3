#pragma once
// Fixed texts that speak of the platform, reworded once for Linux with the same sense and shape.

#include <string_view>

namespace vantrel::app::linux_texts {

inline constexpr std::string_view kElevationDeclined =
    "The system did not get administrator permission, so nothing was changed. To host without it, "
    "turn off Keep running after restarts: the server then runs only while the app is open.";

// The background service and its installation.
inline constexpr const char* kServiceUnavailable =
    "The background service is only available when the app is installed for the whole system.";
// No service manager here: no systemd as the first process, or no systemctl.
inline constexpr const char* kManagerUnreachable =
    "The background service needs the system's service manager, which cannot be reached here.";
inline constexpr const char* kNotInstalledSystemWide =
    "the app is not installed for the whole system";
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

}  // namespace vantrel::app::linux_texts
