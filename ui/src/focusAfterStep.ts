// Where the keyboard goes once a step has done its work. The control the user
// pressed is disabled while the work runs or goes with its screen, and the
// web view then leaves focus on the page's body, from where Tab starts over
// at the top bar.
import { type RefObject, useEffect } from "react";
import { focusables } from "./focusTrap";

/** True when focus rests on no control: on the body, on nothing, or on one that is disabled or gone. */
export function focusHasFallen(doc: Document = document): boolean {
  const active = doc.activeElement as (HTMLElement & { disabled?: boolean }) | null;
  return !active || active === doc.body || !active.isConnected || active.disabled === true;
}

/** Focuses `target`, or its first control when it is a container, when focus has fallen. */
export function takeFallenFocus(target: HTMLElement | null | undefined): void {
  if (!target || !focusHasFallen(target.ownerDocument)) return;
  const control = target.matches("button, input, select, textarea, [href], [tabindex]")
    ? target
    : focusables(target)[0];
  control?.focus();
}

/** When the component appears: its first control (or `target` itself) takes fallen focus. */
export function useFallenFocusOnShow(target: RefObject<HTMLElement | null>): void {
  useEffect(() => takeFallenFocus(target.current), [target]);
}
