import { fireEvent, renderHook } from "@testing-library/react";
import { afterEach, describe, expect, it } from "vitest";
import { isTabKey, nextInTrap, useFocusTrap } from "./focusTrap";

describe("Tab inside a trap", () => {
  it.each([
    ["forward to the next", 3, 0, false, 1],
    ["forward from the last wraps to the first", 3, 2, false, 0],
    ["backward to the previous", 3, 2, true, 1],
    ["backward from the first wraps to the last", 3, 0, true, 2],
    ["forward from outside the box enters at the first", 3, -1, false, 0],
    ["backward from outside the box enters at the last", 3, -1, true, 2],
    ["a lone element keeps focus", 1, 0, false, 0],
    ["nothing to focus", 0, -1, false, -1],
  ])("%s", (_what, count, current, backwards, want) => {
    expect(nextInTrap(count, current, backwards)).toBe(want);
  });
});

describe("the keys the trap takes as Tab", () => {
  it.each([
    ["Tab as most engines report it", { key: "Tab", code: "Tab" }, true],
    ["Shift+Tab as this web view reports it", { key: "Unidentified", code: "Tab" }, true],
    ["a Tab whose code is not known", { key: "Tab", code: "" }, true],
    ["Space", { key: " ", code: "Space" }, false],
    ["another unidentified key", { key: "Unidentified", code: "KeyQ" }, false],
  ])("%s", (_what, e, want) => {
    expect(isTabKey(e)).toBe(want);
  });
});

describe("a trapped box in the page", () => {
  afterEach(() => {
    document.body.innerHTML = "";
  });

  /** A page button, then a box of three controls (one disabled) and another page button after it. */
  function page() {
    const before = document.createElement("button");
    before.textContent = "behind";
    const box = document.createElement("div");
    const names = ["first", "skipped", "second", "last"];
    for (const name of names) {
      const b = document.createElement("button");
      b.textContent = name;
      b.disabled = name === "skipped";
      box.appendChild(b);
    }
    const after = document.createElement("button");
    after.textContent = "after";
    document.body.append(before, box, after);
    const ref = { current: box };
    const hook = renderHook(() => useFocusTrap(ref, { returnFocus: () => before }));
    const named = (name: string) => [...document.querySelectorAll("button")].find((b) => b.textContent === name)!;
    return { hook, named };
  }

  it.each([
    ["Tab", { key: "Tab", code: "Tab" }, "first", "second"],
    ["Tab from the last wraps", { key: "Tab", code: "Tab" }, "last", "first"],
    ["Shift+Tab", { key: "Tab", code: "Tab", shiftKey: true }, "second", "first"],
    ["Shift+Tab from the first wraps", { key: "Tab", code: "Tab", shiftKey: true }, "first", "last"],
    ["this web view's Shift+Tab from the first wraps", { key: "Unidentified", code: "Tab", shiftKey: true }, "first", "last"],
    ["this web view's Shift+Tab", { key: "Unidentified", code: "Tab", shiftKey: true }, "last", "second"],
  ])("%s moves focus inside the box and the browser's own move is held back", (_what, key, from, to) => {
    const { named } = page();
    expect(document.activeElement).toBe(named("first"));
    named(from).focus();
    const moved = fireEvent.keyDown(document.activeElement!, key);
    expect(moved).toBe(false); // the default action, the move out of the box, was prevented
    expect(document.activeElement).toBe(named(to));
  });

  it("leaves other keys to the page and gives focus back when it goes", () => {
    const { hook, named } = page();
    expect(fireEvent.keyDown(document.activeElement!, { key: " ", code: "Space" })).toBe(true);
    expect(document.activeElement).toBe(named("first"));
    hook.unmount();
    expect(document.activeElement).toBe(named("behind"));
  });
});
