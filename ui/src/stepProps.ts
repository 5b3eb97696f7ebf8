import type { ClipArg, RenderStatus } from "./export";
import type { Project, WorkflowStepId } from "./project";

/** What the shell hands to every step screen, with the current project. */
export interface StepProps {
  project: Project;
  /** Shallow merge into the project; triggers the background save. */
  patch: (changes: Partial<Project>) => void;
  /** Clears the error banner and enters the step, with no lock check. */
  goTo: (step: WorkflowStepId) => void;
  /** Shows errorText of the value in the error banner. */
  onError: (error: unknown) => void;
  /** Fresh project with the same workspace, back on Import. */
  reset: () => void;
}

/** Import's extra: the shell learns which encoder made the proxy. */
export interface ImportProps extends StepProps {
  /** A proxy has been made with this encoder. */
  onProxyMade: (encoder: string) => void;
}

/** Review's extras: the application's one render, which outlives the screen. */
export interface ReviewProps extends StepProps {
  render: RenderStatus;
  /** Starts an export unless one runs; `onSuccess` gets the written path. */
  exportMontage: (clips: ClipArg[], onSuccess: (path: string) => void) => void;
}
