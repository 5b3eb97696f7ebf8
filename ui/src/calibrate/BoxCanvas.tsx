import type { RefObject } from "react";
import type { Size } from "./geometry";
import type { BoxDragHandlers } from "./overlay";

/** The overlay canvas laid over a picker's media, drawn at `size` and taking the drag. */
export function BoxCanvas(props: {
  canvasRef: RefObject<HTMLCanvasElement | null>;
  testId: string;
  size: Size;
  drag: BoxDragHandlers;
}) {
  return (
    <canvas
      ref={props.canvasRef}
      className="picker-canvas"
      data-testid={props.testId}
      width={props.size.width}
      height={props.size.height}
      {...props.drag}
    />
  );
}
