// Runs one step screen the way the shell does: it holds the project, applies
// patches, records errors and step changes, and removes the screen when
// another step is entered (or when `leave` is called).
import { act, render } from "@testing-library/react";
import type { ComponentType } from "react";
import { useState } from "react";
import { errorText } from "../format";
import { type Project, type WorkflowStepId, patchProject } from "../project";
import type { ImportProps } from "../stepProps";

export interface HarnessState {
  project: Project;
  step: WorkflowStepId;
  errors: string[];
  goTos: WorkflowStepId[];
  patches: Partial<Project>[];
  /** The encoders of the proxies the screen reported as made. */
  proxiesMade: string[];
}

// Typed with Import's extra so that every screen fits; the others ignore it.
export function renderStep(Screen: ComponentType<ImportProps>, own: WorkflowStepId, initial: Project) {
  const state: HarnessState = { project: initial, step: own, errors: [], goTos: [], patches: [], proxiesMade: [] };
  let setStep: (s: WorkflowStepId) => void = () => undefined;

  function Harness() {
    const [project, setProject] = useState(initial);
    const [step, setStepState] = useState<WorkflowStepId>(own);
    state.project = project;
    state.step = step;
    setStep = (s) => {
      state.step = s;
      setStepState(s);
    };
    const props: ImportProps = {
      project,
      patch: (changes) => {
        state.patches.push(changes);
        setProject((p) => {
          const next = patchProject(p, changes);
          state.project = next;
          return next;
        });
      },
      goTo: (s) => {
        state.goTos.push(s);
        setStep(s);
      },
      onError: (e) => state.errors.push(errorText(e)),
      reset: () => undefined,
      onProxyMade: (encoder) => state.proxiesMade.push(encoder),
    };
    return step === own ? <Screen {...props} /> : <div data-testid="elsewhere">{step}</div>;
  }

  const view = render(<Harness />);
  return {
    ...view,
    state,
    /** Leaves the step as the stepper would. */
    leave: (to: WorkflowStepId = own === "import" ? "calibrate" : "import") => act(() => setStep(to)),
    /** Enters the step again, with a new screen. */
    enter: () => act(() => setStep(own)),
  };
}

/** Lets pending promise callbacks run, inside act. */
export const settle = () => act(() => new Promise<void>((r) => setTimeout(r, 0)));
