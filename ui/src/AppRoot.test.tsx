import { act, render, screen, within } from "@testing-library/react";
import userEvent from "@testing-library/user-event";
import { beforeEach, describe, expect, it, vi } from "vitest";
import { AppRoot } from "./AppRoot";
import { type KillEvent, newProject, patchProject, projectToJson } from "./project";
import { UNREADABLE_PROJECT_MESSAGE } from "./shell";
import { type FakeBridge, installFakeBridge } from "./test/fakeBridge";
import { probeActions } from "./test/ProbeScreen";

vi.mock("./steps/Import", async () => ({ ImportScreen: (await import("./test/ProbeScreen")).probeScreen("import") }));
vi.mock("./steps/Calibrate", async () => ({
  CalibrateScreen: (await import("./test/ProbeScreen")).probeScreen("calibrate"),
}));
vi.mock("./steps/Scan", async () => ({ ScanScreen: (await import("./test/ProbeScreen")).probeScreen("scan") }));
vi.mock("./steps/Review", async () => ({ ReviewScreen: (await import("./test/ProbeScreen")).probeScreen("review") }));

const EVENT: KillEvent = { t: 1, tEnd: 2, confidence: 0.9, frameHits: 2, x: 0, y: 0, x0: 0, y0: 0 };
// Keys out of the record's usual order, an unknown key, and the workspace of an earlier run.
const STORED =
  '{"events":[{"t":1,"tEnd":2,"confidence":0.9,"frameHits":2,"x":0,"y":0,"x0":0,"y0":0},' +
  '{"t":5,"tEnd":6,"confidence":0.7,"frameHits":1,"x":0,"y":0,"x0":0,"y0":0}],' +
  '"workspace":"/stored-ws","proxyPath":"/ws/_proxy.mp4","templatePath":"/ws/_template.png","note":"kept"}';

const settle = () => act(() => new Promise<void>((r) => setTimeout(r, 0)));

function startWith(bridge: FakeBridge, stored: string | null, filesThere = true) {
  bridge.on("prepare_workspace", () => "/ws");
  bridge.on("load_project", () => stored);
  bridge.on("path_exists", () => filesThere);
  bridge.on("save_project", () => null);
}

const currentStep = () => screen.getByTestId("probe-screen").getAttribute("data-step");
const stepButton = (label: string) =>
  within(screen.getByRole("list", { name: "Workflow steps" })).getByRole("button", { name: new RegExp(label) });
const shownProject = () => JSON.parse(screen.getByTestId("probe-project").textContent ?? "null");

describe("AppRoot", () => {
  let bridge: FakeBridge;
  beforeEach(() => {
    bridge = installFakeBridge();
    for (const k of Object.keys(probeActions)) delete probeActions[k as keyof typeof probeActions];
  });

  it("shows the workspace once prepared and offers a resumable project on Import", async () => {
    startWith(bridge, STORED);
    render(<AppRoot />);
    expect(screen.getByText("preparing…")).toBeTruthy();
    await settle();
    const path = screen.getByText("/ws");
    expect(path.getAttribute("title")).toBe("/ws");
    expect(screen.queryByText("preparing…")).toBeNull();
    expect(screen.getByRole("status").textContent).toContain("Resume last session — 2 kills detected.");
    expect(currentStep()).toBe("import");
    // Start-up alone never writes the project.
    expect(bridge.callsOf("save_project")).toHaveLength(0);
  });

  it("resumes the stored record as it was written and saves it back unchanged", async () => {
    startWith(bridge, STORED);
    const user = userEvent.setup();
    render(<AppRoot />);
    await settle();
    probeActions.error = "old failure";
    await user.click(screen.getByRole("button", { name: "probe error" }));
    expect(screen.getByRole("alert").textContent).toContain("old failure");

    await user.click(screen.getByRole("button", { name: "Resume →" }));
    expect(currentStep()).toBe("review");
    expect(screen.queryByRole("alert")).toBeNull();
    expect(screen.queryByRole("status")).toBeNull();
    // The stored keys keep their place and order, the unknown one too; the missing ones follow.
    const resumed = JSON.stringify(shownProject());
    expect(resumed.startsWith(STORED.slice(0, -1) + ",")).toBe(true);
    expect(shownProject()).toEqual({ ...newProject("/ws"), ...JSON.parse(STORED) });
    // The resume is a change of a project with events: it is written as shown.
    expect(bridge.callsOf("save_project").map((c) => c.args)).toEqual([{ dir: "/stored-ws", json: resumed }]);
    expect(stepButton("Review & Export").getAttribute("aria-current")).toBe("step");
  });

  it.each([
    ["a file of the stored project is gone", STORED, false],
    ["the stored project has no events", '{"events":[],"proxyPath":"/p","templatePath":"/t"}', true],
    ["there is no stored project", null, true],
  ])("offers nothing and says nothing when %s", async (_what, stored, filesThere) => {
    startWith(bridge, stored, filesThere);
    render(<AppRoot />);
    await settle();
    expect(screen.getByText("/ws")).toBeTruthy();
    expect(screen.queryByRole("status")).toBeNull();
    expect(screen.queryByRole("alert")).toBeNull();
  });

  it("shows an unreadable project.json in the banner, stays usable and can dismiss it", async () => {
    startWith(bridge, "{not json");
    const user = userEvent.setup();
    render(<AppRoot />);
    await settle();
    expect(screen.getByRole("alert").textContent).toContain(UNREADABLE_PROJECT_MESSAGE);
    expect(screen.queryByRole("status")).toBeNull();
    expect(screen.getByText("/ws")).toBeTruthy();
    await user.click(screen.getByRole("button", { name: "Dismiss error" }));
    expect(screen.queryByRole("alert")).toBeNull();
  });

  // The banner goes only by the "×", a step entered with goTo, a resume or a
  // reset; what a screen does after the failure leaves it standing.
  it("keeps a failure's banner over later changes of the project until it is dismissed", async () => {
    startWith(bridge, null);
    const user = userEvent.setup();
    render(<AppRoot />);
    await settle();
    probeActions.error = "ffprobe failed: Invalid data found when processing input";
    await user.click(screen.getByRole("button", { name: "probe error" }));

    probeActions.patch = { videoInfo: { width: 1, height: 1, duration: 1, fps: 1, vcodec: "h264", hasAudio: false, vfr: false } };
    probeActions.patch2 = { events: [EVENT] };
    await user.click(screen.getByRole("button", { name: "probe patch twice" }));
    probeActions.proxyEncoder = "libx264";
    await user.click(screen.getByRole("button", { name: "probe proxy made" }));
    expect(shownProject().events).toEqual([EVENT]);
    expect(screen.getByRole("alert").textContent).toContain("ffprobe failed: Invalid data found when processing input");

    // A later failure takes the banner's place.
    probeActions.error = new Error("no such frame");
    await user.click(screen.getByRole("button", { name: "probe error" }));
    expect(screen.getByRole("alert").textContent).toContain("no such frame");
    expect(screen.getByRole("alert").textContent).not.toContain("ffprobe");

    await user.click(screen.getByRole("button", { name: "Dismiss error" }));
    expect(screen.queryByRole("alert")).toBeNull();
  });

  it("keeps showing preparing… when the workspace cannot be prepared", async () => {
    bridge.on("prepare_workspace", () => {
      throw "no home folder";
    });
    render(<AppRoot />);
    await settle();
    expect(screen.getByRole("alert").textContent).toContain("no home folder");
    expect(screen.getByText("preparing…")).toBeTruthy();
    expect(bridge.callsOf("load_project")).toHaveLength(0);
  });

  it("shows the resume banner only on Import, again after returning, and drops it with ×", async () => {
    startWith(bridge, STORED);
    const user = userEvent.setup();
    render(<AppRoot />);
    await settle();
    probeActions.goTo = "calibrate";
    await user.click(screen.getByRole("button", { name: "probe goTo" }));
    expect(currentStep()).toBe("calibrate");
    expect(screen.queryByRole("status")).toBeNull();
    await user.click(stepButton("Import"));
    expect(screen.getByRole("status")).toBeTruthy();
    await user.click(screen.getByRole("button", { name: "Dismiss" }));
    expect(screen.queryByRole("status")).toBeNull();
    probeActions.goTo = "import";
    await user.click(screen.getByRole("button", { name: "probe goTo" }));
    expect(screen.queryByRole("status")).toBeNull();
  });

  it("refuses a locked step with its message, ignores the current step, and enters an open one", async () => {
    startWith(bridge, null);
    const user = userEvent.setup();
    render(<AppRoot />);
    await settle();
    const review = stepButton("Review & Export");
    expect(review.getAttribute("aria-disabled")).toBe("true");
    expect(review.getAttribute("title")).toBe("Run a scan first, then Review & Export will be available.");
    await user.click(review);
    expect(currentStep()).toBe("import");
    expect(screen.getByRole("alert").textContent).toContain("Run a scan first, then Review & Export will be available.");

    // goTo enters without a lock check and clears the banner.
    probeActions.goTo = "scan";
    await user.click(screen.getByRole("button", { name: "probe goTo" }));
    expect(currentStep()).toBe("scan");
    expect(screen.queryByRole("alert")).toBeNull();
    // The current step does nothing, though its own lock rule is not met.
    await user.click(stepButton("Scan"));
    expect(screen.queryByRole("alert")).toBeNull();
    expect(stepButton("Import").querySelector(".step-bubble")?.textContent).toBe("✓");
    expect(stepButton("Calibrate").querySelector(".step-bubble")?.textContent).toBe("✓");
    expect(stepButton("Scan").getAttribute("aria-disabled")).toBeNull();
    // Import is always open.
    await user.click(stepButton("Import"));
    expect(currentStep()).toBe("import");
  });

  it("saves after every change of a project with events, and never one without", async () => {
    startWith(bridge, null);
    const user = userEvent.setup();
    render(<AppRoot />);
    await settle();
    const patchBtn = screen.getByRole("button", { name: "probe patch" });

    probeActions.patch = { threshold: 0.5 };
    await user.click(patchBtn);
    expect(bridge.callsOf("save_project")).toHaveLength(0);

    probeActions.patch = { events: [EVENT] };
    await user.click(patchBtn);
    const expected1 = patchProject(newProject("/ws"), { threshold: 0.5, events: [EVENT] });
    expect(bridge.callsOf("save_project").map((c) => c.args)).toEqual([{ dir: "/ws", json: projectToJson(expected1) }]);

    // The same value again is still a change, so it is written again.
    probeActions.patch = { threshold: 0.5 };
    await user.click(patchBtn);
    expect(bridge.callsOf("save_project")).toHaveLength(2);

    probeActions.patch = { rules: { ...expected1.rules, pre: 2 } };
    await user.click(patchBtn);
    const last = bridge.callsOf("save_project").at(-1)!;
    expect(JSON.parse(last.args.json as string).rules.pre).toBe(2);

    // A scan that found nothing: the file keeps the last record with events.
    probeActions.patch = { events: [] };
    await user.click(patchBtn);
    expect(bridge.callsOf("save_project")).toHaveLength(3);
  });

  it("builds patches of one turn on each other and saves each of them", async () => {
    startWith(bridge, null);
    const user = userEvent.setup();
    render(<AppRoot />);
    await settle();
    probeActions.patch = { events: [EVENT] };
    probeActions.patch2 = { threshold: 0.7 };
    await user.click(screen.getByRole("button", { name: "probe patch twice" }));
    const first = patchProject(newProject("/ws"), { events: [EVENT] });
    const second = patchProject(first, { threshold: 0.7 });
    expect(bridge.callsOf("save_project").map((c) => c.args.json)).toEqual([projectToJson(first), projectToJson(second)]);
    expect(shownProject()).toEqual(second);
  });

  it("reset starts a new project in the same workspace on Import and keeps the resume offer", async () => {
    startWith(bridge, STORED);
    const user = userEvent.setup();
    render(<AppRoot />);
    await settle();
    probeActions.goTo = "review";
    await user.click(screen.getByRole("button", { name: "probe goTo" }));
    probeActions.patch = { events: [EVENT], sourcePath: "/v.mp4" };
    await user.click(screen.getByRole("button", { name: "probe patch" }));
    const saves = bridge.callsOf("save_project").length;
    probeActions.error = { message: "render failed" };
    await user.click(screen.getByRole("button", { name: "probe error" }));
    expect(screen.getByRole("alert").textContent).toContain("render failed");

    await user.click(screen.getByRole("button", { name: "probe reset" }));
    expect(currentStep()).toBe("import");
    expect(shownProject()).toEqual(newProject("/ws"));
    expect(screen.queryByRole("alert")).toBeNull();
    expect(screen.getByRole("status").textContent).toContain("2 kills detected.");
    expect(bridge.callsOf("save_project")).toHaveLength(saves);
  });

  type Action = ["proxy", string] | ["pick", string] | ["reset"];
  it.each<[string, string | null, Action[], string]>([
    ["a new project before any proxy exports in software", null, [], "libx264"],
    ["a proxy made with the NVIDIA encoder turns the GPU export on", null, [["proxy", "h264_nvenc"]], "h264_nvenc"],
    ["a proxy made with another encoder keeps the CPU export", null, [["proxy", "h264_qsv"]], "libx264"],
    ["a later software proxy turns the default back", null, [["proxy", "h264_nvenc"], ["proxy", "libx264"]], "libx264"],
    ["the user's pick is kept over a later proxy", null, [["pick", "libx264"], ["proxy", "h264_nvenc"]], "libx264"],
    ["a resumed record's encoder is kept", '"h264_nvenc"', [["proxy", "libx264"]], "h264_nvenc"],
    ["start over takes the default the last proxy found", null, [["proxy", "h264_nvenc"], ["pick", "libx264"], ["reset"]], "h264_nvenc"],
  ])("export encoder: %s", async (_what, storedEncoder, actions, encoder) => {
    startWith(bridge, storedEncoder === null ? null : `${STORED.slice(0, -1)},"encoder":${storedEncoder}}`);
    const user = userEvent.setup();
    render(<AppRoot />);
    await settle();
    if (storedEncoder !== null) await user.click(screen.getByRole("button", { name: "Resume →" }));
    for (const action of actions) {
      probeActions.goTo = "import";
      await user.click(screen.getByRole("button", { name: "probe goTo" }));
      if (action[0] === "proxy") {
        probeActions.proxyEncoder = action[1];
        await user.click(screen.getByRole("button", { name: "probe proxy made" }));
      } else if (action[0] === "pick") {
        probeActions.patch = { encoder: action[1] };
        await user.click(screen.getByRole("button", { name: "probe patch" }));
      } else {
        await user.click(screen.getByRole("button", { name: "probe reset" }));
      }
    }
    expect(shownProject().encoder).toBe(encoder);
  });

  it("creates a step's screen afresh on every entry", async () => {
    startWith(bridge, null);
    const user = userEvent.setup();
    render(<AppRoot />);
    await settle();
    const first = screen.getByTestId("probe-screen");
    probeActions.goTo = "calibrate";
    await user.click(screen.getByRole("button", { name: "probe goTo" }));
    expect(screen.getAllByTestId("probe-screen")).toHaveLength(1);
    await user.click(stepButton("Import"));
    expect(screen.getByTestId("probe-screen")).not.toBe(first);
  });
});
