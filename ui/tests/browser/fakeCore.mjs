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
    held: [],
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
    // ---- option check: a small stand-in for the core's, steered by config.checkRules ----
    platform: () => {
      if (config.platformFails) throw { kind: "unexpected", message: "no platform" };
      return config.platform ?? "linux";
    },
    check_options: (args) => {
      fake.checks = [...(fake.checks ?? []), args];
      if (config.checkFails) throw { kind: "unexpected", message: "The core is out of reach." };
      const { host, port, options } = args;
      const values = options.values;
      const p = port.trim() === "" ? "5201" : port.trim();
      if (!/^[0-9]+$/.test(p)) return { command: [], error: { kind: "invalidValue", id: "port" } };
      if (Number(p) < 1 || Number(p) > 65535) return { command: [], error: { kind: "outOfRange", id: "port" } };
      for (const r of config.checkRules ?? []) {
        if (values[r.key] === r.value) return { command: [], error: r.error };
      }
      const h = host.trim();
      // eslint-disable-next-line no-control-regex -- control characters are what the core refuses
      const badHost = h === "" || h.startsWith("-") || /[\s\x00-\x1f]/.test(h);
      const args2 = Object.entries(values).flatMap(([k, v]) => (v === "true" ? [`--${k}`] : [`--${k}`, v]));
      const command = ["traffic-engine", "-c", badHost ? "<server>" : h, "-p", p, "--json-stream", ...args2];
      return { command, error: badHost ? { kind: "invalidHost" } : null };
    },
    // ---- end of server list, probing and run start ----
    // ---- history: config.history is the stored runs, newest first; config.stored their full records ----
    list_runs: (args) => {
      fake.listRunsCalls = (fake.listRunsCalls ?? 0) + 1;
      if (fake.listRunsCalls <= (config.listRunsFailures ?? 0))
        throw { kind: "storeError", message: "The history file could not be read." };
      const runs = config.history ?? [];
      const from = args.cursor ? runs.findIndex((r) => r.id === args.cursor.id) + 1 : 0;
      const page = runs.slice(from, from + args.limit);
      const last = page.at(-1);
      const more = from + page.length < runs.length;
      return { runs: page, nextCursor: more ? { startedAt: last.startedAt, id: last.id } : null };
    },
    get_run: (args) => config.stored?.[args.id] ?? null,

    // ---- reports ----
    save_report: (args) => {
      fake.savedReport = args;
      if (config.saveError) throw config.saveError;
      return config.savePath === undefined ? "/tmp/traffic-report.pdf" : config.savePath;
    },
    email_report: (args) => {
      fake.emailedReport = args;
      if (config.emailError) throw config.emailError;
      return config.emailAnswer ?? { outcome: "attached", path: "/tmp/Reports/traffic-report.pdf" };
    },
    // ---- end of reports ----
    // ---- updates: config.updateStatus, config.updateChecks (answers in order, the last repeats) ----
    update_status: () => fake.updateStatus ?? config.updateStatus ?? { enabled: false, currentVersion: "0.1.23", channel: "stable" },
    set_update_channel: (args) => {
      if (config.channelError) throw config.channelError;
      fake.updateStatus = { ...(config.updateStatus ?? {}), channel: args.channel };
      return fake.updateStatus;
    },
    check_for_update: () => {
      fake.updateChecks = (fake.updateChecks ?? 0) + 1;
      const list = config.updateChecks ?? [{ answer: null }];
      const next = list[Math.min(fake.updateChecks, list.length) - 1];
      if (next.error) throw next.error;
      return next.answer;
    },
    install_update: (args) => {
      fake.installs = (fake.installs ?? 0) + 1;
      fake.channels.update = args.onProgress.__channel;
      if (config.installError) throw config.installError;
      return null;
    },
    // ---- end of updates ----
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
          const answer = () => {
            if (!f) return internal().settle(m.id, false, `command ${m.cmd} not found`);
            let value;
            try {
              value = f(args) ?? null;
            } catch (e) {
              return internal().settle(m.id, false, e);
            }
            internal().settle(m.id, true, value);
          };
          // A held command answers only when the test releases it, to order late answers.
          if ((config.hold ?? []).includes(m.cmd)) fake.held.push({ cmd: m.cmd, args, answer, fail: (e) => internal().settle(m.id, false, e) });
          else setTimeout(answer, 0);
        },
      },
    },
  };
  for (const [k, v] of Object.entries(config.localStorage ?? {})) localStorage.setItem(k, v);
  window.addEventListener("resize", () => fake.emit("window:resize", { width: innerWidth, height: innerHeight }));
  window.__fake = fake;
}
