import { useEffect, useRef, useState } from "react";
import { invoke, listenEvent, openFileDialog } from "../bridge";
import { baseName } from "../format";
import { focusHasFallen } from "../focusAfterStep";
import { type VideoInfo, WORK_FILES, workspaceFile } from "../project";
import type { ImportProps } from "../stepProps";
import {
  PROXY_HEIGHT,
  type ProxyProgress,
  VIDEO_FILTERS,
  pickedVideoPatch,
  progressBase,
  proxyPercent,
  proxyProgressLabel,
  videoKeyChip,
} from "./importLogic";

interface JobToken {
  cancelled: boolean;
}

export function ImportScreen({ project, patch, goTo, onError, onProxyMade }: ImportProps) {
  const [probing, setProbing] = useState(false);
  const [building, setBuilding] = useState(false);
  const [percent, setPercent] = useState(0);
  const [encoder, setEncoder] = useState("");
  const job = useRef<JobToken | null>(null);
  const left = useRef(false);
  const prepareButton = useRef<HTMLButtonElement>(null);
  // Bumped when a probe has answered while focus lay on no control (the pick
  // button is disabled while the probe runs): the keyboard goes on at
  // "Prepare for editing" once it shows.
  const [probed, setProbed] = useState(0);
  useEffect(() => {
    if (probed > 0) prepareButton.current?.focus();
  }, [probed]);

  useEffect(() => {
    left.current = false;
    return () => {
      // Leaving the step stops a running build; the native job removes its
      // partial output, and its "cancelled" failure is never shown.
      left.current = true;
      const running = job.current;
      if (running) {
        running.cancelled = true;
        job.current = null;
        invoke("cancel_proxy").catch(() => undefined);
      }
    };
  }, []);

  const pickVideo = async () => {
    const currentSource = project.sourcePath;
    let path: string | null;
    try {
      path = await openFileDialog({ filters: VIDEO_FILTERS });
    } catch (e) {
      if (!left.current) onError(e);
      return;
    }
    if (path === null || left.current) return;
    patch(pickedVideoPatch(currentSource, path));
    setProbing(true);
    try {
      const info = await invoke<VideoInfo>("probe_video", { video: path });
      if (!left.current) {
        patch({ videoInfo: info });
        if (focusHasFallen()) setProbed((n) => n + 1);
      }
    } catch (e) {
      if (!left.current) onError(e);
    } finally {
      setProbing(false);
    }
  };

  const buildProxy = async () => {
    const { sourcePath, videoInfo, workspace } = project;
    if (!sourcePath || !videoInfo || !workspace) return;
    const base = progressBase(videoInfo.duration);
    const out = workspaceFile(workspace, WORK_FILES.proxy);
    const token: JobToken = { cancelled: false };
    job.current = token;
    setBuilding(true);
    setPercent(0);
    setEncoder("");
    const live = () => job.current === token && !token.cancelled;
    let unlisten: (() => void) | null = null;
    let usedEncoder = "";
    try {
      unlisten = await listenEvent<ProxyProgress>("proxy-progress", (payload) => {
        if (!live()) return;
        setPercent(proxyPercent(payload, base));
        if (typeof payload?.encoder === "string" && payload.encoder !== "") {
          usedEncoder = payload.encoder;
          setEncoder(usedEncoder);
        }
      });
      if (token.cancelled) return;
      await invoke("make_proxy", { source: sourcePath, out, height: PROXY_HEIGHT });
      if (live()) {
        job.current = null;
        setBuilding(false);
        patch({ proxyPath: out });
        onProxyMade(usedEncoder);
        goTo("calibrate");
      }
    } catch (e) {
      if (!token.cancelled) onError(e);
    } finally {
      unlisten?.();
      if (job.current === token) {
        job.current = null;
        setBuilding(false);
      }
    }
  };

  const info = project.videoInfo;
  const hasSource = project.sourcePath !== "";

  return (
    <section className="card">
      <div className="card-head">
        <h2 className="card-title">Import gameplay</h2>
        <p className="card-subtitle">Load the raw capture you want to turn into a highlight montage.</p>
      </div>
      <div className="card-body">
        <div className="row">
          <button type="button" className="btn btn-primary" disabled={probing || building} onClick={pickVideo}>
            {hasSource ? "Choose a different video" : "Open gameplay video"}
          </button>
          {hasSource && (
            <span className="import-file mono" title={project.sourcePath}>
              {baseName(project.sourcePath)}
            </span>
          )}
        </div>

        {probing && <p className="help">Reading video metadata...</p>}

        {info && (
          <div className="chips">
            <span className="chip chip-key">{videoKeyChip(info)}</span>
            <span className="chip">{info.vcodec}</span>
            <span className="chip">{info.hasAudio ? "audio" : "no audio"}</span>
            {info.vfr && <span className="chip chip-warn">VFR</span>}
          </div>
        )}

        {info && (
          <>
            <button
              ref={prepareButton}
              type="button"
              className="btn btn-primary btn-block btn-large"
              disabled={building}
              onClick={buildProxy}
            >
              {building ? "Preparing proxy..." : "Prepare for editing"}
            </button>
            {building && (
              <div className="progress">
                <div className="progress-track">
                  <div className="progress-bar" style={{ width: `${percent}%` }} />
                </div>
                <span className="progress-label">{proxyProgressLabel(percent, encoder)}</span>
              </div>
            )}
            <p className="help">
              A lightweight 1080p copy is built for fast, smooth scrubbing and detection. The original stays untouched
              and is used for the final export.
            </p>
          </>
        )}

        <div className="note">
          <span className="note-dot" aria-hidden="true" />
          <span>Everything runs locally on your machine. Working files are saved under your workspace folder.</span>
        </div>
      </div>
    </section>
  );
}
