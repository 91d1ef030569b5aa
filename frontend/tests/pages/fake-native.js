// Page-side stand-in for the native end of the bridge, installed before any page script.
// `config` = { answers: {cmd: data}, refusals: {cmd: error}, held: [cmd], platform: {...} }. The test drives it through
// window.__fakeNative: calls (recorded messages), emit(name, payload), answer(cmd, data),
// refuse(cmd, error), hold(cmd) (later calls wait) and release(cmd, data) (answers every waiting call).
(config) => {
  const answers = Object.assign(
    { "plugin:event|listen": null, "plugin:event|unlisten": null },
    config.answers || {},
  );
  const refusals = Object.assign(
    { "plugin:os|locale": "Command plugin:os|locale not allowed" },
    config.refusals || {},
  );
  const calls = [];
  const violations = [];
  const held = new Map((config.held || []).map((cmd) => [cmd, []]));
  document.addEventListener("securitypolicyviolation", (e) => {
    violations.push(`${e.violatedDirective} ${e.blockedURI || "inline"}`);
  });
  window.__VELMO_PLATFORM__ = config.platform || { os: "linux", arch: "x86_64", label: "main" };
  window.__fakeNative = {
    calls,
    violations,
    emit(name, payload) {
      window.__velmo_event(name, payload === undefined ? null : payload);
    },
    answer(cmd, data) {
      delete refusals[cmd];
      answers[cmd] = data;
    },
    refuse(cmd, error) {
      delete answers[cmd];
      refusals[cmd] = error;
    },
    hold(cmd) {
      if (!held.has(cmd)) held.set(cmd, []);
    },
    release(cmd, data) {
      const waiting = held.get(cmd) || [];
      held.delete(cmd);
      for (const done of waiting) done({ ok: true, data: data === undefined ? null : data });
    },
    listened() {
      return calls.filter((c) => c.cmd === "plugin:event|listen").map((c) => c.args.event);
    },
  };
  window.webkit = {
    messageHandlers: {
      velmo: {
        postMessage(message) {
          calls.push(message);
          const { cmd } = message;
          if (held.has(cmd)) return new Promise((done) => held.get(cmd).push(done));
          if (cmd in refusals) return Promise.resolve({ ok: false, error: refusals[cmd] });
          if (cmd in answers) return Promise.resolve({ ok: true, data: answers[cmd] });
          return Promise.resolve({ ok: false, error: `Command ${cmd} not found` });
        },
      },
    },
  };
};
