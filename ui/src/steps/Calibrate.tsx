import { useCallback, useEffect, useRef, useState, type KeyboardEvent, type PointerEvent, type RefObject } from "react";
import { assetUrl, invoke, streamUrl } from "../bridge";
import { formatClock, formatFixed } from "../format";
import { OPTION_RANGES, type Roi, WORK_FILES, workspaceFile } from "../project";
import { fillStyle } from "../slider";
import type { StepProps } from "../stepProps";
import {
  AREA_OVERLAY,
  NAME_OVERLAY,
  type OverlayStyle,
  type Point,
  type Size,
  clientToImageRect,
  clientToVideoRect,
  drawBoxOverlay,
  isUsableArea,
  pointInElement,
  templateRect,
} from "../calibrate/geometry";
import { captureMoment } from "../calibrate/capture";
import { type DetectorOptions, type MatchingMode, matchingMode, modeFlags, optionsOf } from "../calibrate/options";
import {
  type CalibrationProfile,
  parseProfileList,
  profileDetail,
  profilePatch,
  saveProfileArgs,
} from "../calibrate/profiles";

export type CalibrationPhase = "scan-area" | "pick-name";

const MODES: { mode: MatchingMode; label: string; tip: string }[] = [
  {
    mode: "edge",
    label: "Edge / outline \u2726",
    tip: "Match the name's outline (edges). Best for a semi-transparent feed over gameplay \u2014 survives the background changing behind it.",
  },
  { mode: "contrast", label: "High contrast", tip: "High-contrast black & white. Good for an opaque, dark feed background." },
  { mode: "standard", label: "Standard", tip: "Plain brightness matching." },
];

const NO_SIZE: Size = { width: 0, height: 0 };

function wholeSize(el: Element): Size {
  const r = el.getBoundingClientRect();
  return { width: Math.round(r.width), height: Math.round(r.height) };
}

function sameSize(a: Size, b: Size): boolean {
  return a.width === b.width && a.height === b.height;
}

/**
 * Keeps a canvas's drawing size equal to its media element's displayed size:
 * measured when the media has loaded (through the returned callback) and again
 * on every resize while `active`.
 */
function useDrawingSize(media: RefObject<HTMLElement | null>, active: boolean): [Size, () => void] {
  const [size, setSize] = useState<Size>(NO_SIZE);
  const measure = useCallback(() => {
    const el = media.current;
    if (!el) return;
    const next = wholeSize(el);
    setSize((prev) => (sameSize(prev, next) ? prev : next));
  }, [media]);
  useEffect(() => {
    const el = media.current;
    if (!active || !el || typeof ResizeObserver === "undefined") return;
    const observer = new ResizeObserver(() => measure());
    observer.observe(el);
    return () => observer.disconnect();
  }, [active, media, measure]);
  return [size, measure];
}

/** Redraws a box overlay whenever the box, the drawing size or the phase changes. */
function useOverlay(
  canvas: RefObject<HTMLCanvasElement | null>,
  box: Roi | null,
  draw: Size,
  mediaSize: () => Size,
  shown: boolean,
  style: OverlayStyle,
) {
  useEffect(() => {
    const el = canvas.current;
    if (!el) return;
    const ctx = el.getContext("2d");
    if (!ctx) return;
    // The media size is read at draw time: it is known once the media loaded.
    drawBoxOverlay(ctx, shown ? box : null, draw, mediaSize(), style);
  }, [canvas, box, draw, mediaSize, shown, style]);
}

function Readout({ title, box }: { title: string; box: Roi | null }) {
  const v = (n: number | undefined) => (box ? String(n) : "\u2014");
  return (
    <div className="readout">
      <div className="readout-title">{title}</div>
      <div className="readout-grid">
        <span className="readout-key">x</span>
        <span className="readout-value">{v(box?.x)}</span>
        <span className="readout-key">y</span>
        <span className="readout-value">{v(box?.y)}</span>
        <span className="readout-key">w</span>
        <span className="readout-value">{v(box?.w)}</span>
        <span className="readout-key">h</span>
        <span className="readout-value">{v(box?.h)}</span>
      </div>
    </div>
  );
}

export function CalibrateScreen({ project, patch, goTo, onError }: StepProps) {
  const [phase, setPhase] = useState<CalibrationPhase>("scan-area");
  const [area, setArea] = useState<Roi | null>(project.roi);
  const [nameBox, setNameBox] = useState<Roi | null>(null);
  const [captureTime, setCaptureTime] = useState(0);
  const [stripPath, setStripPath] = useState("");
  const [stripStamp, setStripStamp] = useState(0);
  const [templateStamp, setTemplateStamp] = useState(() => (project.templatePath ? Date.now() : 0));
  const [opts, setOpts] = useState<DetectorOptions>(() => optionsOf(project));
  const [capturing, setCapturing] = useState(false);
  const [savingName, setSavingName] = useState(false);
  const [dialogOpen, setDialogOpen] = useState(false);
  const [profiles, setProfiles] = useState<CalibrationProfile[]>([]);
  const [profileName, setProfileName] = useState("");
  const [currentTime, setCurrentTime] = useState(0);
  const [duration, setDuration] = useState(() => project.videoInfo?.duration ?? 0);
  const [playing, setPlaying] = useState(false);

  const videoRef = useRef<HTMLVideoElement>(null);
  const stripRef = useRef<HTMLImageElement>(null);
  const areaCanvas = useRef<HTMLCanvasElement>(null);
  const stripCanvas = useRef<HTMLCanvasElement>(null);
  const dragOrigin = useRef<Point | null>(null);
  // Answers that arrive after the step was left must not touch its state.
  const shown = useRef(true);

  useEffect(() => {
    shown.current = true;
    return () => {
      shown.current = false;
    };
  }, []);

  const [areaSize, measureArea] = useDrawingSize(videoRef, phase === "scan-area");
  const [stripSize, measureStrip] = useDrawingSize(stripRef, phase === "pick-name");
  const videoSize = useCallback(
    (): Size => ({ width: videoRef.current?.videoWidth ?? 0, height: videoRef.current?.videoHeight ?? 0 }),
    [],
  );
  const stripNatural = useCallback(
    (): Size => ({ width: stripRef.current?.naturalWidth ?? 0, height: stripRef.current?.naturalHeight ?? 0 }),
    [],
  );
  useOverlay(areaCanvas, area, areaSize, videoSize, phase === "scan-area", AREA_OVERLAY);
  useOverlay(stripCanvas, nameBox, stripSize, stripNatural, phase === "pick-name", NAME_OVERLAY);

  const { workspace, proxyPath } = project;
  const hasTemplate = project.templatePath !== "";
  const tRect = templateRect(area, nameBox);

  // The list is asked for on entry and again whenever the workspace changes.
  useEffect(() => {
    if (!workspace) return;
    invoke<string>("list_profiles", { dir: workspace })
      .then((text) => {
        if (shown.current) setProfiles(parseProfileList(text));
      })
      .catch(() => undefined);
  }, [workspace]);

  // ----- drawing -----

  const areaDown = (e: PointerEvent<HTMLCanvasElement>) => {
    const video = videoRef.current;
    if (!video) return;
    const p = pointInElement(video, e.clientX, e.clientY);
    dragOrigin.current = p;
    // A box from a point to itself is always none: a click clears the area.
    setArea(clientToVideoRect(video, p, p));
  };
  const areaMove = (e: PointerEvent<HTMLCanvasElement>) => {
    const video = videoRef.current;
    const origin = dragOrigin.current;
    if (!video || !origin) return;
    const box = clientToVideoRect(video, origin, pointInElement(video, e.clientX, e.clientY));
    if (box) setArea(box);
  };
  const nameDown = (e: PointerEvent<HTMLCanvasElement>) => {
    const img = stripRef.current;
    if (!img) return;
    const p = pointInElement(img, e.clientX, e.clientY);
    dragOrigin.current = p;
    setNameBox(clientToImageRect(img, p, p));
    // Starting a new name box drops the saved name at once.
    if (project.templatePath) {
      patch({ templatePath: "" });
      setTemplateStamp(0);
    }
  };
  const nameMove = (e: PointerEvent<HTMLCanvasElement>) => {
    const img = stripRef.current;
    const origin = dragOrigin.current;
    if (!img || !origin) return;
    const box = clientToImageRect(img, origin, pointInElement(img, e.clientX, e.clientY));
    if (box) setNameBox(box);
  };
  const endDrag = () => {
    dragOrigin.current = null;
  };

  // ----- transport -----

  const togglePlay = () => {
    const video = videoRef.current;
    if (!video) return;
    if (video.paused) {
      video.play()?.catch(() => undefined);
    } else {
      video.pause();
    }
  };
  const seek = (t: number) => {
    const video = videoRef.current;
    if (video) video.currentTime = t;
    setCurrentTime(t);
  };

  // ----- capture and name -----

  const capture = async () => {
    const video = videoRef.current;
    if (!video || !area || !proxyPath || !workspace) return;
    video.pause();
    const t = captureMoment(video.currentTime, Number.isFinite(video.duration) ? video.duration : duration);
    const out = workspaceFile(workspace, WORK_FILES.scanCrop);
    setCapturing(true);
    try {
      await invoke("extract_template", { source: proxyPath, time: t, roi: area, out });
      if (shown.current) {
        setCaptureTime(t);
        setStripPath(out);
        setStripStamp(Date.now());
        setNameBox(null);
        setPhase("pick-name");
      }
    } catch (e) {
      onError(e);
    } finally {
      if (shown.current) setCapturing(false);
    }
  };

  const saveName = async () => {
    if (!tRect || !area || !proxyPath || !workspace) return;
    // The template is cut from the proxy frame itself, at the captured moment,
    // so it keeps the frame's full quality rather than the strip image's.
    const cutArea = area;
    const out = workspaceFile(workspace, WORK_FILES.template);
    setSavingName(true);
    try {
      await invoke("extract_template", { source: proxyPath, time: captureTime, roi: tRect, out });
      patch({ roi: cutArea, templatePath: out });
      if (shown.current) setTemplateStamp(Date.now());
    } catch (e) {
      onError(e);
    } finally {
      if (shown.current) setSavingName(false);
    }
  };

  const redraw = () => {
    setNameBox(null);
    if (project.templatePath) patch({ templatePath: "" });
    setTemplateStamp(0);
  };

  // ----- options -----

  const setOption = (changes: Partial<DetectorOptions>) => {
    setOpts((prev) => ({ ...prev, ...changes }));
    patch(changes);
  };

  const startScan = () => {
    patch({
      roi: area,
      threshold: opts.threshold,
      scanFps: opts.scanFps,
      binarize: opts.binarize,
      edge: opts.edge,
      fingerprint: opts.fingerprint,
    });
    goTo("scan");
  };

  // ----- profiles -----

  const loadProfile = (p: CalibrationProfile) => {
    const changes = profilePatch(p);
    if (!changes) return;
    setArea(p.roi);
    setOpts({
      threshold: changes.threshold!,
      scanFps: changes.scanFps!,
      binarize: p.binarize,
      edge: p.edge,
      fingerprint: p.fingerprint,
    });
    setNameBox(null);
    patch(changes);
    setTemplateStamp(Date.now());
  };

  const saveProfile = async () => {
    const args = saveProfileArgs(project, profileName, opts);
    if (!args) return;
    try {
      const text = await invoke<string>("save_profile", args);
      if (shown.current) {
        setProfiles(parseProfileList(text));
        setProfileName("");
      }
    } catch (e) {
      onError(e);
    }
  };

  const deleteProfile = async (name: string) => {
    if (!workspace) return;
    try {
      const text = await invoke<string>("delete_profile", { dir: workspace, name });
      if (shown.current) setProfiles(parseProfileList(text));
    } catch (e) {
      onError(e);
    }
  };

  const onNameKey = (e: KeyboardEvent<HTMLInputElement>) => {
    if (e.key === "Enter") {
      e.preventDefault();
      void saveProfile();
    }
  };

  // ----- view -----

  const mode = matchingMode(opts);
  const canCapture = isUsableArea(area) && !capturing;
  const canScan = hasTemplate && project.roi != null;
  const canSaveProfile = profileName.trim() !== "" && hasTemplate;
  const nameButton = savingName ? "Saving\u2026" : hasTemplate ? "\u2713 Update name box" : "Use this name";

  const chip = (label: string, bubble: string, cls: string) => (
    <span className={`calib-step-chip${cls}`}>
      <span className="calib-step-bubble">{bubble}</span>
      {label}
    </span>
  );

  return (
    <section className="card">
      <div className="card-head">
        <h2 className="card-title">Calibrate the kill detector</h2>
        <div className="calib-steps">
          {chip(
            "Kill-feed area",
            stripPath ? "\u2713" : "1",
            (phase === "scan-area" ? " active" : "") + (stripPath ? " done" : ""),
          )}
          {chip(
            "Your name",
            hasTemplate ? "\u2713" : "2",
            (phase === "pick-name" ? " active" : "") + (hasTemplate ? " done" : ""),
          )}
          {chip("Scan", "\u25b6", canScan ? " ready" : "")}
        </div>
      </div>

      <div className="card-body">
        <div className="calib-grid">
          <div className="picker-col">
            <div hidden={phase !== "scan-area"}>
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
                    const d = e.currentTarget.duration;
                    if (typeof d === "number" && Number.isFinite(d) && d > 0) setDuration(d);
                    measureArea();
                  }}
                  onTimeUpdate={(e) => setCurrentTime(e.currentTarget.currentTime)}
                  onPlay={() => setPlaying(true)}
                  onPause={() => setPlaying(false)}
                />
                <canvas
                  ref={areaCanvas}
                  className="picker-canvas"
                  data-testid="area-canvas"
                  width={areaSize.width}
                  height={areaSize.height}
                  onPointerDown={areaDown}
                  onPointerMove={areaMove}
                  onPointerUp={endDrag}
                  onPointerLeave={endDrag}
                />
              </div>
              <div className="transport">
                <button type="button" className="btn btn-ghost transport-play" onClick={togglePlay}>
                  {playing ? "\u275a\u275a" : "\u25b6"}
                </button>
                <input
                  type="range"
                  className="transport-seek"
                  aria-label="Seek"
                  min={0}
                  max={duration}
                  step={0.05}
                  value={Math.min(currentTime, duration)}
                  style={fillStyle(Math.min(currentTime, duration), 0, duration)}
                  onChange={(e) => seek(Number(e.target.value))}
                />
                <span className="transport-time">
                  {formatClock(currentTime)} / {formatClock(duration)}
                </span>
              </div>
              <button
                type="button"
                className="btn btn-primary btn-block btn-large"
                disabled={!canCapture}
                onClick={capture}
              >
                {capturing ? "Capturing\u2026" : "Capture this frame  \u2192"}
              </button>
              {!isUsableArea(area) && <p className="hint">Pause on a kill, then draw a box on the video.</p>}
            </div>

            {phase === "pick-name" && (
              <div>
                <div className="instruction">
                  <span className="instruction-badge">Step 2 of 2</span>
                  <span>
                    Now <strong>drag a box around just your name</strong> in the enlarged strip.
                  </span>
                </div>
                <div className="picker checkerboard">
                  <img
                    ref={stripRef}
                    className="strip-img"
                    alt="Captured kill-feed strip"
                    src={`${assetUrl(stripPath)}?t=${stripStamp}`}
                    draggable={false}
                    onLoad={measureStrip}
                  />
                  <canvas
                    ref={stripCanvas}
                    className="picker-canvas"
                    data-testid="strip-canvas"
                    width={stripSize.width}
                    height={stripSize.height}
                    onPointerDown={nameDown}
                    onPointerMove={nameMove}
                    onPointerUp={endDrag}
                    onPointerLeave={endDrag}
                  />
                </div>
                <div className="row">
                  <button
                    type="button"
                    className="btn btn-primary btn-large"
                    disabled={!nameBox || savingName}
                    onClick={saveName}
                  >
                    {nameButton}
                  </button>
                  <button type="button" className="btn btn-ghost" disabled={!nameBox && !hasTemplate} onClick={redraw}>
                    Redraw
                  </button>
                  <button type="button" className="btn btn-ghost" onClick={() => setPhase("scan-area")}>
                    {"\u2190 Feed area"}
                  </button>
                </div>
                {!nameBox && !hasTemplate && <p className="hint">Draw a box around your name to continue.</p>}
                {hasTemplate && (
                  <p className="hint hint-good">{"\u2713 Name captured \u2014 set options at right, then Scan."}</p>
                )}
              </div>
            )}
          </div>

          <aside className="controls-col">
            <div className="profiles">
              <div className="options-title">Saved profiles</div>
              {profiles.length === 0 ? (
                <p className="help">Save a calibration below to reuse it later.</p>
              ) : (
                <div className="profile-list">
                  {profiles.map((p, i) => (
                    <div className="profile-row" key={`${i}:${p.name}`}>
                      <button
                        type="button"
                        className="profile-entry"
                        title="Load this profile (area, name image, fps, sensitivity)"
                        disabled={!p.complete}
                        onClick={() => loadProfile(p)}
                      >
                        <span className="profile-name">{p.name}</span>
                        <span className="profile-meta">{profileDetail(p)}</span>
                      </button>
                      <button
                        type="button"
                        className="profile-delete"
                        title="Delete profile"
                        onClick={() => void deleteProfile(p.name)}
                      >
                        {"\u2715"}
                      </button>
                    </div>
                  ))}
                </div>
              )}
              <div className="row">
                <input
                  type="text"
                  className="profile-input"
                  placeholder={"Save current as\u2026"}
                  value={profileName}
                  onChange={(e) => setProfileName(e.target.value)}
                  onKeyDown={onNameKey}
                />
                <button
                  type="button"
                  className="btn btn-ghost btn-small"
                  disabled={!canSaveProfile}
                  title={hasTemplate ? "Save this calibration as a profile" : "Capture your name first"}
                  onClick={() => void saveProfile()}
                >
                  Save
                </button>
              </div>
            </div>

            <Readout title="Scan area (proxy px)" box={area} />
            {phase === "pick-name" && tRect && <Readout title="Name template (proxy px)" box={tRect} />}

            <div className={`thumb-box${hasTemplate ? " checkerboard" : ""}`}>
              {hasTemplate ? (
                <img
                  className="thumb-img"
                  alt="Name template"
                  src={`${assetUrl(project.templatePath)}?t=${templateStamp}`}
                />
              ) : (
                "Your name template will appear here."
              )}
            </div>

            <div className="options-group">
              <div className="options-title">Detection options</div>
              <p className="help">
                Set a broad candidate floor here, then use <strong>Review</strong> to filter the kill list live with no
                re-scan.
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
                  onChange={(e) => setOption({ threshold: Number(e.target.value) })}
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
                  onChange={(e) => setOption({ scanFps: Number(e.target.value) })}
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
                      onClick={() => setOption(modeFlags(m.mode))}
                    >
                      {m.label}
                    </button>
                  ))}
                </div>
                <p className="help">
                  <strong>Edge</strong> matches the name's shape regardless of what's behind the feed (recommended for
                  most gameplay).
                </p>
              </div>
              <label className="check-row">
                <input
                  type="checkbox"
                  checked={opts.fingerprint}
                  onChange={(e) => setOption({ fingerprint: e.target.checked })}
                />
                <span>
                  Distinguish kills by content — <strong>recommended</strong>; counts each distinct kill in a fast burst
                  instead of merging them as the feed scrolls.
                </span>
              </label>
            </div>

            <button type="button" className="btn btn-primary btn-block btn-large" disabled={!canScan} onClick={startScan}>
              {"Scan for kills  \u2192"}
            </button>
            {!canScan && <p className="hint">Finish steps 1–2 (capture your name) to enable scanning.</p>}

            <button type="button" className="btn btn-link" onClick={() => setDialogOpen(true)}>
              {"Change video\u2026"}
            </button>
          </aside>
        </div>
      </div>

      {dialogOpen && (
        <div
          className="dialog-overlay"
          data-testid="dialog-overlay"
          onClick={(e) => {
            if (e.target === e.currentTarget) setDialogOpen(false);
          }}
        >
          <div className="dialog" role="dialog" aria-modal="true" aria-labelledby="change-video-title">
            <h3 className="dialog-title" id="change-video-title">
              Change video?
            </h3>
            <p className="dialog-text">
              This discards your current calibration and returns to import. You'll need to re-process the next video (a
              few minutes).
            </p>
            <div className="dialog-actions">
              <button type="button" className="btn btn-ghost" onClick={() => setDialogOpen(false)}>
                Cancel
              </button>
              <button
                type="button"
                className="btn btn-danger"
                onClick={() => {
                  setDialogOpen(false);
                  goTo("import");
                }}
              >
                Change video
              </button>
            </div>
          </div>
        </div>
      )}
    </section>
  );
}
