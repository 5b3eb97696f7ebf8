import { useRef, useState } from "react";
import { assetUrl, invoke } from "../bridge";
import { type Roi, WORK_FILES, workspaceFile } from "../project";
import type { StepProps } from "../stepProps";
import { useShownRef } from "../useShownRef";
import { useFallenFocusOnShow } from "../focusAfterStep";
import { ChangeVideoDialog } from "../calibrate/ChangeVideoDialog";
import { DetectionOptions } from "../calibrate/DetectionOptions";
import { FramePicker } from "../calibrate/FramePicker";
import { templateRect } from "../calibrate/geometry";
import { type DetectorOptions, optionsOf } from "../calibrate/options";
import type { CalibrationPhase } from "../calibrate/phase";
import { type CalibrationProfile, profilePatch } from "../calibrate/profiles";
import { ProfilesPanel } from "../calibrate/ProfilesPanel";
import { Readout } from "../calibrate/Readout";
import { StepChips } from "../calibrate/StepChips";
import { StripPicker } from "../calibrate/StripPicker";
import { useProxyFrameSize } from "../calibrate/useProxyFrameSize";
import { useTransport } from "../calibrate/useTransport";

export type { CalibrationPhase } from "../calibrate/phase";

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

  const card = useRef<HTMLElement>(null);
  // Arriving from the proxy build, the keyboard starts at the player.
  useFallenFocusOnShow(card);
  const videoRef = useRef<HTMLVideoElement>(null);
  const changeVideoLink = useRef<HTMLButtonElement>(null);
  const transport = useTransport(videoRef, project.videoInfo?.duration ?? 0);
  const frameSize = useProxyFrameSize(project.proxyPath);
  // Answers that arrive after the step was left must not touch its state.
  const shown = useShownRef();

  const { workspace, proxyPath } = project;
  const hasTemplate = project.templatePath !== "";
  const tRect = templateRect(area, nameBox);

  // ----- capture and name -----

  const capture = async () => {
    const video = videoRef.current;
    if (!video || !area || !proxyPath || !workspace) return;
    video.pause();
    const out = workspaceFile(workspace, WORK_FILES.scanCrop);
    setCapturing(true);
    // The moment is taken from the frame on the screen: the player is put on
    // the frame its time names and the frame commands get that frame's own
    // start, which ffmpeg reads as that frame (a time inside it would give
    // the next one).
    const { time: t } = await transport.holdFrame();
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

  // Starting a new name box drops the saved name at once.
  const beginNameBox = () => {
    if (project.templatePath) {
      patch({ templatePath: "" });
      setTemplateStamp(0);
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

  // The scan takes the area as it is drawn now, which may differ from the one
  // the name was cut in; after a click on the video that is none, and the
  // Scan step then says what is missing.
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

  // ----- view -----

  const canScan = hasTemplate && project.roi != null;

  return (
    <section ref={card} className="card">
      <div className="card-head">
        <h2 className="card-title">Calibrate the kill detector</h2>
        <StepChips phase={phase} captured={stripPath !== ""} hasTemplate={hasTemplate} canScan={canScan} />
      </div>

      <div className="card-body">
        <div className="calib-grid">
          <div className="picker-col">
            <FramePicker
              shown={phase === "scan-area"}
              videoRef={videoRef}
              proxyPath={proxyPath}
              transport={transport}
              frameSize={frameSize}
              area={area}
              onArea={setArea}
              capturing={capturing}
              onCapture={capture}
            />
            {phase === "pick-name" && (
              <StripPicker
                stripSrc={`${assetUrl(stripPath)}?t=${stripStamp}`}
                nameBox={nameBox}
                onNameBox={setNameBox}
                onBeginBox={beginNameBox}
                hasTemplate={hasTemplate}
                savingName={savingName}
                onUseName={saveName}
                onRedraw={redraw}
                onBack={() => setPhase("scan-area")}
              />
            )}
          </div>

          <aside className="controls-col">
            <ProfilesPanel project={project} opts={opts} onLoad={loadProfile} onError={onError} />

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

            <DetectionOptions opts={opts} onChange={setOption} />

            <div className="sticky-action">
              <button
                type="button"
                className="btn btn-primary btn-block btn-large"
                disabled={!canScan}
                onClick={startScan}
              >
                {"Scan for kills  \u2192"}
              </button>
              {!canScan && <p className="hint">Finish steps 1–2 (capture your name) to enable scanning.</p>}
            </div>

            <button ref={changeVideoLink} type="button" className="btn btn-link" onClick={() => setDialogOpen(true)}>
              {"Change video\u2026"}
            </button>
          </aside>
        </div>
      </div>

      {dialogOpen && (
        <ChangeVideoDialog
          onCancel={() => setDialogOpen(false)}
          returnFocus={() => changeVideoLink.current}
          onConfirm={() => {
            setDialogOpen(false);
            goTo("import");
          }}
        />
      )}
    </section>
  );
}
