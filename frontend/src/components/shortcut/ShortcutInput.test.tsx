import { beforeEach, describe, expect, it, vi } from "vitest";
import { fireEvent, render, screen } from "@testing-library/react";
import { toast } from "sonner";
import { textService } from "../../i18n";
import { fake } from "../../test/fakeNative";
import { answerSettings, flush, resetStores, setPlatform } from "../../test/screens";
import { ShortcutInput } from "./ShortcutInput";

const box = () => screen.getByTestId("shortcut-transcribe");
const bindings = () => fake.callsOf("change_binding").map((c) => c.args.binding);
const down = (code: string, key = code) => fireEvent.keyDown(document, { code, key });
const up = (code: string, key = code) => fireEvent.keyUp(document, { code, key });

/** change_binding answers success, or refuses the texts listed. */
function answerBindings(refused: Record<string, string> = {}) {
  fake.on("change_binding", ({ id, binding }) => {
    const b = binding as string;
    if (b in refused) throw refused[b];
    return {
      success: true,
      binding: { id, name: "", description: "", default_binding: "", current_binding: b },
      error: null,
    };
  });
}

async function renderRow(implementation = "framework", current = "ctrl+space") {
  const s = answerSettings({ keyboard_implementation: implementation });
  s.bindings.transcribe.current_binding = current;
  answerBindings();
  const view = render(<ShortcutInput shortcutId="transcribe" />);
  await flush();
  return view;
}

async function startCapture() {
  fireEvent.click(box());
  await flush();
}

let errors: ReturnType<typeof vi.spyOn>;

beforeEach(async () => {
  resetStores();
  setPlatform("linux");
  await textService.changeLanguage("en");
  errors = vi.spyOn(toast, "error").mockImplementation(() => 0);
  vi.spyOn(console, "error").mockImplementation(() => {});
});

describe("page capture", () => {
  it("suspends the binding, shows the keys in press order and stores modifiers first", async () => {
    await renderRow();
    expect(box()).toHaveTextContent("Ctrl + Space");
    await startCapture();
    expect(fake.callsOf("suspend_binding").map((c) => c.args)).toEqual([{ id: "transcribe" }]);
    expect(box()).toHaveTextContent("Press keys...");
    down("KeyA", "a");
    down("ControlLeft", "Control");
    expect(box()).toHaveTextContent("A + Ctrl");
    up("KeyA", "a");
    expect(bindings()).toEqual([]);
    up("ControlLeft", "Control");
    await flush();
    expect(bindings()).toEqual(["ctrl+a"]);
    expect(box()).toHaveTextContent("Ctrl + A");
    expect(fake.callsOf("resume_binding")).toEqual([]);
  });

  it("ignores auto-repeat and a key held before the capture began", async () => {
    await renderRow();
    fireEvent.keyDown(document, { code: "ShiftLeft", key: "Shift" });
    await startCapture();
    down("KeyB", "b");
    fireEvent.keyDown(document, { code: "KeyB", key: "b", repeat: true });
    up("KeyB", "b");
    await flush();
    up("ShiftLeft", "Shift");
    await flush();
    expect(bindings()).toEqual(["b"]);
  });

  it("stores keypad keys with modifiers in a form the shortcut service reads", async () => {
    await renderRow();
    await startCapture();
    down("ControlLeft", "Control");
    down("NumpadAdd", "+");
    expect(box()).toHaveTextContent("Ctrl + Numpad +");
    up("NumpadAdd", "+");
    up("ControlLeft", "Control");
    await flush();
    expect(bindings()).toEqual(["ctrl+numpadadd"]);
  });

  it.each([
    ["Escape", "ctrl+space", () => down("Escape"), ["ctrl+space"], []],
    ["Escape", "", () => down("Escape"), [], [{ id: "transcribe" }]],
    ["a click outside", "ctrl+space", () => fireEvent.click(document.body), ["ctrl+space"], []],
    ["a click outside", "", () => fireEvent.click(document.body), [], [{ id: "transcribe" }]],
  ])(
    "%s with previous %j puts it back and stores nothing new",
    async (_, previous, end, changed, resumed) => {
      await renderRow("framework", previous);
      await startCapture();
      down("KeyK", "k");
      fireEvent.click(box()); // inside the box: the capture goes on
      end();
      await flush();
      expect(bindings()).toEqual(changed);
      expect(fake.callsOf("resume_binding").map((c) => c.args)).toEqual(resumed);
      expect(box()).not.toHaveTextContent("Press keys...");
    },
  );

  it("a refused shortcut shows the refusal and registers the previous one again", async () => {
    await renderRow();
    answerBindings({ "ctrl+shift": "Shortcut has no main key" });
    await startCapture();
    down("ControlLeft", "Control");
    down("ShiftLeft", "Shift");
    up("ShiftLeft", "Shift");
    up("ControlLeft", "Control");
    await flush();
    expect(bindings()).toEqual(["ctrl+shift", "ctrl+space"]);
    expect(errors).toHaveBeenCalledWith("Failed to set shortcut: Error: Shortcut has no main key");
    expect(box()).toHaveTextContent("Ctrl + Space");
  });

  it("resumes the binding when putting the previous one back fails too", async () => {
    await renderRow();
    answerBindings({ x: "bad key", "ctrl+space": "Failed to register shortcut: taken" });
    await startCapture();
    down("KeyX", "x");
    up("KeyX", "x");
    await flush();
    expect(errors.mock.calls.map((c: unknown[]) => c[0])).toEqual([
      "Failed to set shortcut: Error: bad key",
      "Failed to reset shortcut to original value",
    ]);
    expect(fake.callsOf("resume_binding")).toHaveLength(1);
  });

  it("resumes a suspended binding when the row goes away mid-capture", async () => {
    const view = await renderRow();
    await startCapture();
    down("KeyK", "k");
    view.unmount();
    await flush();
    expect(fake.callsOf("resume_binding").map((c) => c.args)).toEqual([{ id: "transcribe" }]);
    expect(bindings()).toEqual([]);
  });
});

describe("hook capture", () => {
  const hook = (hotkey_string: string, is_key_down: boolean) =>
    fake.emit("kelvo-keys-event", { modifiers: [], key: null, is_key_down, hotkey_string });

  it("stores the last text reported on a release and ends the back end's capture", async () => {
    fake.answer("start_kelvo_keys_recording", null).answer("stop_kelvo_keys_recording", null);
    await renderRow("kelvo_keys");
    await startCapture();
    expect(fake.callsOf("start_kelvo_keys_recording").map((c) => c.args)).toEqual([
      { bindingId: "transcribe" },
    ]);
    expect(fake.callsOf("suspend_binding")).toEqual([]);
    expect(box()).toHaveTextContent("Press keys...");
    hook("ctrl_left", true);
    hook("ctrl_left+a", true);
    await flush();
    expect(box()).toHaveTextContent("Left Ctrl + A");
    hook("ctrl_left", false);
    await flush();
    hook("ctrl_left+b", true); // after the end: ignored
    hook("", false);
    await flush();
    expect(bindings()).toEqual(["ctrl_left+a"]);
    expect(fake.callsOf("stop_kelvo_keys_recording").length).toBeGreaterThanOrEqual(1);
    expect(box()).toHaveTextContent("Left Ctrl + A");
  });

  it("a refused start shows the back end's text and leaves the box at rest", async () => {
    fake.refuse("start_kelvo_keys_recording", "Already recording");
    await renderRow("kelvo_keys");
    await startCapture();
    expect(errors).toHaveBeenCalledWith("Failed to set shortcut: Already recording");
    expect(box()).toHaveTextContent("Ctrl + Space");
    expect(fake.listened()).not.toContain("kelvo-keys-event");
  });

  it("Escape stops the capture and puts the previous shortcut back; leaving stops it too", async () => {
    fake.answer("start_kelvo_keys_recording", null).answer("stop_kelvo_keys_recording", null);
    const view = await renderRow("kelvo_keys");
    await startCapture();
    hook("alt_left", true);
    down("Escape");
    await flush();
    expect(bindings()).toEqual(["ctrl+space"]);
    const stops = fake.callsOf("stop_kelvo_keys_recording").length;
    expect(stops).toBeGreaterThanOrEqual(1);
    await startCapture();
    view.unmount();
    await flush();
    expect(fake.callsOf("stop_kelvo_keys_recording").length).toBeGreaterThan(stops);
  });
});

describe("shortcut row", () => {
  it.each([
    ["loading", null, "Loading shortcuts..."],
    ["no bindings", {}, "No shortcuts configured"],
    ["another binding only", { cancel: undefined }, "No shortcuts configured"],
  ])("shows %s", async (_, bindingsValue, text) => {
    const s = answerSettings();
    if (bindingsValue === null) fake.on("get_app_settings", () => new Promise(() => {}));
    else if (Object.keys(bindingsValue).length === 0) s.bindings = {};
    else delete (s.bindings as Record<string, unknown>).transcribe;
    render(<ShortcutInput shortcutId="transcribe" />);
    await flush();
    expect(screen.getByText(text)).toBeInTheDocument();
  });

  it("names the binding by its interface text and resets it through the store", async () => {
    await renderRow();
    fake.answer("reset_binding", { success: true, binding: null, error: null });
    expect(screen.getByText("Transcribe Shortcut")).toBeInTheDocument();
    fireEvent.click(screen.getAllByRole("button").at(-1)!);
    await flush();
    expect(fake.callsOf("reset_binding").map((c) => c.args)).toEqual([{ id: "transcribe" }]);
  });
});
