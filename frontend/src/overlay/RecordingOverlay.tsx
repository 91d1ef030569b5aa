import { useEffect, useRef, useState } from "react";
import { listen, type UnlistenFn } from "../lib/bridge";
import type { SelectedAction } from "../lib/types";
import { getLanguageDirection } from "../i18n/languages";
import { syncOverlayLanguage } from "./language";
import { AudioWave } from "./AudioWave";

function Dots({ kind }: { kind: "processing-dot" | "success-dot" }) {
  return (
    <div className="processing-dots">
      <span className={kind} />
      <span className={kind} />
      <span className={kind} />
    </div>
  );
}

/** The overlay pill, driven only by the events the program sends. */
export function RecordingOverlay() {
  const [language, setLanguage] = useState("en");
  const [visible, setVisible] = useState(false);
  const [state, setState] = useState<string>("recording");
  const [action, setAction] = useState<SelectedAction | null>(null);
  // Counts show and hide requests; a show applies only if nothing came after it.
  const request = useRef(0);

  useEffect(() => {
    let torn = false;
    const subs: UnlistenFn[] = [];
    const add = async <T,>(name: string, fn: (payload: T) => void) => {
      try {
        const u = await listen<T>(name, (e) => fn(e.payload));
        if (torn) u();
        else subs.push(u);
      } catch (e) {
        console.warn(`Failed to listen to ${name}:`, e);
      }
    };
    void (async () => {
      await add<string>("show-overlay", async (payload) => {
        const mine = ++request.current;
        const lang = await syncOverlayLanguage();
        if (mine !== request.current) return;
        setLanguage(lang);
        setState(payload);
        setVisible(true);
        if (payload === "recording") setAction(null);
      });
      await add<null>("hide-overlay", () => {
        ++request.current;
        setVisible(false);
        setAction(null);
      });
      await add<SelectedAction>("action-selected", (payload) => setAction(payload));
      await add<null>("action-deselected", () => setAction(null));
    })();
    return () => {
      torn = true;
      for (const u of subs) u();
    };
  }, []);

  const processing = state === "transcribing" || state === "processing";
  return (
    <div
      className={`recording-overlay state-${state} ${visible ? "is-visible" : "is-hidden"}`}
      dir={getLanguageDirection(language)}
    >
      {action && state === "recording" && <div className="action-badge">{String(action.key)}</div>}
      {state === "recording" && <AudioWave />}
      {processing && <Dots key="processing" kind="processing-dot" />}
      {state === "success" && <Dots key="success" kind="success-dot" />}
    </div>
  );
}
