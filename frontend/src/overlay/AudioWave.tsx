import { useEffect, useRef } from "react";
import { listen, type UnlistenFn } from "../lib/bridge";
import {
  BANDS,
  FRESH_MS,
  WAVE_HEIGHT,
  WAVE_WIDTH,
  sameDots,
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
    let ended = false;
    // The picture on the canvas: a frame that would draw it again is skipped, so a still wave
    // costs no repaint.
    let drawn: Dot[] | null = null;
    let unlisten: UnlistenFn | null = null;

    listen<unknown>("mic-level", (e) => {
      levels = smoothLevels(levels, e.payload);
      if (!hasLevels) {
        hasLevels = true;
        firstLevelTime = performance.now();
      }
    })
      .then((u) => {
        if (ended) u();
        else unlisten = u;
      })
      .catch((e) => console.warn("Failed to listen to microphone levels:", e));

    const draw = () => {
      const canvas = canvasRef.current;
      const ctx = canvas?.getContext("2d");
      if (!canvas || !ctx) return;
      phase += 0.05;
      const fresh = hasLevels && performance.now() - firstLevelTime < FRESH_MS;
      const dots = waveDots(levels, phase, hasLevels, fresh);
      if (!sameDots(drawn, dots)) {
        ctx.clearRect(0, 0, WAVE_WIDTH, WAVE_HEIGHT);
        for (const d of dots) {
          ctx.beginPath();
          ctx.fillStyle = d.color;
          ctx.arc(d.x, d.y, d.r, 0, Math.PI * 2);
          ctx.fill();
        }
        drawn = dots;
      }
      frame = requestAnimationFrame(draw);
    };
    frame = requestAnimationFrame(draw);

    return () => {
      ended = true;
      cancelAnimationFrame(frame);
      unlisten?.();
    };
  }, []);

  return <canvas ref={canvasRef} className="audio-wave" width={WAVE_WIDTH} height={WAVE_HEIGHT} />;
}
