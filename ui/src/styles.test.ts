// WebKit draws a range input in its own grey unless the input gives up its
// native look and styles track and thumb itself; `accent-color` alone is not
// enough there. These checks read the stylesheet as the web view parses it.
import { beforeAll, describe, expect, it } from "vitest";

// Read from disk: the test runner hands CSS imports to tests as empty text,
// and the project carries no Node typings, so the one call is typed here.
type NodeFs = { readFileSync(path: URL, encoding: "utf8"): string };
const nodeProcess = (globalThis as unknown as { process: { getBuiltinModule(id: "node:fs"): NodeFs } }).process;
const STYLESHEET = "styles.css";
const css = nodeProcess.getBuiltinModule("node:fs").readFileSync(new URL(STYLESHEET, import.meta.url), "utf8");

let rules: CSSStyleRule[] = [];

beforeAll(() => {
  const style = document.createElement("style");
  style.textContent = css;
  document.head.appendChild(style);
  rules = [...(style.sheet!.cssRules as unknown as CSSRule[])].filter((r): r is CSSStyleRule => r instanceof CSSStyleRule);
});

/** The declarations of every top-level rule whose selector list names `selector`, merged in order. */
function declared(selector: string): Record<string, string> {
  const out: Record<string, string> = {};
  for (const rule of rules) {
    if (!rule.selectorText.split(",").map((s) => s.trim()).includes(selector)) continue;
    for (let i = 0; i < rule.style.length; i++) {
      const name = rule.style.item(i);
      out[name] = rule.style.getPropertyValue(name);
    }
  }
  return out;
}

describe("range inputs in WebKit", () => {
  // Every class the screens give a range input.
  it.each(["slider", "transport-seek"])(".%s drops the native look and fills its track with the accent up to the thumb", (cls) => {
    const track = declared(`.${cls}`);
    expect(track["-webkit-appearance"]).toBe("none");
    expect(track.background).toMatch(/var\(--accent\) 0 var\(--fill, 0%\), var\(--panel-2\) var\(--fill, 0%\)/);
  });

  it.each(["slider", "transport-seek"])(".%s has a thumb in the accent colour", (cls) => {
    const thumb = declared(`.${cls}::-webkit-slider-thumb`);
    expect(thumb["-webkit-appearance"]).toBe("none");
    expect(thumb.background).toBe("var(--accent)");
    expect(Number.parseFloat(thumb.width)).toBeGreaterThan(0);
    expect(thumb.height).toBe(thumb.width);
  });

  it("holds the accent colour of the design", () => {
    expect(declared(":root")["--accent"]).toBe("#7c5cff");
  });
});

describe("the filmstrip in WebKit", () => {
  it("scrolls with a scrollbar below its blocks, not one laid over them", () => {
    expect(declared(".filmstrip-scroll")["overflow-x"]).toBe("auto");
    expect(Number.parseFloat(declared(".filmstrip-scroll::-webkit-scrollbar").height)).toBeGreaterThan(0);
  });
});

describe("keyboard focus", () => {
  // Every kind of control a Tab reaches on the screens.
  it.each(["btn", "pill", "clip-btn", "drift-pill", "banner-dismiss", "event-row", "profile-entry", "profile-delete", "film-block"])(
    ".%s shows a visible ring in the live colour when focused from the keyboard",
    (cls) => {
      const ring = declared(`.${cls}:focus-visible`);
      expect(ring["outline-style"] ?? ring.outline).toMatch(/solid/);
      expect(ring["outline-color"] ?? ring.outline).toMatch(/var\(--accent-2\)/);
    },
  );
});
