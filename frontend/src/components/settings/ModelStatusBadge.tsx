import { useEffect, useState } from "react";
import { useTranslation } from "react-i18next";
import { commands } from "../../lib/commands";
import type { ModelStateEvent } from "../../lib/types";
import { useEvent } from "../../hooks/useEvent";
import { useModelStore } from "../../stores/modelStore";
import { LoaderIcon } from "../ui";

export type ModelStatus = "loading" | "ready" | "unloaded" | "error" | "none";

const FROM_EVENT: Record<string, ModelStatus> = {
  loading_started: "loading",
  loading_completed: "ready",
  loading_failed: "error",
  unloaded: "unloaded",
};

const LOOKS: Record<Exclude<ModelStatus, "none">, { box: string; mark: string; text: string }> = {
  loading: {
    box: "bg-logo-primary/10 border-logo-primary/20",
    mark: "",
    text: "text-logo-primary",
  },
  ready: {
    box: "bg-green-500/10 border-green-500/20",
    mark: "bg-green-400",
    text: "text-green-400",
  },
  unloaded: {
    box: "bg-yellow-500/10 border-yellow-500/20",
    mark: "bg-yellow-400",
    text: "text-yellow-400",
  },
  error: { box: "bg-red-500/10 border-red-500/20", mark: "bg-red-400", text: "text-red-400" },
};

/** Whether the active speech model is in memory, loading, on standby or broken. */
export function ModelStatusBadge() {
  const { t } = useTranslation();
  const currentModel = useModelStore((s) => s.currentModel);
  const [status, setStatus] = useState<ModelStatus>("loading");

  useEffect(() => {
    if (!currentModel) {
      setStatus("none");
      return;
    }
    let alive = true;
    commands.getTranscriptionModelStatus().then(
      (r) => {
        if (alive && r.status === "ok") setStatus(r.data === currentModel ? "ready" : "unloaded");
      },
      () => alive && setStatus("error"),
    );
    return () => {
      alive = false;
    };
  }, [currentModel]);

  useEvent<ModelStateEvent>("model-state-changed", (e) => {
    const next = FROM_EVENT[e?.event_type];
    if (next) setStatus(next);
  });

  if (status === "none") return null;
  const look = LOOKS[status];
  return (
    <div
      role="status"
      data-status={status}
      className={`flex w-full items-center gap-2 rounded-lg border px-3 py-2 text-xs ${look.box}`}
    >
      {status === "loading" ? (
        <LoaderIcon size={14} className="animate-spin text-logo-primary" aria-hidden="true" />
      ) : (
        <span className={`h-2 w-2 shrink-0 rounded-full ${look.mark}`} aria-hidden="true" />
      )}
      <span className={look.text}>{t(`status.${status}`)}</span>
    </div>
  );
}
