import { createRoot } from "react-dom/client";
import { AppRoot } from "./AppRoot";
import "./styles.css";

// No StrictMode: its doubled effects would start a second scan or proxy
// build on entry and send a cancel for the first.
createRoot(document.getElementById("root")!).render(<AppRoot />);
