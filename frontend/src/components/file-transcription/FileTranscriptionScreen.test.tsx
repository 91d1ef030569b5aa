import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { act, fireEvent, render, screen } from "@testing-library/react";
import { FileTranscriptionScreen } from "./index";
import { resetFileTranscriptionStoreForTests } from "./fileTranscriptionStore";
import { textService } from "../../i18n";
import { resetBridgeForTests } from "../../lib/bridge";
import { deferred, fake, settle } from "../../test/fakeNative";
import { showError, showSuccess } from "../ui/Toasts";

vi.mock("../ui/Toasts", () => ({
  ToastHost: () => null,
  showSuccess: vi.fn(),
  showError: vi.fn(),
}));

const CONFIRM_RUNNING =
  "A transcription is already in progress. Do you want to cancel it and start a new one?";
const CONFIRM_DISCARD =
  "Transcribe the new file? The text below will be discarded unless you copy or save it first.";

/** `transcribe_file` answers through the returned handle, one call after the other. */
function transcriptions() {
  const pending: ReturnType<typeof deferred<string>>[] = [];
  fake.on("transcribe_file", () => {
    const d = deferred<string>();
    pending.push(d);
    return d.promise;
  });
  fake.answer("cancel_file_transcription", true);
  return {
    get count() {
      return pending.length;
    },
    async answer(i: number, text: string) {
      await act(async () => {
        pending[i].resolve(text);
        await settle();
      });
    },
    async refuse(i: number, error: string) {
      await act(async () => {
        pending[i].reject(error);
        await settle();
      });
    },
    paths: () => fake.callsOf("transcribe_file").map((c) => c.args.filePath),
  };
}

async function emit(name: string, payload: unknown) {
  await act(async () => {
    fake.emit(name, payload);
    await settle();
  });
}
const drop = (...paths: string[]) =>
  emit("velmo://drag-drop", { paths, position: { x: 10, y: 10 } });
const progress = (percent: number, current: number, total: number, text = "") =>
  emit("file-transcription-progress", {
    percent,
    current_segment: current,
    total_segments: total,
    partial_text: text,
  });
async function click(name: string | RegExp) {
  await act(async () => {
    fireEvent.click(screen.getByRole("button", { name }));
    await settle();
  });
}
async function mount() {
  const view = render(<FileTranscriptionScreen />);
  await act(async () => settle());
  return view;
}

beforeEach(async () => {
  resetFileTranscriptionStoreForTests();
  resetBridgeForTests();
  vi.mocked(showError).mockClear();
  vi.mocked(showSuccess).mockClear();
  await textService.changeLanguage("en");
});

afterEach(() => {
  vi.useRealTimers();
});

describe("file transcription phases", () => {
  it.each([
    ["a text", { text: "hello world" }, "hello world"],
    ["an empty text", { text: "" }, "No text detected"],
    ["an error", { error: "No audio track found in file" }, "No audio track found in file"],
  ])("a file ending in %s shows it", async (_, answer, shown) => {
    const t = transcriptions();
    await mount();
    await drop("/music/talk.mp3");
    expect(t.paths()).toEqual(["/music/talk.mp3"]);
    expect(screen.getByText("talk.mp3")).toBeInTheDocument();
    if ("text" in answer) await t.answer(0, answer.text!);
    else await t.refuse(0, answer.error!);
    expect(screen.getByText(shown)).toBeInTheDocument();
    expect(screen.queryByText("Transcribing... 0%")).not.toBeInTheDocument();
    await click("error" in answer ? /Retry/ : /New file/);
    expect(screen.getByText("Drop an audio file or click to choose")).toBeInTheDocument();
    expect(t.paths()).toHaveLength(1); // Retry does not transcribe again
  });

  it("returns to the drop zone without a message when cancelled", async () => {
    const t = transcriptions();
    await mount();
    await drop("/music/talk.mp3");
    await progress(20, 2, 5, "first part");
    await click(/Cancel/);
    expect(fake.commands()).toContain("cancel_file_transcription");
    await t.refuse(0, "Transcription cancelled");
    expect(screen.getByText("Drop an audio file or click to choose")).toBeInTheDocument();
    expect(screen.queryByText("Transcription cancelled")).not.toBeInTheDocument();
  });

  it("shows a call that fails outright as an error", async () => {
    await mount();
    const bridge = window.webkit;
    window.webkit = undefined;
    await drop("/music/talk.mp3");
    window.webkit = bridge;
    expect(screen.getByText("Error: IPC bridge is not available")).toBeInTheDocument();
  });

  it("shows the progress segment by segment", async () => {
    transcriptions();
    await mount();
    await drop("/music/talk.mp3");
    expect(screen.getByText("Transcribing... 0%")).toBeInTheDocument();
    expect(screen.queryByText(/\/3$/)).not.toBeInTheDocument();
    expect(screen.getByRole("progressbar")).toHaveAttribute("aria-valuenow", "0");
    await progress(0, 1, 3);
    expect(screen.getByText("1/3")).toBeInTheDocument();
    await progress(66.666664, 3, 3, "one two");
    expect(screen.getByText("Transcribing... 67%")).toBeInTheDocument();
    expect(screen.getByText("one two")).toBeInTheDocument();
    await progress(100, 3, 3, "one two three");
    expect(screen.getByText("Transcribing... 100%")).toBeInTheDocument();
    expect(screen.getByText("3/3")).toBeInTheDocument();
    expect(screen.getByRole("progressbar").style.width).toBe("100%");
  });

  it("keeps a result that arrives while the user is in another section", async () => {
    const t = transcriptions();
    const view = await mount();
    await drop("/music/talk.mp3");
    view.unmount();
    await t.answer(0, "finished while away");
    await mount();
    expect(screen.getByText("finished while away")).toBeInTheDocument();
    expect(screen.getByText("talk.mp3")).toBeInTheDocument();
  });
});

describe("file drops", () => {
  it("highlights the zone while a file is over the window", async () => {
    await mount();
    await emit("velmo://drag-enter", { paths: [], position: { x: 1, y: 1 } });
    expect(screen.getByText("Drop the file here!")).toBeInTheDocument();
    expect(screen.queryByText("MP3, WAV, FLAC, OGG, M4A, MP4, MKV, WebM, AVI")).toBeNull();
    await emit("velmo://drag-leave", null);
    expect(screen.getByText("Drop an audio file or click to choose")).toBeInTheDocument();
  });

  it.each([[["/docs/notes.txt"]], [["/docs/notes.txt", "/music/talk.mp3"]], [[]]])(
    "ignores a drop of %j",
    async (paths) => {
      const t = transcriptions();
      await mount();
      await emit("velmo://drag-enter", { paths: [], position: { x: 1, y: 1 } });
      await drop(...paths);
      expect(t.count).toBe(0);
      expect(screen.getByText("Drop an audio file or click to choose")).toBeInTheDocument();
    },
  );

  it("takes the first file of a drop, whatever the case of its extension", async () => {
    const t = transcriptions();
    await mount();
    await drop("/music/talk.MP3", "/music/other.wav");
    expect(t.paths()).toEqual(["/music/talk.MP3"]);
  });

  it("stops following drops when the screen goes", async () => {
    const view = await mount();
    view.unmount();
    await act(async () => settle());
    for (const e of ["velmo://drag-enter", "velmo://drag-drop", "velmo://drag-leave"]) {
      expect(fake.callsOf("plugin:event|unlisten").map((c) => c.args.event)).toContain(e);
    }
  });
});

describe("replacing a file", () => {
  it("asks first and keeps the running one on No", async () => {
    const t = transcriptions();
    await mount();
    await drop("/music/first.mp3");
    await progress(50, 2, 4, "so far");
    await drop("/music/second.wav");
    expect(screen.getByText(CONFIRM_RUNNING)).toBeInTheDocument();
    expect(screen.getByText("second.wav")).toBeInTheDocument();
    await click("No, keep current");
    expect(screen.getByText("Transcribing... 50%")).toBeInTheDocument();
    expect(screen.getByText("so far")).toBeInTheDocument();
    expect(t.paths()).toEqual(["/music/first.mp3"]);
    expect(fake.commands()).not.toContain("cancel_file_transcription");
  });

  /** A second file confirmed while the first runs, with the clock in the test's hand. */
  async function replaceRunning() {
    vi.useFakeTimers({ shouldAdvanceTime: true });
    const t = transcriptions();
    await mount();
    await drop("/music/first.mp3");
    await drop("/music/second.wav");
    await click("Yes, replace");
    return t;
  }

  it("cancels, waits for the old one to stop and starts the new one on Yes", async () => {
    const t = await replaceRunning();
    expect(fake.commands()).toContain("cancel_file_transcription");
    expect(t.count).toBe(1);
    await t.refuse(0, "Transcription cancelled");
    await act(async () => {
      await vi.advanceTimersByTimeAsync(150);
    });
    expect(t.paths()).toEqual(["/music/first.mp3", "/music/second.wav"]);
    expect(screen.getByText("second.wav")).toBeInTheDocument();
  });

  it("gives up after 5 s and says so when the old one does not stop", async () => {
    const t = await replaceRunning();
    await act(async () => {
      await vi.advanceTimersByTimeAsync(4900);
    });
    expect(showError).not.toHaveBeenCalled();
    await act(async () => {
      await vi.advanceTimersByTimeAsync(200);
    });
    expect(showError).toHaveBeenCalledWith(
      "The running transcription did not stop in time, so the new file was not started.",
    );
    expect(screen.getByText("first.mp3")).toBeInTheDocument();
    await t.answer(0, "the old text");
    expect(screen.getByText("the old text")).toBeInTheDocument();
    expect(t.paths()).toEqual(["/music/first.mp3"]);
  });

  it("keeps asking when the running one ends meanwhile", async () => {
    const t = transcriptions();
    await mount();
    await drop("/music/first.mp3");
    await drop("/music/second.wav");
    await t.answer(0, "first text");
    expect(screen.getByText(CONFIRM_DISCARD)).toBeInTheDocument();
    await click("No, keep current");
    expect(screen.getByText("first text")).toBeInTheDocument();
    await drop("/music/second.wav");
    await click("Yes, replace");
    expect(t.paths()).toEqual(["/music/first.mp3", "/music/second.wav"]);
    expect(fake.commands()).not.toContain("cancel_file_transcription");
  });

  it("asks before a drop discards a finished text, not before it replaces nothing", async () => {
    const t = transcriptions();
    await mount();
    await drop("/music/first.mp3");
    await t.answer(0, "keep me");
    await drop("/music/second.mp3");
    expect(screen.getByText(CONFIRM_DISCARD)).toBeInTheDocument();
    await click("No, keep current");
    expect(screen.getByText("keep me")).toBeInTheDocument();
    expect(t.count).toBe(1);

    await click(/New file/);
    await drop("/music/silent.mp3");
    await t.answer(1, "");
    await drop("/music/third.mp3"); // "No text detected": nothing to lose
    expect(t.paths()).toEqual(["/music/first.mp3", "/music/silent.mp3", "/music/third.mp3"]);
    await t.refuse(2, "Unsupported audio format: Invalid data found when processing input");
    await drop("/music/fourth.mp3"); // the error view takes a drop at once
    expect(t.paths()).toHaveLength(4);
  });
});

describe("the file dialog", () => {
  it("offers the back end's extensions and transcribes the chosen file", async () => {
    const t = transcriptions();
    fake.answer("get_supported_audio_extensions", ["mp3", "wav"]);
    fake.answer("plugin:dialog|open", "/music/picked.wav");
    await mount();
    await click(/Drop an audio file or click to choose/);
    expect(fake.callsOf("plugin:dialog|open")[0].args).toEqual({
      options: {
        multiple: false,
        directory: false,
        filters: [{ name: "Audio/Video files", extensions: ["mp3", "wav"] }],
      },
    });
    expect(t.paths()).toEqual(["/music/picked.wav"]);
  });

  it("falls back to the built-in list, and does nothing when cancelled", async () => {
    const t = transcriptions();
    fake.refuse("get_supported_audio_extensions", "unknown command");
    fake.answer("plugin:dialog|open", null);
    await mount();
    await click(/Drop an audio file or click to choose/);
    const options = fake.callsOf("plugin:dialog|open")[0].args.options as {
      filters: { extensions: string[] }[];
    };
    expect(options.filters[0].extensions).toHaveLength(11);
    expect(t.count).toBe(0);
    expect(screen.getByText("Drop an audio file or click to choose")).toBeInTheDocument();
  });
});

describe("copy and save", () => {
  async function finished(text: string, path = "/music/meeting.mp3") {
    const t = transcriptions();
    await mount();
    await drop(path);
    await t.answer(0, text);
  }

  it("saves the text under the file's name with .txt", async () => {
    fake.answer("plugin:dialog|save", "/home/ana/Documents/meeting.txt");
    fake.answer("plugin:fs|write_text_file", null);
    await finished("the minutes");
    await click(/Save/);
    expect(fake.callsOf("plugin:dialog|save")[0].args).toEqual({
      options: { defaultPath: "meeting.txt", filters: [{ name: "Text", extensions: ["txt"] }] },
    });
    expect(fake.callsOf("plugin:fs|write_text_file")[0].args).toEqual({
      path: "/home/ana/Documents/meeting.txt",
      contents: "the minutes",
    });
    expect(showSuccess).toHaveBeenCalledWith("File saved");
  });

  it.each([
    ["a refused write", "/etc/meeting.txt", true],
    ["a cancelled dialog", null, false],
  ])("%s keeps the view", async (_, picked, failed) => {
    fake.answer("plugin:dialog|save", picked);
    fake.refuse("plugin:fs|write_text_file", "forbidden path: /etc/meeting.txt");
    await finished("the minutes");
    await click(/Save/);
    expect(showError).toHaveBeenCalledTimes(failed ? 1 : 0);
    if (failed) expect(showError).toHaveBeenCalledWith("Save failed");
    expect(fake.callsOf("plugin:fs|write_text_file")).toHaveLength(failed ? 1 : 0);
    expect(screen.getByText("the minutes")).toBeInTheDocument();
  });

  it("copies the text, or says it could not", async () => {
    const writeText = vi.fn().mockResolvedValue(undefined);
    Object.defineProperty(navigator, "clipboard", { value: { writeText }, configurable: true });
    await finished("copy me");
    await click(/Copy/);
    expect(writeText).toHaveBeenCalledWith("copy me");
    expect(showSuccess).toHaveBeenCalledWith("Text copied");

    writeText.mockRejectedValue(new Error("denied"));
    document.execCommand = vi.fn().mockReturnValue(false);
    await click(/Copy/);
    expect(showError).toHaveBeenCalledWith("Copy failed");
    expect(screen.getByText("copy me")).toBeInTheDocument();
  });
});
