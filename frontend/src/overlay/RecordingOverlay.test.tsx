import { beforeEach, describe, expect, it, vi } from "vitest";
import { act, render } from "@testing-library/react";
import { RecordingOverlay } from "./RecordingOverlay";
import { resetBridgeForTests } from "../lib/bridge";
import { resetOverlayLanguageForTests } from "./language";
import { deferred, fake, settle } from "../test/fakeNative";
import { sampleSettings } from "../test/settings";

// The overlay shows no text: its page must not load the text service and its tables.
vi.mock("../i18n", () => {
  throw new Error("the overlay page loads the text tables");
});

async function mount() {
  const view = render(<RecordingOverlay />);
  await act(async () => settle());
  const pill = view.container.querySelector(".recording-overlay") as HTMLElement;
  return { view, pill };
}

async function send(name: string, payload?: unknown) {
  await act(async () => {
    fake.emit(name, payload);
    await settle();
  });
}

beforeEach(async () => {
  resetBridgeForTests();
  fake.answer("get_app_settings", sampleSettings({ app_language: "en" }));
  resetOverlayLanguageForTests();
});

describe("recording overlay", () => {
  it("starts hidden in the recording state with a wave", async () => {
    const { pill } = await mount();
    expect(pill.className).toContain("is-hidden");
    expect(pill.className).toContain("state-recording");
    expect(pill.querySelector("canvas.audio-wave")).not.toBeNull();
    expect(fake.listened()).toEqual(
      expect.arrayContaining([
        "show-overlay",
        "hide-overlay",
        "action-selected",
        "action-deselected",
        "mic-level",
      ]),
    );
  });

  it.each([
    ["recording", ".audio-wave", 1],
    ["transcribing", ".processing-dot", 3],
    ["processing", ".processing-dot", 3],
    ["success", ".success-dot", 3],
  ])("shows %s with its children", async (state, selector, count) => {
    const { pill } = await mount();
    await send("show-overlay", state);
    expect(pill.className).toContain("is-visible");
    expect(pill.className).toContain(`state-${state}`);
    expect(pill.querySelectorAll(selector)).toHaveLength(count);
    expect(pill.children).toHaveLength(1);
  });

  it("shows an empty visible pill for an unknown state", async () => {
    const { pill } = await mount();
    await send("show-overlay", "idle");
    expect(pill.className).toContain("is-visible");
    expect(pill.children).toHaveLength(0);
  });

  it("keeps the same bouncing dots from transcribing to processing", async () => {
    const { pill } = await mount();
    await send("show-overlay", "transcribing");
    const dots = pill.querySelector(".processing-dots");
    await send("show-overlay", "processing");
    expect(pill.querySelector(".processing-dots")).toBe(dots);
  });

  it("shows the action badge only while recording and clears it on a new recording", async () => {
    const { pill } = await mount();
    await send("show-overlay", "recording");
    await send("action-selected", { key: 3, name: "Polish" });
    expect(pill.querySelector(".action-badge")?.textContent).toBe("3");
    expect(pill.firstElementChild?.className).toBe("action-badge");
    await send("show-overlay", "transcribing");
    expect(pill.querySelector(".action-badge")).toBeNull();
    await send("action-selected", { key: 4, name: "Other" });
    await send("show-overlay", "recording");
    expect(pill.querySelector(".action-badge")).toBeNull();
    await send("action-selected", { key: 5, name: "Again" });
    await send("action-deselected");
    expect(pill.querySelector(".action-badge")).toBeNull();
  });

  it("keeps the green dots in the hidden pill after a hide", async () => {
    const { pill } = await mount();
    await send("show-overlay", "success");
    await send("hide-overlay");
    expect(pill.className).toContain("is-hidden");
    expect(pill.querySelectorAll(".success-dot")).toHaveLength(3);
    await send("show-overlay", "recording");
    expect(pill.querySelector(".audio-wave")).not.toBeNull();
  });

  it("lets a hide that comes during the language sync win over the show before it", async () => {
    const { pill } = await mount();
    const sync = deferred();
    fake.on("get_app_settings", () => sync.promise);
    await send("show-overlay", "recording");
    await send("hide-overlay");
    await act(async () => {
      sync.resolve(sampleSettings({ app_language: "en" }));
      await settle();
    });
    expect(pill.className).toContain("is-hidden");
  });

  it("re-reads the language before each show and mirrors for Arabic", async () => {
    const { pill } = await mount();
    fake.answer("get_app_settings", sampleSettings({ app_language: "ar-EG" }));
    await send("show-overlay", "recording");
    expect(pill.getAttribute("dir")).toBe("rtl");
    fake.answer("get_app_settings", sampleSettings({ app_language: "de" }));
    await send("show-overlay", "recording");
    expect(pill.getAttribute("dir")).toBe("ltr");
  });

  it("removes its subscriptions when it goes away", async () => {
    const { view } = await mount();
    view.unmount();
    await act(async () => settle());
    expect(
      fake
        .callsOf("plugin:event|unlisten")
        .map((c) => c.args.event)
        .sort(),
    ).toEqual([
      "action-deselected",
      "action-selected",
      "hide-overlay",
      "mic-level",
      "show-overlay",
    ]);
  });
});
