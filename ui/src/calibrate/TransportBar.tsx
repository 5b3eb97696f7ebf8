import { formatClock } from "../format";
import { fillStyle } from "../slider";
import type { Transport } from "./useTransport";

export function TransportBar({ transport }: { transport: Transport }) {
  const { currentTime, duration, playing } = transport;
  const position = Math.min(currentTime, duration);
  return (
    <div className="transport">
      <button type="button" className="btn btn-ghost transport-play" onClick={transport.toggle}>
        {playing ? "\u275a\u275a" : "\u25b6"}
      </button>
      <input
        type="range"
        className="transport-seek"
        aria-label="Seek"
        min={0}
        max={duration}
        step={0.05}
        value={position}
        style={fillStyle(position, 0, duration)}
        onChange={(e) => transport.seek(Number(e.target.value))}
      />
      <span className="transport-time">
        {formatClock(currentTime)} / {formatClock(duration)}
      </span>
    </div>
  );
}
