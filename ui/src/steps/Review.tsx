// Not built yet: a placeholder so the shell has something to show for this
// step. The real review and export screen replaces this whole file.
import type { StepProps } from "../stepProps";

export function ReviewScreen(_props: StepProps) {
  return (
    <section className="card">
      <div className="card-head">
        <h2 className="card-title">Review &amp; Export</h2>
      </div>
    </section>
  );
}
