// The application's one montage render. It belongs to the frame, not to the
// Review screen: the render goes on when the step is left, and a screen that
// comes back must see it running, or a second render would write into the
// same segment folder as the first.
import { useCallback, useRef, useState } from "react";
import { invoke, listenEvent, saveFileDialog } from "./bridge";
import { type ClipArg, IDLE_RENDER, type RenderStatus, runExport } from "./export";
import type { Project } from "./project";

export interface RenderJob {
  status: RenderStatus;
  /**
   * Exports the clips of the project unless an export is already under way
   * (its save dialog included); `onSuccess` receives the written path.
   */
  start: (project: Project, clips: ClipArg[], onSuccess: (path: string) => void) => void;
}

export function useRenderJob(onError: (error: unknown) => void): RenderJob {
  const [status, setStatus] = useState<RenderStatus>(IDLE_RENDER);
  const busy = useRef(false);

  const start = useCallback(
    (project: Project, clips: ClipArg[], onSuccess: (path: string) => void) => {
      if (busy.current) return;
      busy.current = true;
      void runExport({ saveFileDialog, listenEvent, invoke }, project, clips, {
        onStart: (total) => setStatus({ running: true, done: 0, total }),
        onProgress: (p) => setStatus({ running: true, done: p.done, total: p.total }),
        onSuccess,
        onEnd: () => setStatus(IDLE_RENDER),
        onError,
      }).finally(() => {
        busy.current = false;
      });
    },
    [onError],
  );

  return { status, start };
}
