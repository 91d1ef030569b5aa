export interface ProgressEntry {
  id: string;
  percentage: number;
  label?: string;
  speed?: number;
}

interface ProgressBarProps {
  progress: ProgressEntry[];
  className?: string;
  size?: "small" | "medium" | "large";
  showSpeed?: boolean;
  showLabel?: boolean;
}

const SIZES = { small: "w-[4rem] h-1", medium: "w-[5rem] h-1.5", large: "w-[6rem] h-2" };

export const clampPercentage = (p: number) => Math.min(100, Math.max(0, p));

export function ProgressBar({
  progress,
  className = "",
  size = "medium",
  showSpeed = false,
  showLabel = false,
}: ProgressBarProps) {
  if (progress.length === 0) return null;
  if (progress.length === 1) {
    const [e] = progress;
    const value = clampPercentage(e.percentage);
    return (
      <div className={`flex items-center gap-3 ${className}`}>
        <progress className={`velmo-progress ${SIZES[size]}`} max={100} value={value} />
        {(showSpeed || showLabel) && (
          <span className="text-xs text-text/60 tabular-nums">
            {showLabel && e.label && <span className="me-2">{e.label}</span>}
            {showSpeed &&
              (e.speed !== undefined && e.speed > 0
                ? `${e.speed.toFixed(1)}MB/s`
                : "Downloading...")}
          </span>
        )}
      </div>
    );
  }
  return (
    <div className={`flex items-center gap-2 ${className}`}>
      <div className="flex items-center gap-1">
        {progress.map((e) => {
          const value = clampPercentage(e.percentage);
          return (
            <progress
              key={e.id}
              className="velmo-progress h-1.5 w-3"
              max={100}
              value={value}
              title={e.label ?? `${value}%`}
            />
          );
        })}
      </div>
      <span className="text-xs text-text/60 tabular-nums">{progress.length} downloading...</span>
    </div>
  );
}
