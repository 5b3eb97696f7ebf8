// A named slider with its value, optional end captions and help: the one
// form every slider of the recipe and the detection options takes.
import type { Range } from "./project";
import { fillStyle } from "./slider";

export interface SliderFieldProps {
  name: string;
  value: string;
  range: Range;
  step: number;
  current: number;
  onChange: (value: number) => void;
  ends?: [string, string];
  help?: string;
  tooltip?: string;
}

export function SliderField(props: SliderFieldProps) {
  return (
    <div className="field">
      <div className="field-label">
        <span className="field-name">{props.name}</span>
        <span className="field-value">{props.value}</span>
      </div>
      <input
        type="range"
        className="slider"
        aria-label={props.name}
        title={props.tooltip}
        min={props.range.min}
        max={props.range.max}
        style={fillStyle(props.current, props.range.min, props.range.max)}
        step={props.step}
        value={props.current}
        onChange={(e) => props.onChange(Number(e.currentTarget.value))}
      />
      {props.ends && (
        <div className="slider-ends">
          <span>{props.ends[0]}</span>
          <span>{props.ends[1]}</span>
        </div>
      )}
      {props.help && <p className="help">{props.help}</p>}
    </div>
  );
}
