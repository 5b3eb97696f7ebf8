// "Detection options": the candidate floor, the scan frame rate, the
// matching mode and fingerprinting.
import { formatFixed } from "../format";
import { OPTION_RANGES } from "../project";
import { SliderField } from "../SliderField";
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
      <SliderField
        name="Candidate floor"
        value={formatFixed(opts.threshold, 3)}
        range={OPTION_RANGES.threshold}
        step={0.005}
        current={opts.threshold}
        onChange={(threshold) => onChange({ threshold })}
        ends={["more candidates", "cleaner candidates"]}
        help="Lower it when real kills are missing; raise it when the event list is mostly noise."
      />
      <SliderField
        name="Scan frame rate"
        value={`${opts.scanFps} fps`}
        range={OPTION_RANGES.scanFps}
        step={1}
        current={opts.scanFps}
        onChange={(scanFps) => onChange({ scanFps })}
        ends={["faster", "more thorough"]}
        help="higher = more thorough, slower"
      />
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
