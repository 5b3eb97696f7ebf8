// Keeps the keyboard inside a modal box while it is open, and gives focus
// back to where the user came from when it closes: without it, Tab walks the
// page hidden behind the overlay.
import { type RefObject, useEffect, useRef } from "react";

const FOCUSABLE =
  'button:not([disabled]), [href], input:not([disabled]), select:not([disabled]), textarea:not([disabled]), video[controls], [tabindex]:not([tabindex="-1"])';

/**
 * The index Tab (or Shift+Tab, `backwards`) moves to among `count` focusable
 * elements when the one at `current` has focus (-1: none of them), wrapping
 * at both ends; -1 when there is nothing to focus.
 */
export function nextInTrap(count: number, current: number, backwards: boolean): number {
  if (count <= 0) return -1;
  if (current < 0 || current >= count) return backwards ? count - 1 : 0;
  return (current + (backwards ? count - 1 : 1)) % count;
}

export function focusables(box: HTMLElement): HTMLElement[] {
  return [...box.querySelectorAll<HTMLElement>(FOCUSABLE)];
}

/**
 * Whether a key press is Tab or Shift+Tab. This web view reports Shift+Tab
 * with the key "Unidentified" and only the code "Tab", so the code counts as
 * much as the key.
 */
export function isTabKey(e: Pick<KeyboardEvent, "key" | "code">): boolean {
  return e.key === "Tab" || e.code === "Tab";
}

export interface FocusTrapOptions {
  /** Where focus goes when the box closes; nothing when it gives none or it left the page. */
  returnFocus?: () => HTMLElement | null | undefined;
  onEscape?: () => void;
}

/**
 * While mounted: focus starts on the box's first focusable element, Tab and
 * Shift+Tab cycle among the box's elements, and Escape (anywhere in the
 * window) calls `onEscape`. On unmount focus returns as `returnFocus` says.
 */
export function useFocusTrap(box: RefObject<HTMLElement | null>, options: FocusTrapOptions): void {
  const latest = useRef(options);
  latest.current = options;

  useEffect(() => {
    const el = box.current;
    if (el) (focusables(el)[0] ?? el).focus();
    const onKey = (e: KeyboardEvent) => {
      if (e.key === "Escape") {
        latest.current.onEscape?.();
        return;
      }
      if (!isTabKey(e) || !box.current) return;
      const items = focusables(box.current);
      const active = document.activeElement as HTMLElement | null;
      const next = nextInTrap(items.length, active ? items.indexOf(active) : -1, e.shiftKey);
      e.preventDefault();
      if (next >= 0) items[next].focus();
    };
    document.addEventListener("keydown", onKey);
    return () => {
      document.removeEventListener("keydown", onKey);
      const back = latest.current.returnFocus?.();
      if (back && back.isConnected) back.focus();
    };
  }, [box]);
}
