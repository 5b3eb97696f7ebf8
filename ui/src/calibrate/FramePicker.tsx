// Phase "scan-area": the proxy with its transport, and the kill-feed area
// drawn over it.
import { type RefObject, useCallback, useEffect, useRef, useState } from "react";
import { streamUrl } from "../bridge";
import { useFrozenPlayerRecovery } from "../playback";
import type { Roi } from "../project";
import {
  AREA_OVERLAY,
  type Point,
  type Size,
  clientToVideoRect,
  fittedWidth,
  frameSizeFor,
  isUsableArea,
  videoShownSize,
} from "./geometry";
import { BoxCanvas } from "./BoxCanvas";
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
  useFrozenPlayerRecovery(videoRef);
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
  // The web view paints nothing for a paused video that comes back from
  // being hidden (after the name step) until its next frame: a seek to where
  // it stands draws that frame again.
  const wasShown = useRef(shown);
  useEffect(() => {
    const video = videoRef.current;
    if (shown && !wasShown.current && video && video.paused && video.readyState >= 1) {
      // A seek to the very same time is skipped; a millisecond is within the frame.
      video.currentTime = Math.max(0, video.currentTime - 0.001);
    }
    wasShown.current = shown;
  }, [shown, videoRef]);

  // The displayed proportions, known once the metadata has arrived.
  const [shownSize, setShownSize] = useState<Size>({ width: 0, height: 0 });

  return (
    <div hidden={!shown}>
      <div className="instruction">
        <span className="instruction-badge">Step 1 of 2</span>
        <span>
          Play, then <strong>pause on a kill</strong> and draw a box around the whole kill feed.
        </span>
      </div>
      <div className="picker picker-fitted" style={{ width: fittedWidth(shownSize, "var(--picker-max-h)") }}>
        <video
          ref={videoRef}
          className={transport.reloading ? "reloading" : undefined}
          src={proxyPath ? streamUrl(proxyPath) : undefined}
          preload="metadata"
          playsInline
          draggable={false}
          onLoadedMetadata={(e) => {
            transport.media.onLoadedMetadata(e.currentTarget);
            setShownSize(videoShownSize(e.currentTarget));
            measure();
          }}
          onTimeUpdate={(e) => transport.media.onTimeUpdate(e.currentTarget)}
          onPlay={transport.media.onPlay}
          onPause={(e) => transport.media.onPause(e.currentTarget)}
          onEnded={(e) => transport.media.onEnded(e.currentTarget)}
        />
        <BoxCanvas canvasRef={canvas} testId="area-canvas" size={drawSize} drag={drag} />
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
