// A step screen for shell tests: shows which step is drawn and exposes the
// shell's operations as buttons, so the frame can be tested apart from the
// real screens.
import type { Project, WorkflowStepId } from "../project";
import type { ImportProps } from "../stepProps";

export const probeActions: {
  patch?: Partial<Project>;
  /** A second patch sent in the same turn by "probe patch twice". */
  patch2?: Partial<Project>;
  error?: unknown;
  goTo?: WorkflowStepId;
  /** The encoder "probe proxy made" reports. */
  proxyEncoder?: string;
} = {};

export function probeScreen(name: string) {
  // Every screen is drawn with this; only Import is handed onProxyMade.
  return function ProbeScreen({ project, patch, goTo, onError, reset, onProxyMade }: Partial<ImportProps> & Omit<ImportProps, "onProxyMade">) {
    return (
      <div data-testid="probe-screen" data-step={name}>
        <pre data-testid="probe-project">{JSON.stringify(project)}</pre>
        <button type="button" onClick={() => patch(probeActions.patch ?? {})}>
          probe patch
        </button>
        <button
          type="button"
          onClick={() => {
            patch(probeActions.patch ?? {});
            patch(probeActions.patch2 ?? {});
          }}
        >
          probe patch twice
        </button>
        <button type="button" onClick={() => onError(probeActions.error)}>
          probe error
        </button>
        <button type="button" onClick={() => goTo(probeActions.goTo ?? "import")}>
          probe goTo
        </button>
        <button type="button" onClick={reset}>
          probe reset
        </button>
        <button type="button" onClick={() => onProxyMade?.(probeActions.proxyEncoder ?? "")}>
          probe proxy made
        </button>
      </div>
    );
  };
}
