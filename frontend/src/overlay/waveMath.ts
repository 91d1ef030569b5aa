// The level smoothing and the dot geometry of the overlay's wave.

export const BANDS = 16;
export const WAVE_WIDTH = 120;
export const WAVE_HEIGHT = 28;
export const FRESH_MS = 400;

/** Half of each level is kept, half taken from the payload (missing or bad values count 0). */
export function smoothLevels(levels: readonly number[], payload: unknown): number[] {
  const values = Array.isArray(payload) ? payload : [];
  const out: number[] = [];
  for (let i = 0; i < BANDS; i++) {
    const v = values[i];
    const x = typeof v === "number" && Number.isFinite(v) ? v : 0;
    out.push(0.5 * (levels[i] ?? 0) + 0.5 * x);
  }
  return out;
}

export function amplitude(levels: readonly number[]): number {
  const mean = levels.reduce((a, b) => a + b, 0) / BANDS;
  return Math.min(1, 5 * mean);
}

export interface Dot {
  x: number;
  y: number;
  r: number;
  color: string;
}

/** The seven dots of one frame. */
export function waveDots(
  levels: readonly number[],
  phase: number,
  hasLevels: boolean,
  fresh: boolean,
): Dot[] {
  const a = amplitude(levels);
  const c = WAVE_HEIGHT / 2;
  const spacing = WAVE_WIDTH / 8;
  const dots: Dot[] = [];
  for (let u = 0; u < 7; u++) {
    const s = Math.sin(0.9 * u + phase);
    const alpha = 0.5 + 0.5 * a;
    let color: string;
    if (u === 0) color = `rgba(255, 84, 84, ${alpha})`;
    else if (!hasLevels) color = `rgba(255, 255, 255, ${alpha})`;
    else color = `rgba(74, 222, 128, ${fresh ? Math.max(alpha, 0.8) : alpha})`;
    dots.push({
      x: spacing * (u + 1),
      y: c + s * a * c * 0.6,
      r: 4 * (1 + 0.4 * a * Math.abs(s)),
      color,
    });
  }
  return dots;
}

/** Whether two frames draw the same picture (in silence every frame does, whatever the phase). */
export function sameDots(a: readonly Dot[] | null, b: readonly Dot[]): boolean {
  if (!a || a.length !== b.length) return false;
  return a.every(
    (d, i) => d.x === b[i].x && d.y === b[i].y && d.r === b[i].r && d.color === b[i].color,
  );
}

/** The shortest time between two pictures: the wave moves less than a pixel in it. */
export const MIN_PAINT_MS = 30;
/** Below this amplitude the wave swings by less than 1/50 px: it is still, whatever the phase. */
export const STILL_AMPLITUDE = 1 / 512;

export interface FrameStep {
  /** Draw the frame's dots. */
  paint: boolean;
  /** The canvas shows a picture that only a new level can change: no more frames until then. */
  rest: boolean;
}

/**
 * What one display frame does with its dots: a changed picture is drawn, at most once per
 * MIN_PAINT_MS (a changed picture held back is drawn at a later frame); the loop rests once the
 * canvas shows a still wave that is not in its fresh period.
 */
export function frameStep(
  drawn: readonly Dot[] | null,
  dots: readonly Dot[],
  now: number,
  paintedAt: number,
  levels: readonly number[],
  freshPending: boolean,
): FrameStep {
  const changed = !sameDots(drawn, dots);
  const paint = changed && (drawn === null || now - paintedAt >= MIN_PAINT_MS);
  const still = amplitude(levels) < STILL_AMPLITUDE && !freshPending;
  return { paint, rest: still && (paint || !changed) };
}

/** Whether a level that arrives while the wave rests can change its picture. */
export function levelWakesWave(levels: readonly number[], firstLevel: boolean): boolean {
  return firstLevel || amplitude(levels) >= STILL_AMPLITUDE;
}
