import { useEffect, useState } from "react";
import { invoke } from "../lib/bridge";

/**
 * The application's version: undefined until it has arrived, null when it cannot be read
 * (the pages then show no number rather than a guessed one).
 */
export function useAppVersion(): string | null | undefined {
  const [version, setVersion] = useState<string | null | undefined>(undefined);
  useEffect(() => {
    let alive = true;
    invoke<string>("plugin:app|version").then(
      (v) => alive && setVersion(typeof v === "string" && v !== "" ? v : null),
      (e) => {
        console.error("Failed to get app version:", e);
        if (alive) setVersion(null);
      },
    );
    return () => {
      alive = false;
    };
  }, []);
  return version;
}
