// The filled part of a range input's track, which the stylesheet draws up to
// the custom property --fill.
import type { CSSProperties } from "react";

/** The thumb's share of the range as a CSS percentage, 0% to 100%, to a thousandth of a percent. */
export function sliderFill(value: number, min: number, max: number): string {
  if (!(max > min) || !Number.isFinite(value)) return "0%";
  const share = Math.min(1, Math.max(0, (value - min) / (max - min)));
  return `${Math.round(share * 100_000) / 1000}%`;
}

/** The style that fills a slider's track up to its thumb. */
export function fillStyle(value: number, min: number, max: number): CSSProperties {
  return { "--fill": sliderFill(value, min, max) } as CSSProperties;
}
