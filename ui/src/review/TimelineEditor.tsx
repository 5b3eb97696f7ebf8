import { useCallback, useEffect, useLayoutEffect, useRef, useState } from "react";
import type { MouseEvent, SyntheticEvent } from "react";
import { streamUrl } from "../bridge";
import { formatClock } from "../format";
import type { TimelineClip } from "../project";
import {
  MANUAL_MIN_CLIP,
  blockFraction,
  clampIndex,
  clipLength,
  filmstripMinWidth,
  headCountText,
  montageTime,
  onTimeUpdate,
  playheadLeft,
  scrubMax,
  scrubTarget,
  seekTime,
  totalLength,
  type ClipEdit,
  type PlayerState,
} from "../timeline";
import { fillStyle } from "../slider";
import { playIgnoringRefusal, useFrozenPlayerRecovery } from "../playback";

export interface TimelineEditorProps {
  list: readonly TimelineClip[];
  drift: boolean;
  proxyPath: string;
  onEdit: (id: string, edit: ClipEdit) => void;
  onRegenerate: () => void;
}

const INITIAL_PLAYER: PlayerState = { index: 0, pending: null, playerTime: 0 };

export function TimelineEditor({ list, drift, proxyPath, onEdit, onRegenerate }: TimelineEditorProps) {
  const videoRef = useRef<HTMLVideoElement | null>(null);
  useFrozenPlayerRecovery(videoRef);
  const [player, setPlayerState] = useState<PlayerState>(INITIAL_PLAYER);
  const [playing, setPlaying] = useState(false);
  // The media callbacks read the latest values, not those of the render that
  // attached them.
  const playerRef = useRef(player);
  const listRef = useRef(list);
  listRef.current = list;

  const setPlayer = (next: PlayerState) => {
    playerRef.current = next;
    setPlayerState(next);
  };

  useEffect(() => {
    const current = playerRef.current;
    const index = clampIndex(current.index, list.length);
    if (index !== current.index) setPlayer({ ...current, index });
  }, [list.length]);

  const total = totalLength(list);
  const mt = montageTime(list, player.index, player.playerTime);

  // The playhead is placed on the laid-out block of the current clip, after
  // every render and whenever the strip changes size.
  const stripRef = useRef<HTMLDivElement | null>(null);
  const currentBlockRef = useRef<HTMLButtonElement | null>(null);
  const playheadRef = useRef<HTMLDivElement | null>(null);
  const currentClip = list[player.index];
  const placePlayhead = useCallback(() => {
    const head = playheadRef.current;
    if (!head) return;
    const block = currentBlockRef.current;
    const box = block ? { left: block.offsetLeft, width: block.offsetWidth } : null;
    head.style.left = `${playheadLeft(box, currentClip, player.playerTime)}px`;
  }, [currentClip, player.playerTime]);
  useLayoutEffect(placePlayhead);
  useEffect(() => {
    const strip = stripRef.current;
    if (!strip || typeof ResizeObserver === "undefined") return;
    const observer = new ResizeObserver(() => placePlayhead());
    observer.observe(strip);
    return () => observer.disconnect();
  }, [placePlayhead]);

  const seek = (i: number, t: number, play: boolean) => {
    const video = videoRef.current;
    const clip = listRef.current[i];
    if (!video || !clip) return;
    const target = seekTime(clip, t);
    setPlayer({ index: i, pending: target, playerTime: target });
    video.currentTime = target;
    if (play) {
      playIgnoringRefusal(video);
      setPlaying(true);
    }
  };

  const onVideoTime = (e: SyntheticEvent<HTMLVideoElement>) => {
    const video = e.currentTarget;
    const result = onTimeUpdate(listRef.current, playerRef.current, video.currentTime);
    if (result.seekTo !== undefined) video.currentTime = result.seekTo;
    if (result.play) playIgnoringRefusal(video);
    if (result.pause) {
      video.pause();
      setPlaying(false);
    }
    if (result.state !== playerRef.current) setPlayer(result.state);
  };

  const onScrub = (value: number) => {
    const target = scrubTarget(listRef.current, value);
    if (target === null) return;
    seek(target.index, target.time, playing);
  };

  const onBlockClick = (e: MouseEvent<HTMLButtonElement>, i: number) => {
    const clip = list[i];
    const rect = e.currentTarget.getBoundingClientRect();
    const f = blockFraction(e.clientX, rect.left, rect.width);
    seek(i, clip.start + clipLength(clip) * f, true);
  };

  return (
    <div className="timeline">
      <div className="row">
        <span data-testid="timeline-head">
          {headCountText(list.length)} · <span className="mono">{formatClock(total)}</span>
        </span>
        {drift && (
          <button type="button" className="drift-pill" style={{ marginLeft: "auto" }} onClick={onRegenerate}>
            Recipe changed — Regenerate timeline
          </button>
        )}
      </div>

      {proxyPath !== "" ? (
        <video
          ref={videoRef}
          className="preview-video"
          src={streamUrl(proxyPath)}
          controls
          data-testid="timeline-player"
          onTimeUpdate={onVideoTime}
          onPlay={() => setPlaying(true)}
          onPause={() => setPlaying(false)}
        />
      ) : (
        <p className="help">No proxy video available for preview.</p>
      )}

      <div className="row">
        <input
          type="range"
          className="slider"
          style={{ flex: 1, width: "auto", ...fillStyle(mt, 0, scrubMax(total)) }}
          aria-label="Montage position"
          min={0}
          max={scrubMax(total)}
          step={0.1}
          value={mt}
          disabled={list.length === 0}
          onChange={(e) => onScrub(Number(e.currentTarget.value))}
        />
        <span className="scrub-time">
          {playing ? "▶" : "❚❚"} {formatClock(mt)} / {formatClock(total)}
        </span>
      </div>

      <div className="filmstrip-scroll">
        <div
          className="filmstrip"
          data-testid="filmstrip"
          ref={stripRef}
          style={{ minWidth: `${filmstripMinWidth(list.length)}px` }}
        >
          {list.length === 0 ? (
            <span className="help" style={{ margin: "auto" }}>
              No clips.
            </span>
          ) : (
            <>
              {list.map((clip, i) => (
                <button
                  type="button"
                  key={clip.id}
                  ref={i === player.index ? currentBlockRef : undefined}
                  className={`film-block${i === player.index ? " current" : ""}`}
                  style={{ flexGrow: clipLength(clip), flexBasis: 0 }}
                  title={`#${i + 1}  ${formatClock(clip.start)}–${formatClock(clip.end)} · click within segment to seek`}
                  onClick={(e) => onBlockClick(e, i)}
                />
              ))}
              <div className="playhead" ref={playheadRef} />
            </>
          )}
        </div>
      </div>

      <div className="clip-list">
        {list.length === 0 ? (
          <p className="help" style={{ padding: "0.6rem" }}>
            No clips — loosen the recipe or lower match sensitivity.
          </p>
        ) : (
          list.map((clip, i) => (
            <div
              key={clip.id}
              className={`clip-row${i === player.index ? " current" : ""}`}
              data-testid="clip-row"
            >
              <span className="mono">#{i + 1}</span>
              <span className="mono">
                {formatClock(clip.start)}–{formatClock(clip.end)}
              </span>
              <span className="mono">{formatClock(clipLength(clip))}</span>
              <span className="mono">{clip.kills}k</span>
              <span className="row" style={{ gap: "0.3rem" }}>
                <span className="clip-bound-label">Start</span>
                <ClipButton title="Extend clip earlier" onClick={() => onEdit(clip.id, { kind: "start", delta: -MANUAL_MIN_CLIP })}>
                  −
                </ClipButton>
                <ClipButton title="Trim clip start later" onClick={() => onEdit(clip.id, { kind: "start", delta: MANUAL_MIN_CLIP })}>
                  +
                </ClipButton>
                <span className="clip-bound-label">End</span>
                <ClipButton title="Trim clip end earlier" onClick={() => onEdit(clip.id, { kind: "end", delta: -MANUAL_MIN_CLIP })}>
                  −
                </ClipButton>
                <ClipButton title="Extend clip later" onClick={() => onEdit(clip.id, { kind: "end", delta: MANUAL_MIN_CLIP })}>
                  +
                </ClipButton>
                <ClipButton title="Play from here" onClick={() => seek(i, clip.start, true)}>
                  ▶
                </ClipButton>
                <ClipButton title="Remove clip" extraClass="clip-remove" onClick={() => onEdit(clip.id, { kind: "remove" })}>
                  ✕
                </ClipButton>
                <ClipButton title="Reset to detected bounds" onClick={() => onEdit(clip.id, { kind: "reset" })}>
                  ↺
                </ClipButton>
              </span>
            </div>
          ))
        )}
      </div>
    </div>
  );
}

function ClipButton(props: { title: string; extraClass?: string; onClick: () => void; children: string }) {
  return (
    <button
      type="button"
      className={`clip-btn${props.extraClass ? ` ${props.extraClass}` : ""}`}
      title={props.title}
      aria-label={props.title}
      onClick={props.onClick}
    >
      {props.children}
    </button>
  );
}
