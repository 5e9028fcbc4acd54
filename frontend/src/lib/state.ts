import { useCallback, useRef, useState } from "react";

/**
 * State for a polled value that renders only when what is shown of it changes. `shown` maps a
 * value to the part that is displayed (JSON-compared); an answer with the same shown part is
 * dropped before it reaches React, so a poll that brings nothing new costs no render at all
 * (a state update to an equal value may still run the component once).
 */
export function useShownState<T>(
  initial: T,
  shown: (value: T) => unknown,
): [T, (next: T) => void] {
  const [value, setValue] = useState(initial);
  const last = useRef<string | null>(null);
  const shownRef = useRef(shown);
  shownRef.current = shown;
  const set = useCallback((next: T) => {
    const text = JSON.stringify(shownRef.current(next)) ?? "undefined";
    if (text === last.current) return;
    last.current = text;
    setValue(next);
  }, []);
  return [value, set];
}
