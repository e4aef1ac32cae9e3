// Every text of these screens that speaks of the platform, reworded once for Linux with the
// same sense and shape: the background service is a systemd service that the system's
// administrator prompt installs, and its installer opens the port with firewall-cmd or ufw when
// one of them is active. Kept together so the rewording can be read in one place.

export const STARTS_WITH_COMPUTER = "Starts with this computer";

export const permissionDeniedTitle = (port: number) => `The system would not let the server use port ${port}`;

export const PROMPT_TO_REPAIR =
  " The background service is set up but stopped. When you press Start Server, the system will ask for administrator permission once, to repair it and start it.";
export const PROMPT_TO_INSTALL =
  " When you press Start Server, the system will ask for administrator permission once, to install a small background service and open this port in the firewall, if one is active.";
export const promptForPort = (port: number) =>
  ` The system will ask for administrator permission again, to open port ${port} in the firewall, if one is active.`;

export const FIREWALL_HEADING = "Firewall";
export const SETUP_FIREWALL_ALWAYS_ON =
  "Setup opens this port in the firewall (firewalld or ufw) when one is active. Connecting over the internet? Forward the port on your router first.";
export const SETUP_FIREWALL_APP_OPEN =
  "If another device cannot connect, a firewall on this computer may be blocking this port. If one is active, allow the port for your local network there. This app does not change your firewall settings.";

export const runningFirewallService = (port: number) =>
  `Port ${port} is open in this computer's firewall, if one is active. Connecting over the internet? Forward port ${port} on your router to this computer first.`;
export const runningFirewallAppOpen = (port: number) =>
  `Other device cannot connect? A firewall on this computer may be blocking port ${port}. Allow it for your local network, for example with firewall-cmd or ufw. This app does not change firewall settings. Connecting over the internet? Forward port ${port} on your router to this computer first.`;
export const runningFirewallUnknown = (port: number) =>
  `Other device cannot connect? Check that this computer's firewall allows port ${port}.`;
