// Not built yet: a placeholder so the shell has something to show for this
// step. The real calibration screen replaces this whole file.
import type { StepProps } from "../stepProps";

export function CalibrateScreen(_props: StepProps) {
  return (
    <section className="card">
      <div className="card-head">
        <h2 className="card-title">Calibrate</h2>
      </div>
    </section>
  );
}
