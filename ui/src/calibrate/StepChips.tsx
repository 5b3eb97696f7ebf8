import type { CalibrationPhase } from "./phase";

export interface StepChipsProps {
  phase: CalibrationPhase;
  captured: boolean;
  hasTemplate: boolean;
  canScan: boolean;
}

function Chip({ label, bubble, cls }: { label: string; bubble: string; cls: string }) {
  return (
    <span className={`calib-step-chip${cls}`}>
      <span className="calib-step-bubble">{bubble}</span>
      {label}
    </span>
  );
}

/** "Kill-feed area", "Your name" and "Scan", with where the user stands. */
export function StepChips({ phase, captured, hasTemplate, canScan }: StepChipsProps) {
  return (
    <div className="calib-steps">
      <Chip
        label="Kill-feed area"
        bubble={captured ? "\u2713" : "1"}
        cls={(phase === "scan-area" ? " active" : "") + (captured ? " done" : "")}
      />
      <Chip
        label="Your name"
        bubble={hasTemplate ? "\u2713" : "2"}
        cls={(phase === "pick-name" ? " active" : "") + (hasTemplate ? " done" : "")}
      />
      <Chip label="Scan" bubble={"\u25b6"} cls={canScan ? " ready" : ""} />
    </div>
  );
}
