import { useEffect, useRef } from "react";

/**
 * True while the component is mounted. Answers of commands that arrive after
 * their screen was left read it so that they touch no state of a screen that
 * is gone.
 */
export function useShownRef() {
  const shown = useRef(true);
  useEffect(() => {
    shown.current = true;
    return () => {
      shown.current = false;
    };
  }, []);
  return shown;
}
