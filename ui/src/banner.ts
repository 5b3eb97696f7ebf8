// The error banner: which action's failure it shows, so that the next
// success of the same kind of action can take it away. A banner that stayed
// over a later success would tell the user that the good result failed.
import { errorText } from "./format";

/** The kinds of user action whose failures reach the banner. */
export type ActionKind =
  | "open-video"
  | "proxy"
  | "capture"
  | "name"
  | "profiles"
  | "scan"
  | "export"
  | "reveal"
  | "regenerate";

export interface Banner {
  text: string;
  /** The action that failed; none for a message no later success answers (start-up, a locked step). */
  kind: ActionKind | null;
}

export function failureBanner(error: unknown, kind: ActionKind | null = null): Banner {
  return { text: errorText(error), kind };
}

/** The banner after an action of `kind` succeeded: gone when it showed that kind's failure. */
export function bannerAfterSuccess(banner: Banner | null, kind: ActionKind): Banner | null {
  return banner !== null && banner.kind === kind ? null : banner;
}
