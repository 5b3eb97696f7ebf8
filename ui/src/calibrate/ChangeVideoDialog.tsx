import { useRef } from "react";
import { useFocusTrap } from "../focusTrap";

export interface ChangeVideoDialogProps {
  onCancel: () => void;
  onConfirm: () => void;
  /** The element that takes focus back when the dialog closes. */
  returnFocus?: () => HTMLElement | null | undefined;
}

/** "Change video?", over a dimmed page; a click outside the box or Escape cancels. */
export function ChangeVideoDialog({ onCancel, onConfirm, returnFocus }: ChangeVideoDialogProps) {
  const box = useRef<HTMLDivElement>(null);
  useFocusTrap(box, { onEscape: onCancel, returnFocus });
  return (
    <div
      className="dialog-overlay"
      data-testid="dialog-overlay"
      onClick={(e) => {
        if (e.target === e.currentTarget) onCancel();
      }}
    >
      <div ref={box} className="dialog" role="dialog" aria-modal="true" aria-labelledby="change-video-title">
        <h3 className="dialog-title" id="change-video-title">
          Change video?
        </h3>
        <p className="dialog-text">
          This discards your current calibration and returns to import. You'll need to re-process the next video (a few
          minutes).
        </p>
        <div className="dialog-actions">
          <button type="button" className="btn btn-ghost" onClick={onCancel}>
            Cancel
          </button>
          <button type="button" className="btn btn-danger" onClick={onConfirm}>
            Change video
          </button>
        </div>
      </div>
    </div>
  );
}
