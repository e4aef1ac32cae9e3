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
      const again = fake.channels.run !== undefined;
      fake.channels[again ? "run2" : "run"] = args.channel.__channel;
      return again && config.finalSnapshot ? config.finalSnapshot : config.snapshot;
    },
    // ---- server list, probing and run start ----
    list_servers: () => {
      fake.listCalls = (fake.listCalls ?? 0) + 1;
      if (fake.listCalls <= (config.listFailures ?? 0)) throw { kind: "unexpected", message: "The list is out of reach." };
      return config.serverList ?? { servers: [], groups: [], lastUpdatedAt: null, source: "bundled" };
    },
    probe_servers: () => config.probes ?? [],
    start_run: (args) => {
      fake.started = args.request;
      if (config.startError) throw config.startError;
      return config.startRunId ?? "run-1";
    },
    stop_run: () => config.stopAnswer ?? null,
    // ---- end of server list, probing and run start ----
    hide_window: () => null,
    quit_prompt_shown: () => null,
    confirm_quit: () => null,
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
            if (!f) return internal().settle(m.id, false, `command ${m.cmd} not found`);
            let answer;
            try {
              answer = f(args) ?? null;
            } catch (e) {
              return internal().settle(m.id, false, e);
            }
            internal().settle(m.id, true, answer);
          }, 0);
        },
      },
    },
  };
  window.addEventListener("resize", () => fake.emit("window:resize", { width: innerWidth, height: innerHeight }));
  window.__fake = fake;
}
