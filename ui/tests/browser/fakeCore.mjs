// Runs inside the page before its scripts: the native side of the shell's bridge, speaking the
// shell's own page script (shell/src/bridge.js, injected right after this). `config`
// (structured-cloned from the test) decides what the commands answer; `config.commands` is the
// real core's table (commandNames.mjs), and a command outside it is not found, as in the core.
export function installFakeCore(config) {
  if (!Array.isArray(config.commands)) throw new Error("the fake core needs the real command names");
  const real = new Set(config.commands);
  const internal = () => window.__VANTREL_INTERNAL__;
  const fake = {
    calls: [],
    listening: {},
    listeners: [],
    channels: {},
    maximized: !!config.maximized,
    emit(event, payload = null) {
      for (const l of fake.listeners) {
        if (l.event === event) internal().deliver(l.channel, { event, id: l.id, payload });
      }
    },
    send(name, message) {
      const ch = fake.channels[name];
      if (ch === undefined) throw new Error(`no channel ${name}`);
      internal().deliver(ch, message);
    },
  };
  let nextEvent = 1;
  const own = {
    account_status: () =>
      config.account ?? {
        available: false, state: "signedOut", email: null, name: null, syncConsent: null, shareCustomHosts: false,
        sync: "off", pending: 0, earlierRuns: 0, notice: null, mfaPending: false, signUpPending: null,
      },
    active_run: () => config.activeRun ?? null,
    subscribe_run: (args) => {
      fake.channels[fake.channels.run === undefined ? "run" : "run2"] = args.channel.__channel;
      return config.snapshot;
    },
    hide_window: () => null,
    quit_prompt_shown: () => null,
    "plugin:event|listen": (args) => {
      const id = nextEvent++;
      fake.listeners.push({ event: args.event, id, channel: args.handler.__channel });
      fake.listening[args.event] = true;
      return id;
    },
    "plugin:event|unlisten": (args) => {
      fake.listeners = fake.listeners.filter((l) => l.id !== args.eventId);
      if (!fake.listeners.some((l) => l.event === args.event)) delete fake.listening[args.event];
      return null;
    },
    "plugin:window|minimize": () => null,
    "plugin:window|toggle_maximize": () => {
      fake.maximized = !fake.maximized;
      return null;
    },
    "plugin:window|internal_toggle_maximize": () => {
      fake.maximized = !fake.maximized;
      return null;
    },
    "plugin:window|start_dragging": () => null,
    "plugin:window|is_maximized": () => fake.maximized,
  };
  // The commands this fake answers; the shell's own plugin calls are not commands.
  fake.answers = Object.keys(own).filter((name) => !name.startsWith("plugin:"));
  window.webkit = {
    messageHandlers: {
      vantrel: {
        postMessage(text) {
          const m = JSON.parse(text);
          const args = JSON.parse(m.args);
          fake.calls.push({ cmd: m.cmd, args });
          const f = m.cmd.startsWith("plugin:") || real.has(m.cmd) ? own[m.cmd] : undefined;
          setTimeout(() => {
            if (!f) internal().settle(m.id, false, `command ${m.cmd} not found`);
            else internal().settle(m.id, true, f(args) ?? null);
          }, 0);
        },
      },
    },
  };
  window.addEventListener("resize", () => fake.emit("window:resize", { width: innerWidth, height: innerHeight }));
  window.__fake = fake;
}
