// A stand-in for the object the native shell injects. Commands stay pending
// until a test answers them (or a responder set with `on` does); listener
// registrations complete at once unless held. `log` records the order of
// registrations, removals and commands, which several rules depend on.
import type { NativeBridge } from "../bridge";

interface Deferred {
  resolve: (value: unknown) => void;
  reject: (error: unknown) => void;
}

export interface Call {
  cmd: string;
  args: Record<string, unknown>;
}

type Responder = (args: Record<string, unknown>) => unknown;

export class FakeBridge implements NativeBridge {
  readonly calls: Call[] = [];
  readonly log: string[] = [];
  private readonly pending: { cmd: string; deferred: Deferred }[] = [];
  private readonly responders = new Map<string, Responder>();
  private readonly handlers = new Map<string, Set<(payload: unknown) => void>>();
  private readonly heldListens: { event: string; finish: () => void }[] = [];
  holdListens = false;

  /** Answers every later call of `cmd` through `respond`; a throw becomes the failure. */
  on(cmd: string, respond: Responder): this {
    this.responders.set(cmd, respond);
    return this;
  }

  invoke(cmd: string, args?: object): Promise<unknown> {
    const a = (args ?? {}) as Record<string, unknown>;
    this.calls.push({ cmd, args: a });
    this.log.push(`invoke ${cmd}`);
    const respond = this.responders.get(cmd);
    if (respond) {
      try {
        return Promise.resolve(respond(a));
      } catch (e) {
        return Promise.reject(e);
      }
    }
    return new Promise((resolve, reject) => this.pending.push({ cmd, deferred: { resolve, reject } }));
  }

  listen(event: string, handler: (payload: unknown) => void): Promise<() => void> {
    const register = () => {
      let set = this.handlers.get(event);
      if (!set) this.handlers.set(event, (set = new Set()));
      // Each registration is its own entry, even for the same function.
      const entry = (payload: unknown) => handler(payload);
      set.add(entry);
      this.log.push(`listen ${event}`);
      let removed = false;
      return () => {
        if (removed) return;
        removed = true;
        set!.delete(entry);
        this.log.push(`unlisten ${event}`);
      };
    };
    if (!this.holdListens) return Promise.resolve(register());
    return new Promise((resolve) => this.heldListens.push({ event, finish: () => resolve(register()) }));
  }

  convertFileSrc(path: string, scheme: "stream" | "asset"): string {
    return `${scheme}://localhost/${encodeURIComponent(path)}`;
  }

  /** Completes the oldest held registration. */
  releaseListen(): void {
    const held = this.heldListens.shift();
    if (!held) throw new Error("no listener registration is held");
    held.finish();
  }

  emit(event: string, payload: unknown): void {
    for (const h of [...(this.handlers.get(event) ?? [])]) h(payload);
  }

  listenerCount(event: string): number {
    return this.handlers.get(event)?.size ?? 0;
  }

  callsOf(cmd: string): Call[] {
    return this.calls.filter((c) => c.cmd === cmd);
  }

  isPending(cmd: string): boolean {
    return this.pending.some((p) => p.cmd === cmd);
  }

  private take(cmd: string): Deferred {
    const i = this.pending.findIndex((p) => p.cmd === cmd);
    if (i < 0) throw new Error(`no pending call of ${cmd}`);
    return this.pending.splice(i, 1)[0].deferred;
  }

  /** Answers the oldest pending call of `cmd`. */
  answer(cmd: string, value: unknown): void {
    this.take(cmd).resolve(value);
  }

  /** Fails the oldest pending call of `cmd`. */
  fail(cmd: string, error: unknown): void {
    this.take(cmd).reject(error);
  }
}

export function installFakeBridge(): FakeBridge {
  const bridge = new FakeBridge();
  window.__VLS_BRIDGE__ = bridge;
  return bridge;
}
