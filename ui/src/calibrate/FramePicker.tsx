// Phase "scan-area": the proxy with its transport, and the kill-feed area
// drawn over it.
import { type RefObject, useCallback, useRef } from "react";
import { streamUrl } from "../bridge";
import type { Roi } from "../project";
import { AREA_OVERLAY, type Point, type Size, clientToVideoRect, frameSizeFor, isUsableArea, videoShownSize } from "./geometry";
import { useBoxDrag, useDrawingSize, useOverlay } from "./overlay";
import { TransportBar } from "./TransportBar";
import type { Transport } from "./useTransport";

export interface FramePickerProps {
  shown: boolean;
  videoRef: RefObject<HTMLVideoElement | null>;
  proxyPath: string;
  transport: Transport;
  /** The proxy's probed frame size, once known. */
  frameSize: Size | null;
  area: Roi | null;
  onArea: (area: Roi | null) => void;
  capturing: boolean;
  onCapture: () => void;
}

export function FramePicker(props: FramePickerProps) {
  const { shown, videoRef, proxyPath, transport, frameSize, area, onArea, capturing, onCapture } = props;
  const canvas = useRef<HTMLCanvasElement>(null);
  const [drawSize, measure] = useDrawingSize(videoRef, shown);
  const videoSize = useCallback(
    (): Size => frameSizeFor(frameSize, videoShownSize(videoRef.current)),
    [videoRef, frameSize],
  );
  useOverlay(canvas, area, drawSize, videoSize, shown, AREA_OVERLAY);
  const toRect = useCallback(
    (video: HTMLVideoElement, a: Point, b: Point) => clientToVideoRect(video, a, b, frameSize),
    [frameSize],
  );
  const drag = useBoxDrag(videoRef, toRect, onArea);
  const usable = isUsableArea(area);

  return (
    <div hidden={!shown}>
      <div className="instruction">
        <span className="instruction-badge">Step 1 of 2</span>
        <span>
          Play, then <strong>pause on a kill</strong> and draw a box around the whole kill feed.
        </span>
      </div>
      <div className="picker">
        <video
          ref={videoRef}
          src={proxyPath ? streamUrl(proxyPath) : undefined}
          preload="metadata"
          playsInline
          draggable={false}
          onLoadedMetadata={(e) => {
            transport.media.onLoadedMetadata(e.currentTarget);
            measure();
          }}
          onTimeUpdate={(e) => transport.media.onTimeUpdate(e.currentTarget)}
          onPlay={transport.media.onPlay}
          onPause={transport.media.onPause}
        />
        <canvas
          ref={canvas}
          className="picker-canvas"
          data-testid="area-canvas"
          width={drawSize.width}
          height={drawSize.height}
          {...drag}
        />
      </div>
      <TransportBar transport={transport} />
      <button
        type="button"
        className="btn btn-primary btn-block btn-large"
        disabled={!usable || capturing}
        onClick={onCapture}
      >
        {capturing ? "Capturing\u2026" : "Capture this frame  \u2192"}
      </button>
      {!usable && <p className="hint">Pause on a kill, then draw a box on the video.</p>}
    </div>
  );
}
