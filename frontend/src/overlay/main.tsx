import { StrictMode } from "react";
import { createRoot } from "react-dom/client";
import "./overlay.css";
import { RecordingOverlay } from "./RecordingOverlay";

createRoot(document.getElementById("root")!).render(
  <StrictMode>
    <RecordingOverlay />
  </StrictMode>,
);
