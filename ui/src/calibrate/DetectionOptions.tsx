// "Detection options": the candidate floor, the scan frame rate, the
// matching mode and fingerprinting.
import { formatFixed } from "../format";
import { OPTION_RANGES } from "../project";
import { fillStyle } from "../slider";
import { type DetectorOptions, type MatchingMode, matchingMode, modeFlags } from "./options";

const MODES: { mode: MatchingMode; label: string; tip: string }[] = [
  {
    mode: "edge",
    label: "Edge / outline \u2726",
    tip: "Match the name's outline (edges). Best for a semi-transparent feed over gameplay \u2014 survives the background changing behind it.",
  },
  { mode: "contrast", label: "High contrast", tip: "High-contrast black & white. Good for an opaque, dark feed background." },
  { mode: "standard", label: "Standard", tip: "Plain brightness matching." },
];

export interface DetectionOptionsProps {
  opts: DetectorOptions;
  onChange: (changes: Partial<DetectorOptions>) => void;
}

export function DetectionOptions({ opts, onChange }: DetectionOptionsProps) {
  const mode = matchingMode(opts);
  return (
    <div className="options-group">
      <div className="options-title">Detection options</div>
      <p className="help">
        Set a broad candidate floor here, then use <strong>Review</strong> to filter the kill list live with no re-scan.
      </p>
      <label className="field">
        <span className="field-label">
          <span className="field-name">Candidate floor</span>
          <span className="field-value">{formatFixed(opts.threshold, 3)}</span>
        </span>
        <input
          type="range"
          className="slider"
          min={OPTION_RANGES.threshold.min}
          max={OPTION_RANGES.threshold.max}
          step={0.005}
          value={opts.threshold}
          style={fillStyle(opts.threshold, OPTION_RANGES.threshold.min, OPTION_RANGES.threshold.max)}
          onChange={(e) => onChange({ threshold: Number(e.target.value) })}
        />
        <span className="slider-ends">
          <span>more candidates</span>
          <span>cleaner candidates</span>
        </span>
        <span className="help">Lower it when real kills are missing; raise it when the event list is mostly noise.</span>
      </label>
      <label className="field">
        <span className="field-label">
          <span className="field-name">Scan frame rate</span>
          <span className="field-value">{`${opts.scanFps} fps`}</span>
        </span>
        <input
          type="range"
          className="slider"
          min={OPTION_RANGES.scanFps.min}
          max={OPTION_RANGES.scanFps.max}
          step={1}
          value={opts.scanFps}
          style={fillStyle(opts.scanFps, OPTION_RANGES.scanFps.min, OPTION_RANGES.scanFps.max)}
          onChange={(e) => onChange({ scanFps: Number(e.target.value) })}
        />
        <span className="slider-ends">
          <span>faster</span>
          <span>more thorough</span>
        </span>
        <span className="help">higher = more thorough, slower</span>
      </label>
      <div className="field">
        <span className="field-name">Matching mode</span>
        <div className="pills" role="group" aria-label="Matching mode">
          {MODES.map((m) => (
            <button
              key={m.mode}
              type="button"
              className={`pill${mode === m.mode ? " selected" : ""}`}
              aria-pressed={mode === m.mode}
              title={m.tip}
              onClick={() => onChange(modeFlags(m.mode))}
            >
              {m.label}
            </button>
          ))}
        </div>
        <p className="help">
          <strong>Edge</strong> matches the name's shape regardless of what's behind the feed (recommended for most
          gameplay).
        </p>
      </div>
      <label className="check-row">
        <input type="checkbox" checked={opts.fingerprint} onChange={(e) => onChange({ fingerprint: e.target.checked })} />
        <span>
          Distinguish kills by content — <strong>recommended</strong>; counts each distinct kill in a fast burst instead
          of merging them as the feed scrolls.
        </span>
      </label>
    </div>
  );
}
