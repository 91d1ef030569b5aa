// How models are named and measured on the screens.
import type { TFunction, i18n as I18n } from "i18next";
import type { ModelInfo } from "../../lib/types";

type Texts = { t: TFunction; i18n: I18n };

function modelText({ t, i18n }: Texts, id: string, field: string, fallback: string): string {
  const key = `onboarding.models.${id}.${field}`;
  return i18n.exists(key) ? t(key) : fallback;
}

export const modelDisplayName = (texts: Texts, m: ModelInfo) =>
  modelText(texts, m.id, "name", m.name);

export const modelDisplayDescription = (texts: Texts, m: ModelInfo) =>
  modelText(texts, m.id, "description", m.description);

/** 1600 -> "1.6 Go", 488 -> "488 Mo" (the units are the same in every language). */
export function formatModelSize(mb: number): string {
  return mb >= 1000 ? `${(mb / 1000).toFixed(1)} Go` : `${mb} Mo`;
}

/** Models whose list sits on the General screen. */
export const isListedModel = (m: ModelInfo) =>
  (m.engine_type === "Whisper" || m.engine_type === "SenseVoice" || m.engine_type === "Parakeet") &&
  !m.is_custom;
