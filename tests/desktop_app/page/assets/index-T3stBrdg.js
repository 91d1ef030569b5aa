// The bridge of the test page: one call, one answer ({ok, data} or {ok, error}).
export const call = (cmd, args) => window.webkit.messageHandlers.velmo.postMessage({ cmd, args });
export const report = (name, value) => call("test_report", { name, value });
