// Formatting shared by every screen. Numbers with a fixed count of decimals
// are rounded to the nearest, exact halves upward (towards +infinity), judged
// on the exact binary value of the number; numbers without a fixed count use
// the shortest decimal form that reads back exactly.

/** The text shown for a failure value, whatever shape it arrived in. */
export function errorText(error: unknown): string {
  if (typeof error === "string") return error;
  if (error instanceof Error) return error.message;
  if (typeof error === "object" && error !== null && "message" in error) {
    const message = (error as { message: unknown }).message;
    if (typeof message === "string") return message;
  }
  return String(error);
}

// Enough digits past the wanted ones that a double which is not an exact half
// can never print as "5000…" there: the spacing of doubles near a half at d
// decimals is far wider than 10^-(d+25) for every magnitude shown here.
const TIE_PROBE_DIGITS = 25;

function isExactHalf(magnitude: number, decimals: number): boolean {
  const digits = Math.min(100, decimals + TIE_PROBE_DIGITS);
  const text = magnitude.toFixed(digits);
  const point = text.indexOf(".");
  const tail = text.slice(point + 1 + decimals);
  return /^50*$/.test(tail);
}

/**
 * `value` written with exactly `decimals` decimals, rounded to the nearest
 * with exact halves upward. Non-finite values are written as String() does.
 */
export function formatFixed(value: number, decimals: number): string {
  if (!Number.isFinite(value)) return String(value);
  const magnitude = Math.abs(value);
  // toFixed rounds the exact value and picks the larger magnitude on a tie,
  // which is "upward" for positive numbers only.
  let text = magnitude.toFixed(decimals);
  if (value < 0 && isExactHalf(magnitude, decimals)) {
    const unit = 10 ** -decimals;
    // One unit less in magnitude; recomputed through toFixed so that the
    // subtraction's own rounding cannot leak into the digits.
    text = (Number(text) - unit).toFixed(decimals);
  }
  if (Number(text) === 0) return text.replace(/^-/, "");
  return value < 0 ? `-${text}` : text;
}

/** The number nearest to `value` at `decimals` decimals, halves upward. */
export function roundHalfUp(value: number, decimals = 0): number {
  if (decimals === 0) {
    const r = Math.round(value);
    return r === 0 ? 0 : r;
  }
  return Number(formatFixed(value, decimals));
}

/** Shortest decimal form that reads back exactly; -0 is written as "0". */
export function formatNumber(value: number): string {
  if (value === 0) return "0";
  return String(value);
}

/** A whole number with the locale's digit grouping (12345 -> "12,345" in English). */
export function formatGrouped(value: number, locale?: string): string {
  return new Intl.NumberFormat(locale, { maximumFractionDigits: 0 }).format(roundHalfUp(value));
}

function wholeSeconds(seconds: number): number {
  // A time that is not a number is shown as the start rather than "NaN:NaN".
  if (!Number.isFinite(seconds)) return 0;
  return Math.max(0, Math.floor(seconds));
}

/** m:ss with the minutes unpadded: 7 -> "0:07", 4500 -> "75:00". */
export function formatClock(seconds: number): string {
  const s = wholeSeconds(seconds);
  return `${Math.floor(s / 60)}:${String(s % 60).padStart(2, "0")}`;
}

/** mm:ss with at least two minute digits: 7 -> "00:07". */
export function formatClockPadded(seconds: number): string {
  const s = wholeSeconds(seconds);
  return `${String(Math.floor(s / 60)).padStart(2, "0")}:${String(s % 60).padStart(2, "0")}`;
}

/** "12.5 min" from a minute on, "42 s" below, "0 s" for nothing sensible. */
export function formatDurationShort(seconds: number): string {
  if (!Number.isFinite(seconds) || !(seconds > 0)) return "0 s";
  if (seconds >= 60) return `${formatFixed(seconds / 60, 1)} min`;
  return `${roundHalfUp(seconds)} s`;
}

/** Last element of a path split at "/" and "\", or the whole path when that is empty. */
export function baseName(path: string): string {
  const parts = path.split(/[\\/]/);
  const last = parts[parts.length - 1];
  return last === "" ? path : last;
}
