// The only module that touches the native side. The shell injects
// window.__VLS_BRIDGE__ before any page script runs; everything here reads
// that object and nothing else of window.

export interface NativeBridge {
  invoke(cmd: string, args?: object): Promise<unknown>;
  listen(event: string, handler: (payload: unknown) => void): Promise<() => void>;
  convertFileSrc?(path: string, scheme: "stream" | "asset"): string;
}

declare global {
  interface Window {
    __VLS_BRIDGE__?: NativeBridge;
  }
}

function nativeBridge(): NativeBridge {
  const bridge = typeof window === "undefined" ? undefined : window.__VLS_BRIDGE__;
  if (!bridge) throw new Error("The native bridge is not available.");
  return bridge;
}

/** Runs a named native command; rejects with the command's failure value. */
export async function invoke<T = unknown>(cmd: string, args?: Record<string, unknown>): Promise<T> {
  return (await nativeBridge().invoke(cmd, args ?? {})) as T;
}

/**
 * Registers a listener for a native event. Resolves once the registration is
 * in place, with the function that removes it.
 */
export async function listenEvent<T = unknown>(event: string, handler: (payload: T) => void): Promise<() => void> {
  return nativeBridge().listen(event, (payload) => handler(payload as T));
}

function fileUrl(scheme: "stream" | "asset", path: string): string {
  const bridge = typeof window === "undefined" ? undefined : window.__VLS_BRIDGE__;
  if (bridge?.convertFileSrc) return bridge.convertFileSrc(path, scheme);
  return `${scheme}://localhost/${encodeURIComponent(path)}`;
}

/** URL of a local video under the stream scheme (byte ranges). */
export function streamUrl(path: string): string {
  return fileUrl("stream", path);
}

/** URL of a local image under the asset scheme. */
export function assetUrl(path: string): string {
  return fileUrl("asset", path);
}

/**
 * assetUrl with a time stamp, so that an image rewritten under the same name
 * is fetched again instead of shown from the cache.
 */
export function freshAssetUrl(path: string, nowMs: number = Date.now()): string {
  return `${assetUrl(path)}?t=${nowMs}`;
}

export interface FileFilter {
  name: string;
  extensions: string[];
}

function pathOrNull(answer: unknown): string | null {
  return typeof answer === "string" && answer !== "" ? answer : null;
}

/** Single-file open dialog; the chosen path, or null when cancelled. */
export async function openFileDialog(options: { title?: string; filters?: FileFilter[] } = {}): Promise<string | null> {
  const answer = await invoke("plugin:dialog|open", { ...options, multiple: false, directory: false });
  return pathOrNull(answer);
}

/** Save dialog; the chosen path, or null when cancelled. */
export async function saveFileDialog(
  options: { title?: string; defaultPath?: string; filters?: FileFilter[] } = {},
): Promise<string | null> {
  const answer = await invoke("plugin:dialog|save", { ...options });
  return pathOrNull(answer);
}

/** Yes/no question; true only for an explicit yes. */
export async function confirmDialog(message: string, title?: string): Promise<boolean> {
  const answer = await invoke("plugin:dialog|confirm", title === undefined ? { message } : { message, title });
  return answer === true;
}

/** Shows the file in the system's folder view. */
export async function revealFile(path: string): Promise<void> {
  await invoke("plugin:opener|reveal_item_in_dir", { path });
}
