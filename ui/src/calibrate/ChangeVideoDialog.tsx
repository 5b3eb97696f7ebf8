export interface ChangeVideoDialogProps {
  onCancel: () => void;
  onConfirm: () => void;
}

/** "Change video?", over a dimmed page; a click outside the box cancels. */
export function ChangeVideoDialog({ onCancel, onConfirm }: ChangeVideoDialogProps) {
  return (
    <div
      className="dialog-overlay"
      data-testid="dialog-overlay"
      onClick={(e) => {
        if (e.target === e.currentTarget) onCancel();
      }}
    >
      <div className="dialog" role="dialog" aria-modal="true" aria-labelledby="change-video-title">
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
