// The proxy's frame size as ffprobe reads it, which is what ffmpeg crops.
import { useEffect, useState } from "react";
import { invoke } from "../bridge";
import type { VideoInfo } from "../project";
import type { Size } from "./geometry";

/** None until the probe answers, and when it fails: the player's own size stands in then. */
export function useProxyFrameSize(proxyPath: string): Size | null {
  const [size, setSize] = useState<Size | null>(null);
  useEffect(() => {
    setSize(null);
    if (!proxyPath) return;
    let current = true;
    invoke<VideoInfo>("probe_video", { video: proxyPath })
      .then((info) => {
        if (current && info && typeof info.width === "number" && typeof info.height === "number") {
          setSize({ width: info.width, height: info.height });
        }
      })
      .catch(() => undefined);
    return () => {
      current = false;
    };
  }, [proxyPath]);
  return size;
}
