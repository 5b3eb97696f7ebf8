import { useRef } from "react";
import type { SyntheticEvent } from "react";
import { streamUrl } from "../bridge";
import { useFocusTrap } from "../focusTrap";
import { playIgnoringRefusal, useFrozenPlayerRecovery } from "../playback";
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
  const player = useRef<HTMLVideoElement>(null);
  useFocusTrap(box, { onEscape: onClose, returnFocus });
  useFrozenPlayerRecovery(player);

  // Playing starts once a jump has landed, so that the preview never plays a
  // moment of the video's start (or of the loop's end) before the kill.
  const playAfterSeek = useRef(false);
  const jumpToStart = (video: HTMLVideoElement) => {
    playAfterSeek.current = true;
    video.currentTime = previewStart(event.t);
  };
  const onSeeked = (e: SyntheticEvent<HTMLVideoElement>) => {
    if (!playAfterSeek.current) return; // the user's own seek keeps the player as it was
    playAfterSeek.current = false;
    playIgnoringRefusal(e.currentTarget);
  };

  const onTimeUpdate = (e: SyntheticEvent<HTMLVideoElement>) => {
    const video = e.currentTarget;
    if (previewLoopTarget(video.currentTime, event.t, duration, video.duration) !== null) jumpToStart(video);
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
          ref={player}
          className="preview-video"
          src={streamUrl(proxyPath)}
          controls
          onLoadedMetadata={(e) => jumpToStart(e.currentTarget)}
          onSeeked={onSeeked}
          onTimeUpdate={onTimeUpdate}
          // A player that reaches the end of its media pauses there; the jump
          // back plays it again.
          onEnded={(e) => jumpToStart(e.currentTarget)}
        />
        <div className="preview-foot">{PREVIEW_FOOT}</div>
      </div>
    </div>
  );
}
