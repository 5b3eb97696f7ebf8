// Logic of the frame around the steps: start-up, the resume check, the
// background save and the stepper's states. Kept free of React so that the
// rules can be tested on their own.
import {
  type Project,
  type WorkflowStepId,
  WORKFLOW_STEPS,
  newProject,
  normaliseProject,
  projectToJson,
  resumePathsToCheck,
  shouldSaveProject,
  stepLockMessage,
} from "./project";

export type Invoke = <T = unknown>(cmd: string, args?: Record<string, unknown>) => Promise<T>;

export interface StartupHooks {
  /** Merges into the shell's project (the workspace, here). */
  patch: (changes: Partial<Project>) => void;
  /** Offers a stored project for resuming. */
  offerResume: (candidate: Project) => void;
  /** Shows a failure in the error banner. */
  onError: (error: unknown) => void;
}

export const UNREADABLE_PROJECT_MESSAGE = "The saved project (project.json) is not valid JSON and cannot be resumed.";

/**
 * prepare_workspace, then load_project and, for a stored record with events,
 * a check that its proxy and template still exist. The stored record is read
 * through the normaliser, since the file may have been written by hand or by
 * another version. The first failure ends the sequence and is reported; what
 * was patched before it stays.
 */
export async function runStartup(invoke: Invoke, hooks: StartupHooks): Promise<void> {
  try {
    const workspace = await invoke<string>("prepare_workspace");
    hooks.patch({ workspace });
    const text = await invoke<string | null>("load_project", { dir: workspace });
    if (text === null || text === undefined || text === "") return;
    let parsed: unknown;
    try {
      parsed = JSON.parse(text);
    } catch {
      throw new Error(UNREADABLE_PROJECT_MESSAGE);
    }
    const record = normaliseProject(parsed, newProject(workspace));
    const paths = resumePathsToCheck(record);
    if (paths === null) return;
    const [proxyThere, templateThere] = await Promise.all([
      invoke<boolean>("path_exists", { path: paths.proxyPath }),
      invoke<boolean>("path_exists", { path: paths.templatePath }),
    ]);
    if (proxyThere === true && templateThere === true) hooks.offerResume(record as Project);
  } catch (error) {
    hooks.onError(error);
  }
}

/**
 * Writes project.json when the project is worth keeping. Fire and forget:
 * the native side applies saves in the order they arrive, and a failed save
 * must never disturb the user's work.
 */
export function saveInBackground(invoke: Invoke, project: Project): void {
  if (!shouldSaveProject(project)) return;
  let pending: Promise<unknown>;
  try {
    pending = invoke("save_project", { dir: project.workspace, json: projectToJson(project) });
  } catch {
    return;
  }
  pending.catch(() => undefined);
}

export interface StepperEntry {
  id: WorkflowStepId;
  label: string;
  active: boolean;
  done: boolean;
  locked: boolean;
  bubble: string;
  tooltip: string;
}

export function stepperEntries(current: WorkflowStepId, project: Project): StepperEntry[] {
  const c = WORKFLOW_STEPS.findIndex((s) => s.id === current);
  return WORKFLOW_STEPS.map((step, i) => {
    const lock = stepLockMessage(step.id, project);
    const done = i < c;
    return {
      id: step.id,
      label: step.label,
      active: i === c,
      done,
      locked: lock !== null && i !== c,
      bubble: done ? "✓" : String(i + 1),
      tooltip: lock ?? `Go to ${step.label}`,
    };
  });
}

export type StepClick = { kind: "stay" } | { kind: "refuse"; message: string } | { kind: "enter" };

/** What a click on a stepper entry does. */
export function stepClick(target: WorkflowStepId, current: WorkflowStepId, project: Project): StepClick {
  if (target === current) return { kind: "stay" };
  const lock = stepLockMessage(target, project);
  if (lock !== null) return { kind: "refuse", message: lock };
  return { kind: "enter" };
}

/** The resume banner's text. */
export function resumeText(candidate: Project): string {
  const count = Array.isArray(candidate.events) ? candidate.events.length : 0;
  return `Resume last session — ${count} kills detected.`;
}
