import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { act, fireEvent, render, screen } from "@testing-library/react";
import { UpdateChecker } from ".";
import { DOWNLOAD_EVENT } from "../../lib/updater";
import { textService } from "../../i18n";
import { initialSettingsState, useSettingsStore } from "../../stores/settingsStore";
import { deferred, fake } from "../../test/fakeNative";
import { sampleSettings } from "../../test/settings";

const UPDATE = { rid: 7, version: "1.4.0", currentVersion: "1.3.11", date: "", body: "" };

/** Runs pending promise callbacks and timers that are due, inside act. */
const flush = () =>
  act(async () => {
    await vi.advanceTimersByTimeAsync(0);
  });
const wait = (ms: number) =>
  act(async () => {
    await vi.advanceTimersByTimeAsync(ms);
  });

function setChecks(on: boolean | null) {
  useSettingsStore.setState({
    ...initialSettingsState,
    isLoading: on === null,
    settings: on === null ? null : sampleSettings({ update_checks_enabled: on }),
  });
}

/** The control's text and whether it is drawn as a button. */
function shown() {
  const root = screen.getByTestId("update-checker");
  const button = root.querySelector("button");
  return { text: (button ?? root.querySelector("span"))?.textContent, button: button !== null };
}

/** Answers every check with what `answers` holds next (the last one repeats). */
function answerChecks(...answers: unknown[]) {
  let i = 0;
  fake.on("plugin:updater|check", () => {
    const a = answers[Math.min(i++, answers.length - 1)];
    if (a instanceof Error) throw a.message;
    return a;
  });
}

const checks = () => fake.callsOf("plugin:updater|check").length;

beforeEach(async () => {
  vi.useFakeTimers({ toFake: ["setTimeout", "clearTimeout"] });
  await textService.changeLanguage("en");
});
afterEach(() => {
  vi.useRealTimers();
  vi.restoreAllMocks();
});

describe("update checker", () => {
  it("is off without settings or with checks off, and the tray's request does nothing then", async () => {
    answerChecks(null);
    setChecks(null);
    render(<UpdateChecker />);
    await flush();
    expect(shown()).toEqual({ text: "Update Checking Disabled", button: false });
    act(() => setChecks(false));
    await flush();
    act(() => fake.emit("check-for-updates"));
    await flush();
    expect(shown()).toEqual({ text: "Update Checking Disabled", button: false });
    expect(checks()).toBe(0);
    expect(fake.listened()).not.toContain("check-for-updates");
  });

  it.each([
    ["an update", UPDATE, { text: "Update available", button: true }],
    ["nothing", null, { text: "Check for updates", button: true }],
    [
      "a failure",
      new Error("updates are not configured for this build"),
      { text: "Check for updates", button: true },
    ],
  ])("checks at once when checks are on and shows what %s means", async (_, answer, after) => {
    const error = vi.spyOn(console, "error").mockImplementation(() => {});
    const pending = deferred();
    fake.on("plugin:updater|check", () => pending.promise);
    setChecks(true);
    render(<UpdateChecker />);
    await flush();
    expect(shown()).toEqual({ text: "Checking for updates...", button: false });
    await act(async () => {
      if (answer instanceof Error) pending.reject(answer.message);
      else pending.resolve(answer);
      await vi.advanceTimersByTimeAsync(0);
    });
    expect(shown()).toEqual(after);
    expect(checks()).toBe(1);
    if (answer instanceof Error) {
      expect(error).toHaveBeenCalledWith("Failed to check for updates:", answer.message);
    }
    if (answer) {
      const button = screen.getByRole("button");
      expect(button.className.includes("text-logo-primary")).toBe(answer === UPDATE);
    }
  });

  it("shows up to date for 3000 ms after a manual check, and a second request restarts the time", async () => {
    answerChecks(null);
    setChecks(true);
    render(<UpdateChecker />);
    await flush();
    expect(shown()).toEqual({ text: "Check for updates", button: true });
    fireEvent.click(screen.getByRole("button"));
    await flush();
    expect(shown()).toEqual({ text: "Up to date", button: false });
    await wait(2000);
    act(() => fake.emit("check-for-updates"));
    await flush();
    expect(checks()).toBe(3);
    await wait(2999);
    expect(shown().text).toBe("Up to date");
    await wait(1);
    expect(shown()).toEqual({ text: "Check for updates", button: true });
  });

  it("makes a running check count as manual when the tray asks meanwhile, without a second check", async () => {
    const pending = deferred();
    fake.on("plugin:updater|check", () => pending.promise);
    setChecks(true);
    render(<UpdateChecker />);
    await flush();
    act(() => fake.emit("check-for-updates"));
    await flush();
    expect(checks()).toBe(1);
    await act(async () => {
      pending.resolve(null);
      await vi.advanceTimersByTimeAsync(0);
    });
    expect(shown().text).toBe("Up to date");
  });

  it("checks once when switched on, hides the notice at once when switched off, and stops listening", async () => {
    answerChecks(null);
    setChecks(false);
    render(<UpdateChecker />);
    await flush();
    expect(checks()).toBe(0);
    act(() => setChecks(true));
    await flush();
    expect(checks()).toBe(1);
    expect(fake.listened()).toContain("check-for-updates");
    act(() => fake.emit("check-for-updates"));
    await flush();
    expect(shown().text).toBe("Up to date");
    act(() => setChecks(false));
    await flush();
    expect(shown()).toEqual({ text: "Update Checking Disabled", button: false });
    expect(fake.callsOf("plugin:event|unlisten").map((c) => c.args.event)).toContain(
      "check-for-updates",
    );
    act(() => fake.emit("check-for-updates"));
    await wait(3000);
    expect(checks()).toBe(2);
    expect(shown().text).toBe("Update Checking Disabled");
  });

  it("downloads with padded progress and a bar, installs, then restarts", async () => {
    answerChecks(UPDATE);
    const installed = deferred();
    fake.on("plugin:updater|download_and_install", (args) => {
      expect(args).toEqual({ rid: 7 });
      return installed.promise;
    });
    fake.answer("plugin:process|restart", null);
    setChecks(true);
    render(<UpdateChecker />);
    await flush();
    fireEvent.click(screen.getByRole("button", { name: "Update available" }));
    await flush();
    expect(shown()).toEqual({ text: "Preparing...", button: false });
    const step = (event: string, data: unknown) =>
      act(() => fake.emit(DOWNLOAD_EVENT, { rid: 7, event, data }));
    step("Started", { contentLength: 1000 });
    step("Progress", { chunkLength: 50 });
    // Another download's step is not ours.
    act(() => fake.emit(DOWNLOAD_EVENT, { rid: 8, event: "Progress", data: { chunkLength: 500 } }));
    expect(shown().text).toBe("Downloading...   5%");
    // The padded figure keeps its spaces on screen.
    const text = screen.getByText("Downloading...   5%", { normalizer: (s) => s });
    expect(text.className).toContain("whitespace-pre");
    expect(document.querySelector("progress")?.getAttribute("value")).toBe("5");
    step("Progress", { chunkLength: 944 });
    expect(shown().text).toBe("Downloading...  99%");
    step("Progress", { chunkLength: 6 });
    step("Finished", {});
    expect(shown().text).toBe("Installing...");
    expect(document.querySelector("progress")).toBeNull();
    expect(fake.commands()).not.toContain("plugin:process|restart");
    await act(async () => {
      installed.resolve(null);
      await vi.advanceTimersByTimeAsync(0);
    });
    expect(fake.commands()).toContain("plugin:process|restart");
    expect(checks()).toBe(2); // the installation asked again
  });

  it("shows preparing for a whole download without a length", async () => {
    answerChecks(UPDATE);
    const installed = deferred();
    fake.on("plugin:updater|download_and_install", () => installed.promise);
    fake.answer("plugin:process|restart", null);
    setChecks(true);
    render(<UpdateChecker />);
    await flush();
    fireEvent.click(screen.getByRole("button"));
    await flush();
    act(() => fake.emit(DOWNLOAD_EVENT, { rid: 7, event: "Started", data: {} }));
    for (let i = 0; i < 5; i++) {
      act(() =>
        fake.emit(DOWNLOAD_EVENT, { rid: 7, event: "Progress", data: { chunkLength: 4096 } }),
      );
      expect(shown().text).toBe("Preparing...");
      expect(document.querySelector("progress")).toBeNull();
    }
  });

  it.each([
    [
      "the installation fails",
      () =>
        fake.refuse(
          "plugin:updater|download_and_install",
          "refused the update 1.4.0: its signature does not match this build's public key",
        ),
      "Failed to install update:",
    ],
    [
      "the new check finds nothing",
      () => answerChecks(UPDATE, null),
      "No update available during install attempt",
    ],
  ])("keeps offering the update when %s", async (_, arrange, logged) => {
    const error = vi.spyOn(console, "error").mockImplementation(() => {});
    const log = vi.spyOn(console, "log").mockImplementation(() => {});
    answerChecks(UPDATE);
    arrange();
    setChecks(true);
    render(<UpdateChecker />);
    await flush();
    fireEvent.click(screen.getByRole("button", { name: "Update available" }));
    await flush();
    expect(shown()).toEqual({ text: "Update available", button: true });
    expect([...error.mock.calls, ...log.mock.calls].map((c) => c[0])).toContain(logged);
    expect(fake.commands()).not.toContain("plugin:process|restart");
    // The offer can be taken up again.
    fireEvent.click(screen.getByRole("button", { name: "Update available" }));
    await flush();
    expect(checks()).toBe(3);
  });
});
