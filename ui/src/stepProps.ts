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
