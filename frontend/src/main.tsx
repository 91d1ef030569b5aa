import { StrictMode } from "react";
import { createRoot } from "react-dom/client";
import "./styles/main.css";
import "./i18n";
import appIcon512 from "./assets/app-icon.png";
import { useModelStore } from "./stores/modelStore";
import { AppShell } from "./components/shell/AppShell";
import { settleSystemUiFont } from "./lib/systemFont";

const icon = document.createElement("link");
icon.rel = "icon";
icon.type = "image/png";
icon.href = appIcon512;
document.head.appendChild(icon);

void useModelStore.getState().initialize();
settleSystemUiFont();

createRoot(document.getElementById("root")!).render(
  <StrictMode>
    <AppShell />
  </StrictMode>,
);
