/** Where the Calibrate step stands: drawing the feed area, or the name in the captured strip. */
export type CalibrationPhase = "scan-area" | "pick-name";
