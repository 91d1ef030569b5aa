// The test page of the main window: runs a few calls and reports what came back.
import { call, report } from "./index-T3stBrdg.js";

document.getElementById("root").textContent = "Velmo test page";
window.addEventListener("velmo:event", (e) => report("event", e.detail));

const results = {
  echo: await call("test_echo", { value: "hello" }),
  asyncEcho: await call("test_echo_async", { value: 42 }),
  missing: await call("test_echo", {}),
  notFound: await call("test_echo ", { value: "x" }),
  refused: await call("plugin:os|locale", {}),
  version: await call("plugin:app|version", {}),
  identifier: await call("plugin:app|identifier", {}),
  unavailable: await call("plugin:updater|check", {}),
  platform: window.__VELMO_PLATFORM__,
  isSecureContext: window.isSecureContext,
};
await report("calls", results);
const listened = await call("plugin:event|listen", { event: "test-event" });
await call("plugin:event|listen", { event: "velmo://drag-drop" });
await report("ready", listened);
