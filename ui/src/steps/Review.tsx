import { useCallback, useEffect, useMemo, useRef, useState } from "react";
import type { ReactNode } from "react";
import { confirmDialog, revealFile } from "../bridge";
import { clipsToExport, progressLabel, progressPercent } from "../export";
import { formatClock, formatFixed } from "../format";
import {
  ENCODERS,
  OPTION_RANGES,
  PRESETS,
  RULE_RANGES,
  TRANSITIONS,
  newProject,
  rulesWithDefaults,
  type ExportEncoder,
  type ExportPreset,
  type RecipeRules,
} from "../project";
import {
  SENSITIVITY_STEP,
  confidencePercent,
  eventList,
  eventTooltip,
  recipeClipsFor,
  rulesWith,
  sensitivityRange,
  shownEvents,
  sourceDuration,
  thumbValue,
} from "../review";
import { clipSummaryText } from "../recipe";
import { ExportSuccess } from "../review/ExportSuccess";
import { KillPreviewModal } from "../review/KillPreviewModal";
import { TimelineEditor } from "../review/TimelineEditor";
import { SliderField } from "../SliderField";
import type { ReviewProps } from "../stepProps";
import {
  INITIAL_TIMELINE,
  clipSignature,
  editClip,
  followRecipe,
  hasDrift,
  regenerate,
  totalLength,
  type ClipEdit,
  type TimelineList,
} from "../timeline";

const PRESET_LABELS: Record<ExportPreset, string> = {
  "youtube-1080p": "Landscape 16:9 (YouTube)",
  "shorts-1080x1920": "Vertical 9:16 (Shorts)",
};

const ENCODER_LABELS: Record<ExportEncoder, string> = {
  h264_nvenc: "GPU (fast)",
  libx264: "CPU (compatible)",
};

const TRANSITION_LABELS: Record<string, string> = {
  none: "None (hard cut)",
  fade: "Fade",
  crossfade: "Crossfade",
};

export const REGENERATE_QUESTION = "Discard manual clip edits and rebuild from the recipe?";

export function ReviewScreen({ project, patch, goTo, onError, reset, render, exportMontage }: ReviewProps) {
  const events = useMemo(() => eventList(project.events), [project.events]);
  const duration = sourceDuration(project.videoInfo);
  const rules = useMemo(() => rulesWithDefaults(project.rules), [project.rules]);
  // Local to this visit: starts from the stored floor, never written back.
  const [sensitivity, setSensitivity] = useState(() =>
    typeof project.threshold === "number" ? project.threshold : newProject().threshold,
  );
  const [selected, setSelected] = useState<number | null>(null);

  const range = sensitivityRange(events);
  const shown = useMemo(() => shownEvents(events, sensitivity), [events, sensitivity]);
  const recipe = useMemo(
    () => recipeClipsFor(events, rules, sensitivity, duration),
    [events, rules, sensitivity, duration],
  );
  const signature = useMemo(() => clipSignature(recipe), [recipe]);

  // The list follows the recipe until it is edited; brought up to date while
  // rendering so the summary and the export never see a stale list.
  const [timelineState, setTimelineState] = useState<TimelineList>(INITIAL_TIMELINE);
  const timeline = followRecipe(timelineState, recipe, signature);
  if (timeline !== timelineState) setTimelineState(timeline);
  const list = timeline.list ?? [];
  const drift = hasDrift(timeline, signature);

  const latest = useRef({ recipe, signature, timeline });
  latest.current = { recipe, signature, timeline };

  const onEdit = useCallback(
    (id: string, edit: ClipEdit) => setTimelineState((s) => editClip(s, id, edit, duration)),
    [duration],
  );

  const onRegenerate = async () => {
    if (latest.current.timeline.edited) {
      let yes: boolean;
      try {
        yes = await confirmDialog(REGENERATE_QUESTION);
      } catch (e) {
        onError(e);
        return;
      }
      if (!yes) return;
    }
    const { recipe: r, signature: sig } = latest.current;
    setTimelineState(regenerate(r, sig));
  };

  // The render itself belongs to the application; what this visit keeps is
  // the path of a render it started, for the success view.
  const [exportedPath, setExportedPath] = useState<string | null>(null);
  const exportClips = clipsToExport(timeline.list, recipe);
  const visible = useRef(true);
  useEffect(() => {
    visible.current = true;
    return () => {
      visible.current = false;
    };
  }, []);

  const onExport = () => {
    exportMontage(exportClips, (path) => {
      // A render that outlived the visit that started it shows no success.
      if (visible.current) setExportedPath(path);
    });
  };
  const rendering = render.running;

  const onReveal = () => {
    if (exportedPath === null) return;
    revealFile(exportedPath).catch(onError);
  };

  const closePreview = useCallback(() => setSelected(null), []);
  // The rows by shown index, so a closed preview gives focus back to its row.
  const rows = useRef<(HTMLButtonElement | null)[]>([]);
  const previewEvent = selected !== null ? shown[selected] : undefined;
  const previewOpen = previewEvent !== undefined && typeof project.proxyPath === "string" && project.proxyPath !== "";

  const setRule = <K extends keyof RecipeRules>(key: K, value: RecipeRules[K]) =>
    patch({ rules: rulesWith(rules, key, value) });

  const percent = progressPercent(render.done, render.total);

  return (
    <>
      {exportedPath !== null && (
        <ExportSuccess
          path={exportedPath}
          onReveal={onReveal}
          onAdjust={() => setExportedPath(null)}
          onStartOver={reset}
        />
      )}
      <section className="card" hidden={exportedPath !== null}>
        <div className="card-head">
          <h2 className="card-title">
            Found <span className="card-title-accent">{shown.length}</span> kills
            {shown.length < events.length && (
              <span className="card-title-dim"> of {events.length}</span>
            )}
          </h2>
          <p className="card-subtitle">Tune the montage recipe on the right — the clip list recomputes instantly.</p>
        </div>

        <div className="review-grid">
          <div>
            <div className="col-head">
              Detected events<span className="col-hint">click to preview</span>
            </div>
            <ul className="event-list" aria-label="Detected events">
              {shown.length === 0 ? (
                <li className="help" style={{ padding: "0.7rem" }}>
                  {events.length === 0 ? "No events detected." : "No kills above this sensitivity."}
                </li>
              ) : (
                shown.map((ev, i) => (
                  <li key={i}>
                    <button
                      ref={(el) => {
                        rows.current[i] = el;
                      }}
                      type="button"
                      className={`event-row${selected === i ? " selected" : ""}`}
                      title={eventTooltip(ev.t)}
                      aria-pressed={selected === i}
                      onClick={() => setSelected(i)}
                    >
                      <span className="event-index">#{i + 1}</span>
                      <span className="event-time">{formatClock(ev.t)}</span>
                      <span className="event-conf">{confidencePercent(ev.confidence)}%</span>
                      <span className="event-hits">{ev.frameHits} hits</span>
                      <span className="event-play" aria-hidden="true">
                        ▶
                      </span>
                    </button>
                  </li>
                ))
              )}
            </ul>
          </div>

          <div className="recipe-col">
            <div className="col-head">Montage recipe</div>

            <SliderField
              name="Match sensitivity"
              value={formatFixed(sensitivity, 3)}
              range={range}
              step={SENSITIVITY_STEP}
              current={thumbValue(sensitivity, range)}
              onChange={setSensitivity}
              ends={["more kills", "only strong"]}
              help={`Filters detected kills by match strength — instant, no re-scan. ${shown.length} of ${events.length} shown.`}
            />
            <SliderField
              name="Aggressiveness"
              value={String(rules.aggressiveness)}
              range={RULE_RANGES.aggressiveness}
              step={1}
              current={rules.aggressiveness}
              onChange={(v) => setRule("aggressiveness", v)}
              ends={["every kill", "best bursts only"]}
            />
            <div className="field-pair">
              <SliderField
                name="Lead-in"
                value={`${formatFixed(rules.pre, 1)}s`}
                range={RULE_RANGES.pre}
                step={0.5}
                current={rules.pre}
                onChange={(v) => setRule("pre", v)}
              />
              <SliderField
                name="Lead-out"
                value={`${formatFixed(rules.post, 1)}s`}
                range={RULE_RANGES.post}
                step={0.5}
                current={rules.post}
                onChange={(v) => setRule("post", v)}
              />
            </div>
            <SliderField
              name="Minimum clip"
              value={`${formatFixed(rules.minClip, 1)}s`}
              range={RULE_RANGES.minClip}
              step={0.5}
              current={rules.minClip}
              onChange={(v) => setRule("minClip", v)}
              tooltip="Clips shorter than this are padded around the kill timestamp."
              ends={["0.5s", "10s"]}
            />

            <div className="summary-box" data-testid="clip-summary">
              {list.length} clips · {formatClock(totalLength(list))}
            </div>
            <pre className="recipe-text" style={{ whiteSpace: "pre" }} data-testid="recipe-text">
              {clipSummaryText(recipe)}
            </pre>

            <ChoiceField name="Format">
              {PRESETS.map((p) => (
                <Pill key={p} selected={project.preset === p} onClick={() => patch({ preset: p })}>
                  {PRESET_LABELS[p]}
                </Pill>
              ))}
            </ChoiceField>
            <ChoiceField name="Encoder">
              {ENCODERS.map((e) => (
                <Pill key={e} selected={project.encoder === e} onClick={() => patch({ encoder: e })}>
                  {ENCODER_LABELS[e]}
                </Pill>
              ))}
            </ChoiceField>
            <ChoiceField name="Transition">
              {TRANSITIONS.map((t) => (
                <Pill
                  key={t}
                  transition
                  selected={project.transition === t}
                  onClick={() => patch({ transition: t })}
                >
                  {TRANSITION_LABELS[t]}
                </Pill>
              ))}
            </ChoiceField>
            {project.transition !== "none" && (
              <SliderField
                name="Transition length"
                value={`${formatFixed(project.transitionDur, 2)}s`}
                range={OPTION_RANGES.transitionDur}
                step={0.05}
                current={project.transitionDur}
                onChange={(v) => patch({ transitionDur: v })}
              />
            )}

            <div className="sticky-action">
              <button
                type="button"
                className="btn btn-primary btn-block"
                disabled={rendering || exportClips.length === 0}
                onClick={onExport}
              >
                {rendering ? "Rendering…" : "Export montage"}
              </button>
              {rendering && (
                <div className="progress">
                  <div className="progress-track">
                    <div className="progress-bar" data-testid="render-bar" style={{ width: `${percent}%` }} />
                  </div>
                  <span className="progress-label">{progressLabel(render.done, render.total)}</span>
                </div>
              )}
            </div>

            <div className="row" style={{ justifyContent: "flex-end" }}>
              <button type="button" className="btn btn-ghost" onClick={() => goTo("calibrate")}>
                Re-calibrate
              </button>
            </div>
          </div>
        </div>

        <TimelineEditor
          list={list}
          drift={drift}
          proxyPath={typeof project.proxyPath === "string" ? project.proxyPath : ""}
          onEdit={onEdit}
          onRegenerate={() => void onRegenerate()}
        />
      </section>

      {previewOpen && previewEvent !== undefined && selected !== null && (
        <KillPreviewModal
          key={`${selected}:${previewEvent.t}`}
          number={selected + 1}
          event={previewEvent}
          proxyPath={project.proxyPath}
          duration={duration}
          onClose={closePreview}
          returnFocus={() => rows.current[selected]}
        />
      )}
    </>
  );
}

function ChoiceField({ name, children }: { name: string; children: ReactNode }) {
  return (
    <div className="field" role="group" aria-label={name}>
      <div className="field-label">
        <span className="field-name">{name}</span>
      </div>
      <div className="pills">{children}</div>
    </div>
  );
}

function Pill(props: { selected: boolean; transition?: boolean; onClick: () => void; children: string }) {
  return (
    <button
      type="button"
      className={`pill${props.transition ? " pill-transition" : ""}${props.selected ? " selected" : ""}`}
      aria-pressed={props.selected}
      onClick={props.onClick}
    >
      {props.children}
    </button>
  );
}
