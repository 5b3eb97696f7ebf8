import { useEffect, useRef, useState } from "react";
import { invoke, listenEvent } from "../bridge";
import { formatGrouped } from "../format";
import type { KillEvent } from "../project";
import type { StepProps } from "../stepProps";
import {
  type DetectProgress,
  MISSING_CALIBRATION_MESSAGE,
  detectArgs,
  expectedFrames,
  scanPercent,
  scanPercentLabel,
} from "./scanLogic";

export function ScanScreen({ project, patch, goTo, onError }: StepProps) {
  const [framesDone, setFramesDone] = useState(0);
  const [noKills, setNoKills] = useState(false);
  // A failed scan runs no more, so its view must not go on turning as if it did.
  const [failed, setFailed] = useState(false);
  const cancelSent = useRef(false);

  const sendCancel = () => {
    if (cancelSent.current) return;
    cancelSent.current = true;
    invoke("cancel_scan").catch(() => undefined);
  };

  // Every entry starts a scan with the project as it is on entry; leaving
  // the step, whichever way, stops it and drops its answer.
  useEffect(() => {
    let left = false;
    let unlisten: (() => void) | null = null;
    const removeListener = () => {
      const remove = unlisten;
      unlisten = null;
      remove?.();
    };

    const run = async () => {
      try {
        const args = detectArgs(project);
        if (args === null) throw new Error(MISSING_CALIBRATION_MESSAGE);
        const remove = await listenEvent<DetectProgress>("detect-progress", (payload) => {
          if (!left && typeof payload?.frame === "number") setFramesDone(payload.frame);
        });
        if (left) {
          remove();
          return;
        }
        unlisten = remove;
        const events = await invoke<KillEvent[]>("detect_kills", args);
        if (left) return;
        patch({ events });
        if (events.length > 0) goTo("review");
        else setNoKills(true);
      } catch (e) {
        if (!left) {
          setFailed(true);
          onError(e);
        }
      } finally {
        removeListener();
      }
    };
    void run();

    return () => {
      left = true;
      sendCancel();
      removeListener();
    };
    // The scan belongs to this visit: it reads the project once, on entry.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, []);

  const total = expectedFrames(project);
  const percent = scanPercent(framesDone, total);

  const cancel = () => {
    sendCancel();
    goTo("calibrate");
  };

  return (
    <section className="card">
      <div className="card-head">
        <h2 className="card-title">Scanning for kills</h2>
        <p className="card-subtitle">Matching your template across the footage. This runs on the proxy for speed.</p>
      </div>
      <div className="card-body">
        {noKills ? (
          <div className="empty-view">
            <div className="empty-icon" aria-hidden="true">
              ⌀
            </div>
            <h3 className="card-title">No kills detected</h3>
            <p className="help">
              Try lowering the match sensitivity, or redraw a tighter ROI around just your name/indicator, then scan
              again.
            </p>
            <div className="row">
              <button type="button" className="btn btn-primary" onClick={() => goTo("calibrate")}>
                Back to calibrate
              </button>
              <button type="button" className="btn btn-ghost" onClick={() => goTo("review")}>
                Review anyway
              </button>
            </div>
          </div>
        ) : (
          <>
            <div className="scan-live">
              {!failed && <span className="spinner" aria-hidden="true" />}
              <span className="scan-count">
                <span className="mono">{formatGrouped(framesDone)}</span> frames scanned
              </span>
            </div>
            <div className="progress">
              <div className="progress-track">
                <div className="progress-bar" style={{ width: `${percent}%` }} />
              </div>
              <span className="progress-label">{scanPercentLabel(percent)}</span>
            </div>
            <div className="row">
              <button type="button" className="btn btn-ghost" onClick={cancel}>
                Cancel
              </button>
            </div>
            <p className="help">Cancelling returns you to calibration; the running scan is discarded.</p>
          </>
        )}
      </div>
    </section>
  );
}
