// Page-side stand-in for the native end of the bridge, installed before any page script.
// `config` = { answers: {cmd: data}, platform: {...} }. The test drives it through
// window.__fakeNative: calls (recorded messages), emit(name, payload), answer(cmd, data).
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
          if (cmd in refusals) return Promise.resolve({ ok: false, error: refusals[cmd] });
          if (cmd in answers) return Promise.resolve({ ok: true, data: answers[cmd] });
          return Promise.resolve({ ok: false, error: `Command ${cmd} not found` });
        },
      },
    },
  };
};
