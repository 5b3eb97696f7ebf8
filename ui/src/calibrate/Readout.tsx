import type { Roi } from "../project";

/** A box's x, y, w and h, each "—" while there is no box. */
export function Readout({ title, box }: { title: string; box: Roi | null }) {
  const v = (n: number | undefined) => (box ? String(n) : "\u2014");
  return (
    <div className="readout">
      <div className="readout-title">{title}</div>
      <div className="readout-grid">
        <span className="readout-key">x</span>
        <span className="readout-value">{v(box?.x)}</span>
        <span className="readout-key">y</span>
        <span className="readout-value">{v(box?.y)}</span>
        <span className="readout-key">w</span>
        <span className="readout-value">{v(box?.w)}</span>
        <span className="readout-key">h</span>
        <span className="readout-value">{v(box?.h)}</span>
      </div>
    </div>
  );
}
