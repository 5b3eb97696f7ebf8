import { describe, expect, it } from "vitest";
import {
  assetUrl,
  confirmDialog,
  freshAssetUrl,
  invoke,
  listenEvent,
  openFileDialog,
  revealFile,
  saveFileDialog,
  streamUrl,
} from "./bridge";
import { installFakeBridge } from "./test/fakeBridge";

describe("file URLs", () => {
  it.each([
    ["/home/u/.local/share/vls/_proxy.mp4", "%2Fhome%2Fu%2F.local%2Fshare%2Fvls%2F_proxy.mp4"],
    ["C:\\Users\\Ann\\ws\\_proxy.mp4", "C%3A%5CUsers%5CAnn%5Cws%5C_proxy.mp4"],
    ["/v/it's (final)!~*.mp4", "%2Fv%2Fit's%20(final)!~*.mp4"],
    ["/v/Müller 100%#?.mp4", "%2Fv%2FM%C3%BCller%20100%25%23%3F.mp4"],
    ["/v/日本.mkv", "%2Fv%2F%E6%97%A5%E6%9C%AC.mkv"],
  ])("%s", (path, encoded) => {
    // Without the bridge the same form is built here, so both agree.
    expect(streamUrl(path)).toBe(`stream://localhost/${encoded}`);
    expect(assetUrl(path)).toBe(`asset://localhost/${encoded}`);
    installFakeBridge();
    expect(streamUrl(path)).toBe(`stream://localhost/${encoded}`);
    expect(assetUrl(path)).toBe(`asset://localhost/${encoded}`);
    delete window.__VLS_BRIDGE__;
  });

  it("adds a time stamp so a rewritten image is fetched again", () => {
    expect(freshAssetUrl("/ws/_template.png", 1700000000123)).toBe(
      "asset://localhost/%2Fws%2F_template.png?t=1700000000123",
    );
  });
});

describe("commands", () => {
  it("sends an empty argument object by default and passes answers and failures through", async () => {
    const bridge = installFakeBridge();
    bridge.on("prepare_workspace", () => "/ws");
    bridge.on("probe_video", () => {
      throw "ffprobe failed";
    });
    await expect(invoke("prepare_workspace")).resolves.toBe("/ws");
    await expect(invoke("probe_video", { video: "/v.mp4" })).rejects.toBe("ffprobe failed");
    expect(bridge.calls).toEqual([
      { cmd: "prepare_workspace", args: {} },
      { cmd: "probe_video", args: { video: "/v.mp4" } },
    ]);
  });

  it("fails as a value, not a throw, when the native side is missing", async () => {
    const pending = invoke("prepare_workspace");
    await expect(pending).rejects.toThrow("The native bridge is not available.");
    await expect(listenEvent("detect-progress", () => undefined)).rejects.toThrow();
  });

  it("hands event payloads to the listener until it is removed", async () => {
    const bridge = installFakeBridge();
    const seen: unknown[] = [];
    const remove = await listenEvent("render-progress", (p) => seen.push(p));
    bridge.emit("render-progress", { done: 1, total: 3 });
    remove();
    bridge.emit("render-progress", { done: 2, total: 3 });
    expect(seen).toEqual([{ done: 1, total: 3 }]);
  });
});

describe("dialogs", () => {
  it.each([
    ["a path", "/v/a.mp4", "/v/a.mp4"],
    ["cancelled", null, null],
    ["an empty answer", "", null],
    ["a list", ["/v/a.mp4"], null],
  ])("open answers %s", async (_what, answer, path) => {
    const bridge = installFakeBridge().on("plugin:dialog|open", () => answer);
    const filters = [{ name: "Video", extensions: ["mp4"] }];
    await expect(openFileDialog({ filters })).resolves.toBe(path);
    expect(bridge.calls[0]).toEqual({
      cmd: "plugin:dialog|open",
      args: { filters, multiple: false, directory: false },
    });
  });

  it("save sends the default path and answers the chosen one or null", async () => {
    const bridge = installFakeBridge();
    bridge.on("plugin:dialog|save", (a) => (a.defaultPath === "/ws/montage.mp4" ? "/out/m.mp4" : null));
    await expect(saveFileDialog({ defaultPath: "/ws/montage.mp4" })).resolves.toBe("/out/m.mp4");
    await expect(saveFileDialog({ defaultPath: "/elsewhere" })).resolves.toBeNull();
    expect(bridge.calls[0].args).toEqual({ defaultPath: "/ws/montage.mp4" });
  });

  it.each([
    [true, true],
    [false, false],
    ["true", false],
    [null, false],
  ])("confirm answering %j is %s", async (answer, yes) => {
    const bridge = installFakeBridge().on("plugin:dialog|confirm", () => answer);
    await expect(confirmDialog("Remove this clip?")).resolves.toBe(yes);
    expect(bridge.calls[0].args).toEqual({ message: "Remove this clip?" });
  });

  it("reveal names the one file", async () => {
    const bridge = installFakeBridge().on("plugin:opener|reveal_item_in_dir", () => null);
    await revealFile("/out/montage.mp4");
    expect(bridge.calls).toEqual([{ cmd: "plugin:opener|reveal_item_in_dir", args: { path: "/out/montage.mp4" } }]);
  });
});
