// The File section: drop or choose an audio or video file, follow its transcription segment by
// segment, then copy or save the text.
import { useEffect, useState } from "react";
import { useTranslation } from "react-i18next";
import { commands } from "../../lib/commands";
import {
  AudioFileIcon,
  CopyIcon,
  CrossIcon,
  DownloadIcon,
  SquareIcon,
  UploadIcon,
  showError,
  showSuccess,
} from "../ui";
import { chooseFile, chooseSavePath, copyText, onFileDrag, writeTextFile } from "./desktop";
import { fileNameOf, isSupportedAudioFile, saveNameFor, supportedAudioExtensions } from "./files";
import { useFileTranscriptionStore } from "./fileTranscriptionStore";

const view = "mx-auto flex w-fit max-w-full flex-col p-4";
const softButton =
  "cursor-pointer rounded-lg bg-mid-gray/20 transition-colors hover:bg-mid-gray/30";
const primaryButton =
  "cursor-pointer rounded-lg bg-logo-primary/20 text-logo-primary transition-colors hover:bg-logo-primary/30";

function FileRow({ name }: { name: string | null }) {
  return (
    <div className="flex min-w-0 items-center gap-2 text-sm text-text/70">
      <AudioFileIcon size={16} className="shrink-0" aria-hidden />
      <span className="truncate">{name}</span>
    </div>
  );
}

function ResultButton(props: {
  look: string;
  icon: typeof CopyIcon;
  label: string;
  onClick: () => Promise<void>;
}) {
  const Icon = props.icon;
  return (
    <button
      className={`${props.look} flex items-center gap-1.5 px-3 py-1.5 text-xs`}
      title={props.label}
      onClick={() => void props.onClick()}
    >
      <Icon size={14} aria-hidden />
      {props.label}
    </button>
  );
}

export function FileTranscriptionScreen() {
  const { t } = useTranslation();
  const s = useFileTranscriptionStore();
  const [dragOver, setDragOver] = useState(false);

  useEffect(() => {
    let unlisten: (() => void) | null = null;
    let gone = false;
    onFileDrag((e) => {
      if (e.kind === "over") {
        setDragOver(true);
        return;
      }
      setDragOver(false);
      if (e.kind === "drop" && e.paths.length > 0 && isSupportedAudioFile(e.paths[0])) {
        useFileTranscriptionStore.getState().offer(e.paths[0]);
      }
    })
      .then((u) => (gone ? u() : (unlisten = u)))
      .catch((e) => console.error("Failed to follow file drops:", e));
    return () => {
      gone = true;
      unlisten?.();
    };
  }, []);

  const pickFile = async () => {
    let extensions: string[] = [...supportedAudioExtensions];
    try {
      extensions = await commands.getSupportedAudioExtensions();
    } catch (e) {
      console.warn("Failed to get the supported extensions:", e);
    }
    try {
      const path = await chooseFile({ name: t("fileTranscription.audioFiles"), extensions });
      if (path) s.offer(path);
    } catch (e) {
      console.error("Failed to open the file dialog:", e);
    }
  };

  const copy = async () => {
    try {
      await copyText(s.result);
      showSuccess(t("fileTranscription.copied"));
    } catch (e) {
      console.error("Failed to copy the text:", e);
      showError(t("fileTranscription.copyFailed"));
    }
  };

  const save = async () => {
    try {
      const path = await chooseSavePath(saveNameFor(s.fileName), {
        name: "Text",
        extensions: ["txt"],
      });
      if (!path) return;
      await writeTextFile(path, s.result);
      showSuccess(t("fileTranscription.saved"));
    } catch (e) {
      console.error("Failed to save the text:", e);
      showError(t("fileTranscription.saveFailed"));
    }
  };

  const replace = async () => {
    if (!(await s.confirmReplace())) showError(t("fileTranscription.replaceTimeout"));
  };

  if (s.pendingPath !== null) {
    return (
      <div className={`${view} gap-4`}>
        <p className="text-sm text-text/80">
          {t(s.busy ? "fileTranscription.replaceConfirm" : "fileTranscription.discardConfirm")}
        </p>
        <p className="truncate text-xs text-mid-gray">{fileNameOf(s.pendingPath)}</p>
        <div className="flex gap-2">
          <button className={`${primaryButton} px-4 py-2 text-sm`} onClick={() => void replace()}>
            {t("fileTranscription.replaceYes")}
          </button>
          <button className={`${softButton} px-4 py-2 text-sm`} onClick={() => s.declineReplace()}>
            {t("fileTranscription.replaceNo")}
          </button>
        </div>
      </div>
    );
  }

  if (s.phase === "idle") {
    const zone = dragOver
      ? "scale-[1.02] border-logo-primary bg-logo-primary/10"
      : "border-mid-gray/30 hover:border-mid-gray/50 hover:bg-white/5";
    return (
      <div className={`${view} w-full gap-4`}>
        <p className="ms-1 text-xs text-mid-gray">{t("fileTranscription.subtitle")}</p>
        <button
          type="button"
          data-testid="file-drop-zone"
          className={`flex cursor-pointer flex-col items-center gap-4 rounded-xl border-2 border-dashed p-12 transition-all duration-200 ${zone}`}
          onClick={() => void pickFile()}
        >
          <UploadIcon
            size={40}
            aria-hidden
            className={dragOver ? "text-logo-primary" : "text-mid-gray/60"}
          />
          {dragOver ? (
            <span className="text-sm font-medium text-logo-primary">
              {t("fileTranscription.dropHere")}
            </span>
          ) : (
            <>
              <span className="text-sm font-medium text-text/80">
                {t("fileTranscription.dropzone")}
              </span>
              <span className="text-xs text-mid-gray">
                {t("fileTranscription.supportedFormats")}
              </span>
            </>
          )}
        </button>
      </div>
    );
  }

  if (s.phase === "transcribing") {
    const p = s.progress;
    const percent = p ? Math.min(100, Math.max(0, p.percent)) : 0;
    return (
      <div className={`${view} w-full gap-4`}>
        <FileRow name={s.fileName} />
        <div>
          <div className="h-2 w-full overflow-hidden rounded-full bg-mid-gray/20">
            <div
              role="progressbar"
              aria-valuenow={Math.round(percent)}
              aria-valuemin={0}
              aria-valuemax={100}
              className="h-full rounded-full bg-logo-primary transition-[width] duration-300"
              style={{ width: `${percent}%` }}
            />
          </div>
          <div className="mt-2 flex justify-between text-xs text-mid-gray">
            <span>{`${t("fileTranscription.transcribing")} ${Math.round(percent)}%`}</span>
            <span>{p ? `${p.current_segment}/${p.total_segments}` : ""}</span>
          </div>
        </div>
        <button
          className={`${softButton} flex w-full items-center justify-center gap-2 px-3 py-2 text-xs`}
          title={t("fileTranscription.cancel")}
          onClick={() => void s.cancel()}
        >
          <SquareIcon size={12} aria-hidden />
          {t("fileTranscription.cancel")}
        </button>
        {p && p.partial_text !== "" && (
          <div
            dir="auto"
            className="max-h-48 overflow-y-auto rounded-lg border border-mid-gray/20 bg-background p-3 text-sm whitespace-pre-wrap text-text/70"
          >
            {p.partial_text}
          </div>
        )}
      </div>
    );
  }

  if (s.phase === "error") {
    return (
      <div className={`${view} gap-4`}>
        <div className="rounded-lg border border-red-500/30 bg-red-500/10 p-4 text-sm text-red-400">
          {s.error}
        </div>
        <button
          className={`${softButton} flex items-center justify-center gap-2 px-4 py-2 text-sm`}
          onClick={() => s.reset()}
        >
          <CrossIcon size={14} aria-hidden />
          {t("fileTranscription.retry")}
        </button>
      </div>
    );
  }

  return (
    <div className={`${view} w-full gap-3`}>
      <FileRow name={s.fileName} />
      <div
        data-testid="file-transcription-result"
        dir="auto"
        className="max-h-96 overflow-y-auto rounded-lg border border-mid-gray/20 bg-background p-4 text-sm leading-relaxed break-words whitespace-pre-wrap text-text"
      >
        {s.result === "" ? t("fileTranscription.noResult") : s.result}
      </div>
      <div className="flex flex-wrap gap-2">
        <ResultButton
          look={softButton}
          icon={CopyIcon}
          label={t("fileTranscription.copy")}
          onClick={copy}
        />
        <ResultButton
          look={primaryButton}
          icon={DownloadIcon}
          label={t("fileTranscription.saveFile")}
          onClick={save}
        />
        <button className={`${softButton} px-3 py-1.5 text-xs`} onClick={() => s.reset()}>
          {t("fileTranscription.newFile")}
        </button>
      </div>
    </div>
  );
}
