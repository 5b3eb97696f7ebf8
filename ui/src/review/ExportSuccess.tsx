import { useRef } from "react";
import { useFallenFocusOnShow } from "../focusAfterStep";

export interface ExportSuccessProps {
  path: string;
  onReveal: () => void;
  onAdjust: () => void;
  onStartOver: () => void;
}

export function ExportSuccess({ path, onReveal, onAdjust, onStartOver }: ExportSuccessProps) {
  const card = useRef<HTMLElement>(null);
  // The export button went with the screen: the keyboard starts at "Reveal file".
  useFallenFocusOnShow(card);
  return (
    <section ref={card} className="card">
      <div className="success-view">
        <div className="success-icon" aria-hidden="true">
          ✓
        </div>
        <h2 className="card-title">Montage exported</h2>
        <div
          className="success-path"
          title={path}
          style={{ maxWidth: "100%", whiteSpace: "nowrap", overflow: "hidden", textOverflow: "ellipsis" }}
        >
          {path}
        </div>
        <div className="row" style={{ justifyContent: "center" }}>
          <button type="button" className="btn btn-primary" onClick={onReveal}>
            Reveal file
          </button>
          <button type="button" className="btn btn-ghost" onClick={onAdjust}>
            ← Adjust &amp; re-export
          </button>
          <button type="button" className="btn btn-ghost" onClick={onStartOver}>
            Start over
          </button>
        </div>
      </div>
    </section>
  );
}
