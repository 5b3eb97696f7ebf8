// "Saved profiles": the workspace's calibrations, loaded with a click, saved
// under a typed name, deleted with their cross.
import { type KeyboardEvent, useEffect, useState } from "react";
import { invoke } from "../bridge";
import type { Project } from "../project";
import { useShownRef } from "../useShownRef";
import type { DetectorOptions } from "./options";
import { type CalibrationProfile, parseProfileList, profileDetail, saveProfileArgs } from "./profiles";

export interface ProfilesPanelProps {
  project: Pick<Project, "workspace" | "templatePath" | "roi">;
  /** The options as the screen shows them, saved with the profile. */
  opts: DetectorOptions;
  onLoad: (profile: CalibrationProfile) => void;
  onError: (error: unknown) => void;
}

export function ProfilesPanel({ project, opts, onLoad, onError }: ProfilesPanelProps) {
  const [profiles, setProfiles] = useState<CalibrationProfile[]>([]);
  const [profileName, setProfileName] = useState("");
  const shown = useShownRef();
  const { workspace } = project;
  const hasTemplate = project.templatePath !== "";

  // The list is asked for on entry and again whenever the workspace changes.
  useEffect(() => {
    if (!workspace) return;
    invoke<string>("list_profiles", { dir: workspace })
      .then((text) => {
        if (shown.current) setProfiles(parseProfileList(text));
      })
      .catch(() => undefined);
  }, [workspace, shown]);

  const save = async () => {
    const args = saveProfileArgs(project, profileName, opts);
    if (!args) return;
    try {
      const text = await invoke<string>("save_profile", args);
      if (shown.current) {
        setProfiles(parseProfileList(text));
        setProfileName("");
      }
    } catch (e) {
      onError(e);
    }
  };

  const remove = async (name: string) => {
    if (!workspace) return;
    try {
      const text = await invoke<string>("delete_profile", { dir: workspace, name });
      if (shown.current) setProfiles(parseProfileList(text));
    } catch (e) {
      onError(e);
    }
  };

  const onNameKey = (e: KeyboardEvent<HTMLInputElement>) => {
    if (e.key === "Enter") {
      e.preventDefault();
      void save();
    }
  };

  const canSave = profileName.trim() !== "" && hasTemplate;

  return (
    <div className="profiles">
      <div className="options-title">Saved profiles</div>
      {profiles.length === 0 ? (
        <p className="help">Save a calibration below to reuse it later.</p>
      ) : (
        <div className="profile-list">
          {profiles.map((p, i) => (
            <div className="profile-row" key={`${i}:${p.name}`}>
              <button
                type="button"
                className="profile-entry"
                title="Load this profile (area, name image, fps, sensitivity)"
                disabled={!p.complete}
                onClick={() => onLoad(p)}
              >
                <span className="profile-name">{p.name}</span>
                <span className="profile-meta">{profileDetail(p)}</span>
              </button>
              <button type="button" className="profile-delete" title="Delete profile" onClick={() => void remove(p.name)}>
                {"\u2715"}
              </button>
            </div>
          ))}
        </div>
      )}
      <div className="row">
        <input
          type="text"
          className="profile-input"
          aria-label={"Save current as\u2026"}
          placeholder={"Save current as\u2026"}
          value={profileName}
          onChange={(e) => setProfileName(e.target.value)}
          onKeyDown={onNameKey}
        />
        <button
          type="button"
          className="btn btn-ghost btn-small"
          disabled={!canSave}
          title={hasTemplate ? "Save this calibration as a profile" : "Capture your name first"}
          onClick={() => void save()}
        >
          Save
        </button>
      </div>
    </div>
  );
}
