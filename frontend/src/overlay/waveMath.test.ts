import { describe, expect, it } from "vitest";
import {
  MIN_PAINT_MS,
  amplitude,
  frameStep,
  levelWakesWave,
  sameDots,
  smoothLevels,
  waveDots,
} from "./waveMath";

const zeros = new Array(16).fill(0);
const fill = (v: unknown) => new Array(16).fill(v);

describe("level smoothing", () => {
  it.each([
    ["16 ones", fill(1), 0.5, 1],
    ["16 values 0.04", fill(0.04), 0.02, 0.1],
    ["nulls", fill(null), 0, 0],
    ["not numbers", [NaN, "x", Infinity, ...fill(0)], 0, 0],
    ["a short payload", [1, 1], null, 0.3125],
    ["no array", "loud", 0, 0],
  ])("takes half of %s", (_, payload, each, amp) => {
    const levels = smoothLevels(zeros, payload);
    expect(levels).toHaveLength(16);
    if (each !== null) for (const l of levels) expect(l).toBeCloseTo(each as number);
    expect(amplitude(levels)).toBeCloseTo(amp as number);
  });

  it("counts missing bands as 0 and ignores extra ones", () => {
    const levels = smoothLevels(fill(0.2), [1, ...fill(1), 1]);
    expect(levels.every((l) => Math.abs(l - 0.6) < 1e-9)).toBe(true);
    expect(smoothLevels(fill(0.2), [1])[1]).toBeCloseTo(0.1);
  });

  it("moves each level to 0.25 l + 0.75 v after the same payload twice", () => {
    const l = fill(0.4);
    const v = fill(0.8);
    const twice = smoothLevels(smoothLevels(l, v), v);
    for (const x of twice) expect(x).toBeCloseTo(0.25 * 0.4 + 0.75 * 0.8);
  });
});

describe("wave dots", () => {
  it("lays the dots on the centre line in silence", () => {
    const dots = waveDots(zeros, 1.234, false, false);
    expect(dots.map((d) => d.x)).toEqual([15, 30, 45, 60, 75, 90, 105]);
    for (const d of dots) {
      expect(d.y).toBe(14);
      expect(d.r).toBe(4);
    }
    expect(dots[0].color).toBe("rgba(255, 84, 84, 0.5)");
    expect(dots[1].color).toBe("rgba(255, 255, 255, 0.5)");
  });

  it("swings by at most 8.4 px with radii up to 5.6 px at full amplitude", () => {
    const loud = fill(0.5);
    let maxDy = 0;
    let maxR = 0;
    for (let phase = 0; phase < 7; phase += 0.05) {
      for (const d of waveDots(loud, phase, true, false)) {
        maxDy = Math.max(maxDy, Math.abs(d.y - 14));
        maxR = Math.max(maxR, d.r);
      }
    }
    expect(maxDy).toBeLessThanOrEqual(8.4 + 1e-9);
    expect(maxDy).toBeGreaterThan(8.3);
    expect(maxR).toBeLessThanOrEqual(5.6 + 1e-9);
    expect(maxR).toBeGreaterThan(5.5);
    expect(waveDots(loud, 0, true, false)[3].color).toBe("rgba(74, 222, 128, 1)");
  });

  it("turns dots 1 to 6 green with alpha at least 0.8 while the first levels are fresh", () => {
    const quiet = fill(0.02);
    const fresh = waveDots(quiet, 0, true, true);
    expect(fresh[0].color).toBe("rgba(255, 84, 84, 0.55)");
    for (const d of fresh.slice(1)) expect(d.color).toBe("rgba(74, 222, 128, 0.8)");
    const later = waveDots(quiet, 0, true, false);
    for (const d of later.slice(1)) expect(d.color).toBe("rgba(74, 222, 128, 0.55)");
  });

  it("tells a frame that draws the last picture again from one that changes it", () => {
    const loud = fill(0.5);
    const quiet = fill(0.02);
    expect(sameDots(waveDots(zeros, 0, true, false), waveDots(zeros, 3.3, true, false))).toBe(true);
    expect(sameDots(null, waveDots(zeros, 0, false, false))).toBe(false);
    expect(sameDots(waveDots(loud, 0, true, false), waveDots(loud, 0.05, true, false))).toBe(false);
    expect(sameDots(waveDots(quiet, 0, true, true), waveDots(quiet, 0, true, false))).toBe(false);
    expect(sameDots(waveDots(zeros, 0, false, false), waveDots(zeros, 0, true, false))).toBe(false);
  });
});

describe("frame steps", () => {
  const loud = fill(0.5);
  const faint = fill(1 / 8192);
  const still = waveDots(zeros, 0, true, false);
  const moving = (phase: number) => waveDots(loud, phase, true, false);
  it.each([
    ["the first picture", null, moving(0), 0, loud, false, true, false],
    [
      "a moved wave long enough after the last picture",
      moving(0),
      moving(0.05),
      40,
      loud,
      false,
      true,
      false,
    ],
    [
      "a moved wave too soon after the last picture",
      moving(0),
      moving(0.05),
      MIN_PAINT_MS - 1,
      loud,
      false,
      false,
      false,
    ],
    ["the same loud picture", moving(0), moving(0), 5, loud, false, false, false],
    [
      "a still wave already drawn",
      still,
      waveDots(zeros, 9, true, false),
      5,
      zeros,
      false,
      false,
      true,
    ],
    ["a still wave drawn now", moving(0), still, 40, zeros, false, true, true],
    ["a still wave held back", moving(0), still, 5, zeros, false, false, false],
    ["a still wave in its fresh period", still, still, 5, zeros, true, false, false],
    [
      "a faint wave (less than 1/50 px of swing) drawn, then resting",
      waveDots(faint, 0, true, false),
      waveDots(faint, 1, true, false),
      40,
      faint,
      false,
      true,
      true,
    ],
    [
      "white dots before the first level",
      null,
      waveDots(zeros, 0, false, false),
      0,
      zeros,
      false,
      true,
      true,
    ],
  ] as const)("%s", (_, drawn, dots, since, levels, fresh, paint, rest) => {
    expect(frameStep(drawn, dots, 1000 + since, 1000, levels, fresh)).toEqual({ paint, rest });
  });

  it("lets a held-back picture be drawn at a later frame, so the wave keeps up", () => {
    let drawn = moving(0);
    let paintedAt = 0;
    let painted = 0;
    // 60 frames a second for one second, the wave moving every frame.
    for (let f = 1; f <= 60; f++) {
      const now = (f * 1000) / 60;
      const dots = moving(0.05 * f);
      if (frameStep(drawn, dots, now, paintedAt, loud, false).paint) {
        drawn = dots;
        paintedAt = now;
        painted++;
      }
    }
    expect(painted).toBe(30);
    expect(sameDots(drawn, moving(3))).toBe(true);
  });
});

describe("a level reaching a resting wave", () => {
  it.each([
    ["the first level, even in silence", zeros, true, true],
    ["silence", zeros, false, false],
    ["a faint level that cannot move a dot", fill(1 / 8192), false, false],
    ["speech", fill(0.05), false, true],
  ] as const)("%s", (_, levels, first, wakes) => {
    expect(levelWakesWave(levels, first)).toBe(wakes);
  });
});
