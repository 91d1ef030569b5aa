import { useEffect, useRef, useState, type RefObject } from "react";
import { useTranslation } from "react-i18next";
import type { TFunction } from "i18next";
import { listen } from "../../lib/bridge";
import { commands } from "../../lib/commands";
import { useSettings } from "../../stores/settingsStore";
import { ResetButton, SettingContainer, showError } from "../ui";
import { buildShortcut, formatShortcut, getOsType, keyEventToKeyName, storedKeyName } from "./keys";

interface ShortcutInputProps {
  shortcutId: string;
  descriptionMode?: "tooltip" | "inline";
  grouped?: boolean;
}

interface KelvoKeysEvent {
  modifiers: string[];
  key: string | null;
  is_key_down: boolean;
  hotkey_string: string;
}

/** The row of one shortcut binding; the capture follows the active shortcut back end. */
export function ShortcutInput(props: ShortcutInputProps) {
  const { settings } = useSettings();
  return settings?.keyboard_implementation === "kelvo_keys" ? (
    <HookShortcutCapture {...props} />
  ) : (
    <PageShortcutCapture {...props} />
  );
}

const failureText = (e: unknown) => String(e instanceof Error ? e : new Error(String(e)));

function resume(id: string) {
  commands.resumeBinding(id).catch((e) => console.error("Failed to resume binding:", e));
}

interface Capture {
  t: TFunction;
  updateBinding: (id: string, binding: string) => Promise<void>;
  id: string;
  previous: string;
  /** The binding was suspended for the capture and must be registered again. */
  suspended: boolean;
}

/** Stores the captured shortcut; on a refusal puts the previous one back. */
async function store(c: Capture, shortcut: string) {
  try {
    await c.updateBinding(c.id, shortcut);
  } catch (e) {
    console.error("Failed to change binding:", e);
    showError(c.t("settings.general.shortcut.errors.set", { error: failureText(e) }));
    await restore(c, "reset");
  }
}

/**
 * Puts the previous shortcut back after a capture that stored nothing. A suspended binding is
 * registered again in every case: through the store when there is a previous text, else (or
 * when that fails) as it is stored.
 */
async function restore(c: Capture, notice: "restore" | "reset") {
  if (c.previous === "") {
    if (c.suspended) resume(c.id);
    return;
  }
  try {
    await c.updateBinding(c.id, c.previous);
  } catch (e) {
    console.error(
      notice === "restore" ? "Failed to restore original binding:" : "Failed to reset binding:",
      e,
    );
    showError(c.t(`settings.general.shortcut.errors.${notice}`));
    if (c.suspended) resume(c.id);
  }
}

const BOX = "rounded-md border px-2 py-1 text-sm font-semibold";
const AT_REST = `${BOX} cursor-pointer border-mid-gray/80 bg-mid-gray/10 hover:border-logo-primary hover:bg-logo-primary/10`;
const CAPTURING = `${BOX} border-logo-primary bg-logo-primary/30`;

interface BoxProps {
  id: string;
  boxRef: RefObject<HTMLDivElement | null>;
  capturing: boolean;
  /** The shortcut text shown while capturing; empty while nothing is known yet. */
  captured: string;
  current: string;
  onStart: () => void;
}

/** The box that shows a binding's shortcut and starts a capture when clicked. */
function ShortcutBox({ id, boxRef, capturing, captured, current, onStart }: BoxProps) {
  const { t } = useTranslation();
  let text = formatShortcut(current);
  if (capturing)
    text = captured === "" ? t("settings.general.shortcut.pressKeys") : formatShortcut(captured);
  return (
    <div
      ref={boxRef}
      role="button"
      tabIndex={0}
      data-testid={`shortcut-${id}`}
      className={capturing ? CAPTURING : AT_REST}
      onClick={onStart}
    >
      {text}
    </div>
  );
}

type RowProps = ShortcutInputProps & Omit<BoxProps, "id" | "current">;

function ShortcutRow({
  shortcutId,
  descriptionMode = "tooltip",
  grouped = false,
  ...box
}: RowProps) {
  const { t, i18n } = useTranslation();
  const { settings, isLoading, isUpdating, resetBinding } = useSettings();
  const bindings = settings?.bindings ?? {};
  const binding = bindings[shortcutId];
  const base = "settings.general.shortcut";
  const content = (text: string) => <span className="text-sm text-mid-gray">{text}</span>;
  if (isLoading || Object.keys(bindings).length === 0 || !binding) {
    const found = isLoading || Object.keys(bindings).length === 0;
    return (
      <SettingContainer
        title={t(`${base}.title`)}
        description={t(found ? `${base}.description` : `${base}.notFound`)}
        descriptionMode={descriptionMode}
        grouped={grouped}
      >
        {content(t(isLoading ? `${base}.loading` : `${base}.none`))}
      </SettingContainer>
    );
  }
  const text = (field: "name" | "description") => {
    const key = `${base}.bindings.${shortcutId}.${field}`;
    return i18n.exists(key) ? t(key) : binding[field];
  };
  return (
    <SettingContainer
      title={text("name")}
      description={text("description")}
      descriptionMode={descriptionMode}
      grouped={grouped}
    >
      <div className="flex items-center gap-1">
        <ShortcutBox {...box} id={shortcutId} current={binding.current_binding ?? ""} />
        <ResetButton
          disabled={isUpdating(`binding_${shortcutId}`)}
          onClick={() => void resetBinding(shortcutId)}
        />
      </div>
    </SettingContainer>
  );
}

/** Capture through the page's own key events, with the binding suspended meanwhile. */
export function PageShortcutCapture(props: ShortcutInputProps) {
  const { shortcutId } = props;
  const { t } = useTranslation();
  const { settings, updateBinding } = useSettings();
  const [editing, setEditing] = useState(false);
  const [recorded, setRecorded] = useState<string[]>([]);
  const boxRef = useRef<HTMLDivElement>(null);
  const state = useRef({
    phase: "idle" as "idle" | "starting" | "capturing" | "ending",
    pressed: [] as string[],
    recorded: [] as string[],
    previous: "",
  });
  const latest = useRef({ t, updateBinding });
  latest.current = { t, updateBinding };

  const clear = () => {
    state.current = { phase: "idle", pressed: [], recorded: [], previous: "" };
    setEditing(false);
    setRecorded([]);
  };

  async function start() {
    if (state.current.phase !== "idle") return;
    state.current.phase = "starting";
    try {
      await commands.suspendBinding(shortcutId);
    } catch (e) {
      console.error("Failed to suspend binding:", e);
    }
    // The row went away meanwhile (and registered the binding again).
    if (state.current.phase !== "starting") return;
    state.current = {
      phase: "capturing",
      pressed: [],
      recorded: [],
      previous: settings?.bindings?.[shortcutId]?.current_binding ?? "",
    };
    setRecorded([]);
    setEditing(true);
  }

  useEffect(() => {
    if (!editing) return;
    const os = getOsType();
    const s = () => state.current;
    const capture = (): Capture => ({
      ...latest.current,
      id: shortcutId,
      previous: s().previous,
      suspended: true,
    });
    const cancel = async () => {
      const c = capture();
      s().phase = "ending";
      await restore(c, "restore");
      clear();
    };
    const complete = async () => {
      const c = capture();
      const shortcut = buildShortcut(s().recorded);
      s().phase = "ending";
      await store(c, shortcut);
      clear();
    };
    const onDown = (e: KeyboardEvent) => {
      if (s().phase !== "capturing" || e.repeat) return;
      if (e.key === "Escape") {
        void cancel();
        return;
      }
      e.preventDefault();
      const name = keyEventToKeyName(e, os);
      if (s().pressed.includes(name)) return;
      s().pressed.push(name);
      if (!s().recorded.includes(name)) {
        s().recorded.push(name);
        setRecorded([...s().recorded]);
      }
    };
    const onUp = (e: KeyboardEvent) => {
      if (s().phase !== "capturing") return;
      e.preventDefault();
      const name = keyEventToKeyName(e, os);
      s().pressed = s().pressed.filter((n) => n !== name);
      if (s().pressed.length === 0 && s().recorded.length > 0) void complete();
    };
    const onClick = (e: MouseEvent) => {
      if (s().phase !== "capturing") return;
      if (boxRef.current && boxRef.current.contains(e.target as Node)) return;
      void cancel();
    };
    document.addEventListener("keydown", onDown);
    document.addEventListener("keyup", onUp);
    document.addEventListener("click", onClick);
    return () => {
      document.removeEventListener("keydown", onDown);
      document.removeEventListener("keyup", onUp);
      document.removeEventListener("click", onClick);
    };
  }, [editing, shortcutId]);

  // Leaving the screen mid-capture registers the binding again.
  useEffect(
    () => () => {
      const phase = state.current.phase;
      if (phase === "starting" || phase === "capturing") {
        state.current.phase = "idle";
        resume(shortcutId);
      }
    },
    [shortcutId],
  );

  return (
    <ShortcutRow
      {...props}
      boxRef={boxRef}
      capturing={editing}
      captured={recorded.map(storedKeyName).join("+")}
      onStart={() => void start()}
    />
  );
}

/** Capture through the program's keyboard hook, which reports every key as an event. */
export function HookShortcutCapture(props: ShortcutInputProps) {
  const { shortcutId } = props;
  const { t } = useTranslation();
  const { settings, updateBinding } = useSettings();
  const [capturing, setCapturing] = useState(false);
  const [shown, setShown] = useState("");
  const boxRef = useRef<HTMLDivElement>(null);
  const run = useRef({ previous: "", last: "", ended: true, starting: false });
  const latest = useRef({ t, updateBinding });
  latest.current = { t, updateBinding };

  async function start() {
    if (capturing || run.current.starting) return;
    run.current.starting = true;
    const previous = settings?.bindings?.[shortcutId]?.current_binding ?? "";
    let failure: unknown = null;
    try {
      const r = await commands.startKelvoKeysRecording(shortcutId);
      if (r.status === "error") failure = r.error;
    } catch (e) {
      failure = String(e);
    }
    run.current.starting = false;
    if (failure !== null) {
      console.error("Failed to start recording:", failure);
      showError(t("settings.general.shortcut.errors.set", { error: String(failure) }));
      return;
    }
    run.current = { previous, last: "", ended: false, starting: false };
    setShown("");
    setCapturing(true);
  }

  useEffect(() => {
    if (!capturing) return;
    const r = run.current;
    let stopListening: (() => void) | undefined;
    let torn = false;
    const unlisten = () => {
      stopListening?.();
      stopListening = undefined;
    };
    const stop = () =>
      commands.stopKelvoKeysRecording().catch((e) => {
        console.error("Failed to stop recording:", e);
      });
    const finish = () => {
      setCapturing(false);
      setShown("");
    };
    const complete = async () => {
      r.ended = true;
      await store(
        { ...latest.current, id: shortcutId, previous: r.previous, suspended: false },
        r.last,
      );
      unlisten();
      void stop();
      finish();
    };
    const cancel = async () => {
      if (r.ended) return;
      r.ended = true;
      unlisten();
      await stop();
      await restore(
        { ...latest.current, id: shortcutId, previous: r.previous, suspended: false },
        "restore",
      );
      finish();
    };
    listen<KelvoKeysEvent>("kelvo-keys-event", (e) => {
      if (r.ended || torn) return;
      const ev = e.payload;
      if (ev?.is_key_down && ev.hotkey_string) {
        r.last = ev.hotkey_string;
        setShown(ev.hotkey_string);
      } else if (ev && !ev.is_key_down && r.last !== "") {
        void complete();
      }
    }).then(
      (u) => {
        if (torn || r.ended) u();
        else stopListening = u;
      },
      (e) => console.warn("Failed to listen to kelvo-keys-event:", e),
    );
    const onDown = (e: KeyboardEvent) => {
      if (e.key !== "Escape") return;
      e.preventDefault();
      void cancel();
    };
    const onClick = (e: MouseEvent) => {
      if (boxRef.current && boxRef.current.contains(e.target as Node)) return;
      void cancel();
    };
    document.addEventListener("keydown", onDown);
    document.addEventListener("click", onClick);
    return () => {
      torn = true;
      r.ended = true;
      unlisten();
      document.removeEventListener("keydown", onDown);
      document.removeEventListener("click", onClick);
      // The back end's capture never outlives the row.
      void stop();
    };
  }, [capturing, shortcutId]);

  return (
    <ShortcutRow
      {...props}
      boxRef={boxRef}
      capturing={capturing}
      captured={shown}
      onStart={() => void start()}
    />
  );
}
