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
    trayReady: config.trayReady ?? true,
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
      fake.account ?? config.account ?? {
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
    // ---- hosting: config.hostSnapshots answers each subscribe_server in turn (the last one
    // repeats); a test replays the server's events with fake.send("host", event) ----
    host_addresses: () => {
      if (config.hostAddressesFail) throw { kind: "unexpected", message: "no adapters" };
      return config.hostAddresses ?? [];
    },
    always_on_status: () => {
      fake.statusCalls = (fake.statusCalls ?? 0) + 1;
      if (config.alwaysOnFails) throw { kind: "unexpected", message: "The core is out of reach." };
      const answers = config.alwaysOn ?? [];
      return answers[Math.min(fake.statusCalls, answers.length) - 1] ?? null;
    },
    preview_server_command: (args) => {
      fake.previews = [...(fake.previews ?? []), args];
      const c = args.config;
      return [
        "traffic-engine", "-s", "-p", String(c.port), ...(c.bindAddress ? ["-B", c.bindAddress] : []), "--json-stream",
        ...(c.stopAfter === "oneTest" ? ["-1"] : []), ...(args.alwaysOn ? ["--idle-timeout", "600"] : []),
      ];
    },
    start_server: (args) => {
      fake.hostStarts = [...(fake.hostStarts ?? []), args.config];
      if (config.hostStartError) throw config.hostStartError;
      return null;
    },
    enable_always_on: (args) => {
      fake.alwaysOnStarts = [...(fake.alwaysOnStarts ?? []), args.config];
      if (config.alwaysOnStartError) throw config.alwaysOnStartError;
      return null;
    },
    stop_server: () => {
      fake.hostStops = (fake.hostStops ?? 0) + 1;
      if (config.hostStopError) throw config.hostStopError;
      return null;
    },
    subscribe_server: (args) => {
      const n = (fake.hostSubscriptions = (fake.hostSubscriptions ?? 0) + 1);
      if ((config.hostSubscribeFailures ?? []).includes(n)) throw { kind: "hostUnavailable", message: "The server's owner did not answer." };
      fake.channels.host = args.channel.__channel;
      const answers = config.hostSnapshots ?? [];
      return answers[Math.min(n, answers.length) - 1];
    },
    // ---- end of hosting ----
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
    // whether a tray shows the icon; a test may change it while the page runs
    tray_ready: () => fake.trayReady,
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
  // ---- account: config.replies[command] lists its answers in turn ({value} or {error}), the last
  // one repeating; an answer that is an account status becomes what account_status answers ----
  const accountCommands = [
    "sign_in", "verify_sign_in_code", "cancel_sign_in_code", "sign_up", "confirm_sign_up", "resend_sign_up_code",
    "cancel_sign_up", "forgot_password", "reset_password", "set_account_name", "mfa_status", "start_mfa_setup",
    "confirm_mfa_setup", "disable_mfa", "sign_out", "delete_cloud_data", "set_sync_consent", "set_share_custom_hosts",
    "upload_earlier_runs",
  ];
  for (const name of accountCommands) {
    own[name] = () => {
      const list = config.replies?.[name];
      if (!list?.length) throw { kind: "unexpected", message: `no answer for ${name}` };
      const r = list.length > 1 ? list.shift() : list[0];
      if (r.error) throw r.error;
      if (r.value && typeof r.value === "object" && "available" in r.value) fake.account = r.value;
      return r.value ?? null;
    };
  }
  // ---- end of account ----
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
