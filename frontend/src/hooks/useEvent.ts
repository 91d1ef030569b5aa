import { useEffect, useRef } from "react";
import { listen } from "../lib/bridge";

/**
 * Follows a native event while the component lives. The latest handler is called, so it may
 * read the component's current state; a subscription that completes after the component is
 * gone is ended at once.
 */
export function useEvent<T>(name: string, handler: (payload: T) => void): void {
  const latest = useRef(handler);
  latest.current = handler;
  useEffect(() => {
    let gone = false;
    let stop: (() => void) | undefined;
    listen<T>(name, (e) => {
      if (!gone) latest.current(e.payload);
    }).then(
      (u) => {
        if (gone) u();
        else stop = u;
      },
      (e) => console.warn(`Failed to listen to ${name}:`, e),
    );
    return () => {
      gone = true;
      stop?.();
    };
  }, [name]);
}
