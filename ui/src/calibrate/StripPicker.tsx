// Phase "pick-name": the captured strip, enlarged, with the name box drawn
// over it.
import { useCallback, useRef, useState } from "react";
import type { Roi } from "../project";
import { NAME_OVERLAY, type Size, clientToImageRect, fittedWidth } from "./geometry";
import { BoxCanvas } from "./BoxCanvas";
import { useBoxDrag, useDrawingSize, useOverlay } from "./overlay";

export interface StripPickerProps {
  stripSrc: string;
  nameBox: Roi | null;
  onNameBox: (box: Roi | null) => void;
  /** A new box is begun: the saved name no longer matches it. */
  onBeginBox: () => void;
  hasTemplate: boolean;
  savingName: boolean;
  onUseName: () => void;
  onRedraw: () => void;
  onBack: () => void;
}

export function StripPicker(props: StripPickerProps) {
  const { nameBox, hasTemplate, savingName } = props;
  const strip = useRef<HTMLImageElement>(null);
  const canvas = useRef<HTMLCanvasElement>(null);
  const [drawSize, measure] = useDrawingSize(strip, true);
  const natural = useCallback(
    (): Size => ({ width: strip.current?.naturalWidth ?? 0, height: strip.current?.naturalHeight ?? 0 }),
    [],
  );
  useOverlay(canvas, nameBox, drawSize, natural, true, NAME_OVERLAY);
  const drag = useBoxDrag(strip, clientToImageRect, props.onNameBox, props.onBeginBox);
  const [naturalSize, setNaturalSize] = useState<Size>({ width: 0, height: 0 });
  const nameButton = savingName ? "Saving\u2026" : hasTemplate ? "\u2713 Update name box" : "Use this name";

  return (
    <div>
      <div className="instruction">
        <span className="instruction-badge">Step 2 of 2</span>
        <span>
          Now <strong>drag a box around just your name</strong> in the enlarged strip.
        </span>
      </div>
      <div
        className="picker picker-fitted checkerboard"
        style={{ width: fittedWidth(naturalSize, "var(--picker-max-h)") }}
      >
        <img
          ref={strip}
          className="strip-img"
          alt="Captured kill-feed strip"
          src={props.stripSrc}
          draggable={false}
          onLoad={(e) => {
            setNaturalSize({ width: e.currentTarget.naturalWidth, height: e.currentTarget.naturalHeight });
            measure();
          }}
        />
        <BoxCanvas canvasRef={canvas} testId="strip-canvas" size={drawSize} drag={drag} />
      </div>
      <div className="row">
        <button
          type="button"
          className="btn btn-primary btn-large"
          disabled={!nameBox || savingName}
          onClick={props.onUseName}
        >
          {nameButton}
        </button>
        <button type="button" className="btn btn-ghost" disabled={!nameBox && !hasTemplate} onClick={props.onRedraw}>
          Redraw
        </button>
        <button type="button" className="btn btn-ghost" onClick={props.onBack}>
          {"\u2190 Feed area"}
        </button>
      </div>
      {!nameBox && !hasTemplate && <p className="hint">Draw a box around your name to continue.</p>}
      {hasTemplate && <p className="hint hint-good">{"\u2713 Name captured \u2014 set options at right, then Scan."}</p>}
    </div>
  );
}
