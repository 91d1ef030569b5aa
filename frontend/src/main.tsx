import { StrictMode } from "react";
import { createRoot } from "react-dom/client";
import "./styles/main.css";
import "./i18n";
import appIcon512 from "./assets/app-icon.png";
import { useModelStore } from "./stores/modelStore";
import { AppShell } from "./components/shell/AppShell";
import { startMainPage } from "./components/shell/pageStart";
import { useSettingsStore } from "./stores/settingsStore";
import { whenFirstShown } from "./lib/firstShown";
import { applyInterfaceFont } from "./lib/systemFont";

// The answers the page needs first are asked for before anything else runs.
startMainPage();
void useSettingsStore.getState().initialize();
void useModelStore.getState().initialize();

const icon = document.createElement("link");
icon.rel = "icon";
icon.type = "image/png";
icon.href = appIcon512;
document.head.appendChild(icon);

applyInterfaceFont();

// A window that starts hidden in the tray gets its views when it is first shown.
whenFirstShown(() =>
  createRoot(document.getElementById("root")!).render(
    <StrictMode>
      <AppShell />
    </StrictMode>,
  ),
);
