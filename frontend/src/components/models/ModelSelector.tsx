import { useRef, useState, type ReactNode } from "react";
import { useTranslation } from "react-i18next";
import type { ModelInfo } from "../../lib/types";
import { useOutsidePress } from "../../hooks/useOutsidePress";
import { useModelStore } from "../../stores/modelStore";
import { ChevronDownIcon, DownloadIcon, SettingsGroup } from "../ui";
import { SpeechLanguageSelector } from "./SpeechLanguageSelector";
import {
  formatModelSize,
  isListedModel,
  modelDisplayDescription,
  modelDisplayName,
} from "./modelText";

let selections: Promise<unknown> = Promise.resolve();

/** The program's download error without the lead that the shown text already says. */
const DOWNLOAD_PREFIX = "Failed to download model: ";
const downloadReason = (error: string) =>
  error.startsWith(DOWNLOAD_PREFIX) ? error.slice(DOWNLOAD_PREFIX.length) : error;

/**
 * Activates a model after every activation asked for before it has answered, so quick
 * choices take effect in the order they were made and the last one stays active.
 */
export function selectModelInOrder(id: string): Promise<boolean> {
  const next = selections.then(() => useModelStore.getState().selectModel(id));
  selections = next.catch(() => undefined);
  return next;
}

function ScoreBar({ value, fill }: { value: number; fill: string }) {
  const pct = Math.round(value * 100);
  return (
    <span className="flex items-center">
      <span className="h-1.5 w-16 overflow-hidden rounded-full bg-mid-gray/20">
        <span
          className={`block h-full rounded-full ${fill}`}
          style={{ width: `${value * 100}%` }}
        />
      </span>
      <bdi className="ms-1.5 w-7 text-end text-text/40">{pct}%</bdi>
    </span>
  );
}

function DetailsCard({ model }: { model: ModelInfo }) {
  const texts = useTranslation();
  const { t } = texts;
  const line = (label: string, value: ReactNode, extra = "") => (
    <div className={`flex items-center justify-between ${extra}`}>
      <span className="text-text/50">{label}</span>
      {value}
    </div>
  );
  return (
    <div
      role="tooltip"
      className="pointer-events-none absolute end-2 bottom-[calc(100%+4px)] z-50 w-[14rem] rounded-lg border border-mid-gray/20 bg-background p-3 text-xs shadow-lg"
    >
      <p className="mb-2 font-medium">{modelDisplayName(texts, model)}</p>
      <p className="mb-2 text-text/60">{modelDisplayDescription(texts, model)}</p>
      <div className="flex flex-col gap-1.5">
        {line(
          t("settings.general.model.accuracy"),
          <ScoreBar value={model.accuracy_score} fill="bg-logo-primary" />,
        )}
        {line(
          t("settings.general.model.speed"),
          <ScoreBar value={model.speed_score} fill="bg-green-400" />,
        )}
        {line(
          t("settings.general.model.size"),
          <bdi className="text-text/40">{formatModelSize(model.size_mb)}</bdi>,
          "border-t border-mid-gray/10 pt-1",
        )}
        {line(
          t("settings.general.model.ram"),
          <bdi className="text-text/40">
            {t(
              model.size_mb <= 500
                ? "settings.general.model.ramLow"
                : "settings.general.model.ramHigh",
            )}
          </bdi>,
        )}
      </div>
    </div>
  );
}

/** The "Model" group with the active model and the list to choose, download or switch. */
export function ModelSelector() {
  const texts = useTranslation();
  const { t } = texts;
  const models = useModelStore((s) => s.models);
  const currentModel = useModelStore((s) => s.currentModel);
  const downloadingModels = useModelStore((s) => s.downloadingModels);
  const downloadProgress = useModelStore((s) => s.downloadProgress);
  const downloadStats = useModelStore((s) => s.downloadStats);
  const downloadErrors = useModelStore((s) => s.downloadErrors);
  const [open, setOpen] = useState(false);
  const [hovered, setHovered] = useState<string | null>(null);
  const block = useRef<HTMLDivElement>(null);

  useOutsidePress(block, () => setOpen(false));

  const active = currentModel ? models.find((m) => m.id === currentModel) : undefined;
  const listed = models.filter(isListedModel);
  // The list opens when it offers another model; without an active model it is always there,
  // so one can always be chosen.
  const showList = active ? open && listed.some((m) => m.id !== active.id) : listed.length > 0;

  function choose(m: ModelInfo) {
    if (m.id === active?.id) {
      setOpen(false);
    } else if (m.is_downloaded) {
      setOpen(false);
      void selectModelInOrder(m.id);
    } else if (!(m.id in downloadingModels)) {
      void useModelStore.getState().downloadModel(m.id);
    }
  }

  return (
    <>
      <SettingsGroup title={t("settings.general.model.title")}>
        <div ref={block}>
          <button
            type="button"
            data-testid="model-header"
            aria-expanded={showList}
            onClick={() => setOpen(!open)}
            className="flex w-full cursor-pointer items-center justify-between px-4 py-3 hover:bg-mid-gray/5"
          >
            <span className="text-sm">{t("settings.general.model.active")}</span>
            <span className="flex items-center gap-1.5 text-sm text-mid-gray">
              {active ? modelDisplayName(texts, active) : t("settings.general.model.none")}
              <ChevronDownIcon
                size={14}
                aria-hidden="true"
                className={`transition-transform ${showList ? "rotate-180" : ""}`}
              />
            </span>
          </button>
          {showList && (
            <div role="listbox" className="border-t border-mid-gray/20">
              {listed.map((m) => {
                const isActive = m.id === active?.id;
                const downloading = m.id in downloadingModels;
                const progress = downloadProgress[m.id];
                const stats = downloadStats[m.id];
                const failure = downloading ? undefined : downloadErrors[m.id];
                return (
                  <div
                    key={m.id}
                    className="relative"
                    onMouseEnter={() => setHovered(m.id)}
                    onMouseLeave={() => setHovered((h) => (h === m.id ? null : h))}
                  >
                    <button
                      type="button"
                      role="option"
                      aria-selected={isActive}
                      data-model={m.id}
                      onClick={() => choose(m)}
                      className={`flex w-full cursor-pointer items-center justify-between px-4 py-2.5 text-start ${
                        isActive ? "bg-logo-primary/10" : "hover:bg-mid-gray/5"
                      }`}
                    >
                      <span className="flex items-center gap-2">
                        {isActive && <span className="h-1.5 w-1.5 rounded-full bg-logo-primary" />}
                        <span
                          className={`text-sm ${isActive ? "text-logo-primary" : "text-text/80"}`}
                        >
                          {modelDisplayName(texts, m)}
                        </span>
                      </span>
                      {downloading && progress ? (
                        <span className="flex items-center gap-1 text-xs">
                          <span className="text-logo-primary">
                            {Math.round(progress.percentage)}%
                          </span>
                          {stats && stats.speed > 0 && (
                            <bdi className="text-text/40">{stats.speed.toFixed(1)} Mo/s</bdi>
                          )}
                        </span>
                      ) : !m.is_downloaded ? (
                        <DownloadIcon
                          size={14}
                          className="text-text/40"
                          aria-label={t("onboarding.download")}
                        />
                      ) : null}
                    </button>
                    {downloading && progress && (
                      <div className="px-4 pb-2">
                        <div className="h-1 w-full overflow-hidden rounded-full bg-mid-gray/20">
                          <div
                            className="h-full rounded-full bg-logo-primary transition-[width] duration-300"
                            style={{ width: `${progress.percentage}%` }}
                          />
                        </div>
                      </div>
                    )}
                    {failure !== undefined && (
                      <p
                        role="alert"
                        data-download-error={m.id}
                        className="px-4 pb-2 text-xs break-words text-red-600 dark:text-red-400"
                      >
                        {t("settings.general.model.downloadFailed", {
                          error: downloadReason(failure),
                        })}
                      </p>
                    )}
                    {hovered === m.id && !downloading && <DetailsCard model={m} />}
                  </div>
                );
              })}
            </div>
          )}
        </div>
      </SettingsGroup>
      {active && (active.engine_type === "Whisper" || active.engine_type === "SenseVoice") && (
        <SettingsGroup title={t("settings.general.language.title")}>
          <SpeechLanguageSelector
            descriptionMode="tooltip"
            grouped
            supportedLanguages={active.supported_languages}
          />
        </SettingsGroup>
      )}
    </>
  );
}
