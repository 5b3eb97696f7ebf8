import { useRef } from "react";
import type { SyntheticEvent } from "react";
import { streamUrl } from "../bridge";
import { useFocusTrap } from "../focusTrap";
import type { KillEvent } from "../project";
import { PREVIEW_FOOT, previewHead, previewLoopTarget, previewStart } from "../review";

export interface KillPreviewModalProps {
  /** The kill's number in the shown list, from 1. */
  number: number;
  event: KillEvent;
  proxyPath: string;
  /** The source length, Infinity when unknown. */
  duration: number;
  onClose: () => void;
  /** The element that takes focus back when the preview closes (the kill's row). */
  returnFocus?: () => HTMLElement | null | undefined;
}

/**
 * Loops the proxy around one kill. The parent keys it by the selected event,
 * so every newly selected kill gets a fresh video element.
 */
export function KillPreviewModal({ number, event, proxyPath, duration, onClose, returnFocus }: KillPreviewModalProps) {
  const box = useRef<HTMLDivElement>(null);
  useFocusTrap(box, { onEscape: onClose, returnFocus });

  const onLoadedMetadata = (e: SyntheticEvent<HTMLVideoElement>) => {
    const video = e.currentTarget;
    video.currentTime = previewStart(event.t);
    playIgnoringRefusal(video);
  };

  // A player that reaches the end of its media pauses there, and a seek does
  // not start it again: every jump back also asks it to play.
  const loopBack = (video: HTMLVideoElement) => {
    video.currentTime = previewStart(event.t);
    playIgnoringRefusal(video);
  };

  const onTimeUpdate = (e: SyntheticEvent<HTMLVideoElement>) => {
    const video = e.currentTarget;
    if (previewLoopTarget(video.currentTime, event.t, duration, video.duration) !== null) loopBack(video);
  };

  return (
    <div className="dialog-overlay" onClick={onClose} data-testid="preview-overlay">
      <div
        ref={box}
        className="preview-box"
        role="dialog"
        aria-modal="true"
        aria-label={`Kill #${number} preview`}
        onClick={(e) => e.stopPropagation()}
      >
        <div className="preview-head">
          <span>{previewHead(number, event)}</span>
          <button type="button" className="clip-btn" aria-label="Close preview" onClick={onClose}>
            ✕
          </button>
        </div>
        <video
          className="preview-video"
          src={streamUrl(proxyPath)}
          controls
          autoPlay
          onLoadedMetadata={onLoadedMetadata}
          onTimeUpdate={onTimeUpdate}
          onEnded={(e) => loopBack(e.currentTarget)}
        />
        <div className="preview-foot">{PREVIEW_FOOT}</div>
      </div>
    </div>
  );
}

/** A player that refuses to start (no media, autoplay policy) is left as it is. */
export function playIgnoringRefusal(video: HTMLVideoElement): void {
  try {
    const started = video.play();
    if (started && typeof started.catch === "function") started.catch(() => undefined);
  } catch {
    // refused synchronously: same as a rejected start
  }
}
