// Which speech model a first start downloads, from the machine and the speech language.
import type { HardwareProfile, ModelInfo } from "../../lib/types";

export type HardwareTier = "high" | "low";

/** Dedicated video memory (MB) from which the large model is chosen. */
export const HIGH_TIER_VRAM_MB = 4096;
/** Below this much memory (MB) the screen warns that transcription may be slow. */
export const LOW_RAM_MB = 7500;

export const TURBO = "turbo";
export const PARAKEET_V3 = "parakeet-tdt-0.6b-v3";
export const SMALL = "small";

export function classifyHardware(profile: HardwareProfile | null | undefined): HardwareTier {
  return (profile?.gpu?.dedicated_vram_mb ?? 0) >= HIGH_TIER_VRAM_MB ? "high" : "low";
}

const speaks = (m: ModelInfo | undefined, language: string) =>
  language !== "" && !!m && m.supported_languages.includes(language);

export function recommendOnboardingModel(
  tier: HardwareTier,
  language: string,
  models: readonly ModelInfo[],
): string {
  if (tier === "high") return TURBO;
  return speaks(
    models.find((m) => m.id === PARAKEET_V3),
    language,
  )
    ? PARAKEET_V3
    : SMALL;
}

const obtainable = (m: ModelInfo) => m.is_downloaded || (m.url ?? "") !== "";
const isLocal = (m: ModelInfo) => m.engine_type !== "GeminiApi" && !m.is_custom;

/**
 * The model onboarding installs: the recommended one when the catalogue has it and it can be
 * obtained (downloaded already, or with a download source), else the next of the usual
 * choices, else any other local model (those that speak the language first, then the
 * catalogue's recommended ones). None when nothing can be obtained.
 */
export function chooseOnboardingModel(
  tier: HardwareTier,
  language: string,
  models: readonly ModelInfo[],
): ModelInfo | undefined {
  const byId = (id: string) => models.find((m) => m.id === id);
  const first = recommendOnboardingModel(tier, language, models);
  const usual = [
    first,
    ...(speaks(byId(PARAKEET_V3), language) ? [PARAKEET_V3] : []),
    SMALL,
    TURBO,
  ];
  const rank = (m: ModelInfo) => (speaks(m, language) ? 0 : 2) + (m.is_recommended ? 0 : 1);
  const rest = models
    .filter((m) => isLocal(m) && !usual.includes(m.id))
    .map((m, i) => ({ m, i }))
    .sort((a, b) => rank(a.m) - rank(b.m) || a.i - b.i)
    .map(({ m }) => m);
  const ordered = [...usual.map(byId).filter((m): m is ModelInfo => !!m), ...rest];
  return ordered.find(obtainable);
}
