import { useCallback, useEffect, useRef, useState } from "react";
import { invoke } from "./bridge";
import { errorText } from "./format";
import type { ClipArg } from "./export";
import { type Project, type WorkflowStepId, defaultExportEncoder, newProject, patchProject } from "./project";
import { resumeText, runStartup, saveInBackground, stepClick, stepperEntries } from "./shell";
import type { StepProps } from "./stepProps";
import { CalibrateScreen } from "./steps/Calibrate";
import { ImportScreen } from "./steps/Import";
import { ReviewScreen } from "./steps/Review";
import { ScanScreen } from "./steps/Scan";
import { useRenderJob } from "./useRenderJob";

export function AppRoot() {
  const [step, setStep] = useState<WorkflowStepId>("import");
  // The latest project, so that several patches in one turn build on each
  // other and each one is saved as the record it produced.
  const current = useRef<Project>(newProject(""));
  const [project, setProject] = useState<Project>(current.current);
  const [error, setError] = useState<string | null>(null);
  const [candidate, setCandidate] = useState<Project | null>(null);

  // Every change (a patch, a resume, a reset) is offered to the background
  // save, which writes only projects with events.
  const commit = useCallback((next: Project) => {
    current.current = next;
    setProject(next);
    saveInBackground(invoke, next);
  }, []);

  // The encoder the last proxy was made with, and whether the project's export
  // encoder is the user's own (picked, or stored in a resumed record) rather
  // than the default, which follows what the proxy found to work.
  const proxyEncoder = useRef<string | null>(null);
  const encoderChosen = useRef(false);

  const patch = useCallback(
    (changes: Partial<Project>) => {
      if ("encoder" in changes) encoderChosen.current = true;
      commit(patchProject(current.current, changes));
    },
    [commit],
  );
  const onProxyMade = useCallback(
    (encoder: string) => {
      proxyEncoder.current = encoder;
      const encoderDefault = defaultExportEncoder(encoder);
      if (!encoderChosen.current && current.current.encoder !== encoderDefault) {
        commit(patchProject(current.current, { encoder: encoderDefault }));
      }
    },
    [commit],
  );
  const goTo = useCallback((target: WorkflowStepId) => {
    setError(null);
    setStep(target);
  }, []);
  const onError = useCallback((e: unknown) => setError(errorText(e)), []);
  const renderJob = useRenderJob(onError);
  const exportMontage = useCallback(
    (clips: ClipArg[], onSuccess: (path: string) => void) => renderJob.start(current.current, clips, onSuccess),
    [renderJob.start],
  );
  const reset = useCallback(() => {
    encoderChosen.current = false;
    commit(newProject(current.current.workspace, proxyEncoder.current));
    setError(null);
    setStep("import");
  }, [commit]);

  const started = useRef(false);
  useEffect(() => {
    if (started.current) return;
    started.current = true;
    void runStartup(invoke, { patch, offerResume: setCandidate, onError });
  }, [patch, onError]);

  const resume = () => {
    if (!candidate) return;
    encoderChosen.current = true;
    commit(candidate);
    setCandidate(null);
    setError(null);
    setStep("review");
  };

  const onStepClick = (target: WorkflowStepId) => {
    const action = stepClick(target, step, project);
    if (action.kind === "refuse") setError(action.message);
    else if (action.kind === "enter") goTo(target);
  };

  const props: StepProps = { project, patch, goTo, onError, reset };

  return (
    <div className="app">
      <header className="topbar">
        <div className="brand">
          <img className="brand-mark" src="/logo.png" width={26} height={26} alt="" />
          <span className="brand-name">
            Vorlane<b className="brand-bold">Studio</b>
          </span>
        </div>
        <ol className="stepper" aria-label="Workflow steps">
          {stepperEntries(step, project).map((entry) => (
            <li className="stepper-item" key={entry.id}>
              <button
                type="button"
                className={`step${entry.active ? " active" : ""}${entry.done ? " done" : ""}${entry.locked ? " locked" : ""}`}
                title={entry.tooltip}
                aria-current={entry.active ? "step" : undefined}
                aria-disabled={entry.locked ? true : undefined}
                onClick={() => onStepClick(entry.id)}
              >
                <span className="step-bubble">{entry.bubble}</span>
                <span className="step-label">{entry.label}</span>
              </button>
            </li>
          ))}
        </ol>
      </header>

      {error !== null && (
        <div className="banner banner-error" role="alert">
          <span className="banner-icon" aria-hidden="true">
            !
          </span>
          <span className="banner-text">{error}</span>
          <button type="button" className="banner-dismiss" aria-label="Dismiss error" onClick={() => setError(null)}>
            ×
          </button>
        </div>
      )}

      {step === "import" && candidate !== null && (
        <div className="banner banner-resume" role="status">
          <span className="banner-text">{resumeText(candidate)}</span>
          <button type="button" className="btn btn-primary btn-small" onClick={resume}>
            Resume →
          </button>
          <button type="button" className="banner-dismiss" aria-label="Dismiss" onClick={() => setCandidate(null)}>
            ×
          </button>
        </div>
      )}

      <main className="stage">
        {step === "import" && <ImportScreen {...props} onProxyMade={onProxyMade} />}
        {step === "calibrate" && <CalibrateScreen {...props} />}
        {step === "scan" && <ScanScreen {...props} />}
        {step === "review" && <ReviewScreen {...props} render={renderJob.status} exportMontage={exportMontage} />}
      </main>

      <footer className="footer">
        <span className="footer-label">Workspace</span>
        {typeof project.workspace === "string" && project.workspace !== "" ? (
          <span className="footer-path mono" title={project.workspace}>
            {project.workspace}
          </span>
        ) : (
          <span className="footer-path">preparing…</span>
        )}
      </footer>
    </div>
  );
}
