import { useEffect, useRef } from "react";
import { listen, type UnlistenFn } from "../lib/bridge";
import {
  BANDS,
  FRESH_MS,
  WAVE_HEIGHT,
  WAVE_WIDTH,
  frameStep,
  levelWakesWave,
  smoothLevels,
  waveDots,
  type Dot,
} from "./waveMath";

/** The live level wave: seven dots on a canvas, moved by the mean microphone level. */
export function AudioWave() {
  const canvasRef = useRef<HTMLCanvasElement>(null);

  useEffect(() => {
    let levels: number[] = new Array(BANDS).fill(0);
    let phase = 0;
    let hasLevels = false;
    let firstLevelTime = 0;
    let frame = 0;
    let resting = false;
    let ended = false;
    // The picture on the canvas and when it was drawn: a frame that would draw it again is
    // skipped, so a still wave costs no repaint, and a moving one is drawn about 30 times a second.
    let drawn: Dot[] | null = null;
    let paintedAt = 0;
    let unlisten: UnlistenFn | null = null;

    listen<unknown>("mic-level", (e) => {
      levels = smoothLevels(levels, e.payload);
      const first = !hasLevels;
      if (first) {
        hasLevels = true;
        firstLevelTime = performance.now();
      }
      // Silence leaves a resting wave as it is: no frame is asked for.
      if (resting && !ended && levelWakesWave(levels, first)) {
        resting = false;
        frame = requestAnimationFrame(draw);
      }
    })
      .then((u) => {
        if (ended) u();
        else unlisten = u;
      })
      .catch((e) => console.warn("Failed to listen to microphone levels:", e));

    function draw(now: number) {
      const canvas = canvasRef.current;
      const ctx = canvas?.getContext("2d");
      if (!canvas || !ctx) return;
      phase += 0.05;
      const fresh = hasLevels && now - firstLevelTime < FRESH_MS;
      const dots = waveDots(levels, phase, hasLevels, fresh);
      // Before the first level the white dots wait for it; in the fresh period the colour changes.
      const step = frameStep(drawn, dots, now, paintedAt, levels, fresh);
      if (step.paint) {
        ctx.clearRect(0, 0, WAVE_WIDTH, WAVE_HEIGHT);
        for (const d of dots) {
          ctx.beginPath();
          ctx.fillStyle = d.color;
          ctx.arc(d.x, d.y, d.r, 0, Math.PI * 2);
          ctx.fill();
        }
        drawn = dots;
        paintedAt = now;
      }
      // A still wave waits for the next level instead of asking for frames.
      if (step.rest) resting = true;
      else frame = requestAnimationFrame(draw);
    }
    frame = requestAnimationFrame(draw);

    return () => {
      ended = true;
      cancelAnimationFrame(frame);
      unlisten?.();
    };
  }, []);

  return <canvas ref={canvasRef} className="audio-wave" width={WAVE_WIDTH} height={WAVE_HEIGHT} />;
}
