// Runs inside the page before its scripts: stands in for the native side of the bridge.
// `config` (structured-cloned from the test) decides what the commands answer.
export function installFakeCore(config) {
  const fake = {
    calls: [],
    listening: {},
    channels: {},
    maximized: !!config.maximized,
    dispatch(m) {
      window.__vantrel.dispatch(m);
    },
    emit(event, payload = null) {
      fake.dispatch({ kind: "event", event, payload });
    },
    send(name, message) {
      const ch = fake.channels[name];
      if (ch === undefined) throw new Error(`no channel ${name}`);
      fake.dispatch({ kind: "channel", channel: ch, message });
    },
  };
  const answers = {
    account_status: () => config.account ?? { available: false, state: "signedOut", email: null, name: null, syncConsent: null, shareCustomHosts: false, sync: "off", pending: 0, earlierRuns: 0, notice: null, mfaPending: false, signUpPending: null },
    active_run: () => config.activeRun ?? null,
    subscribe_run: (args) => {
      fake.channels[fake.channels.run === undefined ? "run" : "run2"] = args.channel.__channel;
      return config.snapshot;
    },
    hide_window: () => null,
    quit_prompt_shown: () => null,
    confirm_quit: () => null,
  };
  window.webkit = {
    messageHandlers: {
      vantrel: {
        postMessage(text) {
          const m = JSON.parse(text);
          fake.calls.push(m);
          if (m.kind === "listen") fake.listening[m.event] = true;
          if (m.kind === "unlisten") delete fake.listening[m.event];
          if (m.kind === "window") {
            if (m.op === "toggleMaximize") fake.maximized = !fake.maximized;
            const value = m.op === "isMaximized" ? fake.maximized : null;
            setTimeout(() => fake.dispatch({ kind: "resolve", id: m.id, value }), 0);
          }
          if (m.kind === "invoke") {
            const f = answers[m.cmd];
            setTimeout(() => {
              if (!f) fake.dispatch({ kind: "reject", id: m.id, error: `unknown command ${m.cmd}` });
              else fake.dispatch({ kind: "resolve", id: m.id, value: f(m.args) ?? null });
            }, 0);
          }
        },
      },
    },
  };
  window.__fake = fake;
}
