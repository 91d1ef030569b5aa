import { useEffect, useRef, useState, type ReactNode } from "react";
import { useTranslation } from "react-i18next";
import type { TFunction } from "i18next";
import { commands } from "../../lib/commands";
import { useSettings } from "../../stores/settingsStore";
import { Dropdown, SettingContainer, SettingsGroup, TextInput, type DropdownOption } from "../ui";
import { getOsType, type OsType } from "../shortcut/keys";
import { CustomWordsEditor } from "./CustomWordsEditor";
import { SettingToggle } from "./SettingToggle";

export const typingToolLabels: Record<string, string> = {
  wtype: "wtype",
  kwtype: "kwtype",
  dotool: "dotool",
  ydotool: "ydotool",
  xdotool: "xdotool",
};

/** The paste methods the platform offers, in list order. */
export function pasteMethodOptions(t: TFunction, os: OsType): DropdownOption[] {
  const base = "settings.advanced.pasteMethod.options";
  const options: DropdownOption[] = [
    {
      value: "ctrl_v",
      label: t(`${base}.clipboard`, { modifier: os === "macos" ? "Cmd" : "Ctrl" }),
    },
    { value: "direct", label: t(`${base}.direct`) },
    { value: "none", label: t(`${base}.none`) },
  ];
  if (os === "windows" || os === "linux") {
    options.push(
      { value: "ctrl_shift_v", label: t(`${base}.clipboardCtrlShiftV`) },
      { value: "shift_insert", label: t(`${base}.clipboardShiftInsert`) },
    );
  }
  if (os === "linux")
    options.push({ value: "external_script", label: t(`${base}.externalScript`) });
  return options;
}

export function autoSubmitOptions(t: TFunction, os: OsType): DropdownOption[] {
  const base = "settings.advanced.autoSubmit.options";
  return [
    { value: "off", label: t(`${base}.off`) },
    { value: "enter", label: t(`${base}.enter`) },
    { value: "ctrl_enter", label: t(`${base}.ctrlEnter`) },
    { value: "cmd_enter", label: t(os === "macos" ? `${base}.cmdEnter` : `${base}.superEnter`) },
  ];
}

/** How long the script path waits after the last key before it is stored. */
export const SCRIPT_PATH_PAUSE_MS = 500;

/**
 * The script path: typed into a field of its own and stored after a short pause (and when the
 * field is left), so the field keeps its focus while the user types.
 */
function ExternalScriptPathInput() {
  const { t } = useTranslation();
  const { settings, updateSetting } = useSettings();
  const stored = settings?.external_script_path ?? "";
  const [text, setText] = useState(stored);
  const pending = useRef<string | null>(null);
  const timer = useRef<ReturnType<typeof setTimeout> | undefined>(undefined);

  const flush = () => {
    clearTimeout(timer.current);
    if (pending.current === null) return;
    const value = pending.current;
    pending.current = null;
    void updateSetting("external_script_path", value);
  };
  const latestFlush = useRef(flush);
  latestFlush.current = flush;

  // A change made elsewhere shows while nothing typed here waits to be stored.
  useEffect(() => {
    if (pending.current === null) setText(stored);
  }, [stored]);
  useEffect(() => () => latestFlush.current(), []);

  return (
    <TextInput
      variant="default"
      dir="ltr"
      value={text}
      placeholder={t("settings.advanced.pasteMethod.externalScriptPlaceholder")}
      aria-label={t("settings.advanced.pasteMethod.options.externalScript")}
      onChange={(e) => {
        setText(e.target.value);
        pending.current = e.target.value;
        clearTimeout(timer.current);
        timer.current = setTimeout(flush, SCRIPT_PATH_PAUSE_MS);
      }}
      onBlur={flush}
    />
  );
}

interface ListRowProps {
  texts: string;
  options: DropdownOption[];
  selected: string;
  disabled: boolean;
  onSelect: (value: string) => void;
  descriptionMode?: "tooltip" | "inline";
  tooltipPosition?: "top" | "bottom";
  grouped?: boolean;
  /** Shown under the list. */
  children?: ReactNode;
}

/** A setting row whose control is a list; `texts` is the key holding its title and description. */
function ListRow({
  texts,
  options,
  selected,
  disabled,
  onSelect,
  descriptionMode = "tooltip",
  tooltipPosition = "top",
  grouped = false,
  children,
}: ListRowProps) {
  const { t } = useTranslation();
  const list = (
    <Dropdown options={options} selectedValue={selected} disabled={disabled} onSelect={onSelect} />
  );
  return (
    <SettingContainer
      title={t(`${texts}.title`)}
      description={t(`${texts}.description`)}
      descriptionMode={descriptionMode}
      tooltipPosition={tooltipPosition}
      grouped={grouped}
    >
      {children ? (
        <div className="flex flex-col gap-2">
          {list}
          {children}
        </div>
      ) : (
        list
      )}
    </SettingContainer>
  );
}

/** A list row for a setting that stores the chosen value as it is. */
function SettingList({
  setting,
  fallback,
  options,
  ...rest
}: Omit<ListRowProps, "selected" | "disabled" | "onSelect"> & {
  setting: "overlay_position" | "clipboard_handling" | "paste_method" | "typing_tool";
  fallback: string;
}) {
  const { settings, isUpdating, updateSetting } = useSettings();
  return (
    <ListRow
      {...rest}
      options={options}
      selected={settings?.[setting] || fallback}
      disabled={isUpdating(setting)}
      onSelect={(v) => void updateSetting(setting, v)}
    />
  );
}

function PasteMethodSelector({ grouped = false }: { grouped?: boolean }) {
  const { t } = useTranslation();
  const { settings } = useSettings();
  return (
    <SettingList
      setting="paste_method"
      fallback="ctrl_v"
      texts="settings.advanced.pasteMethod"
      descriptionMode="inline"
      options={pasteMethodOptions(t, getOsType())}
      grouped={grouped}
    >
      {settings?.paste_method === "external_script" && <ExternalScriptPathInput />}
    </SettingList>
  );
}

function TypingToolSelector({ grouped = false }: { grouped?: boolean }) {
  const { t } = useTranslation();
  const { settings } = useSettings();
  const [tools, setTools] = useState<string[]>(["auto"]);
  useEffect(() => {
    let alive = true;
    commands.getAvailableTypingTools().then(
      (list) => alive && setTools(Array.isArray(list) && list.length > 0 ? list : ["auto"]),
      () => alive && setTools(["auto"]),
    );
    return () => {
      alive = false;
    };
  }, []);
  if (settings?.paste_method !== "direct") return null;
  return (
    <SettingList
      setting="typing_tool"
      fallback="auto"
      texts="settings.advanced.typingTool"
      tooltipPosition="bottom"
      grouped={grouped}
      options={tools.map((id) => ({
        value: id,
        label:
          id === "auto"
            ? t("settings.advanced.typingTool.options.auto")
            : (typingToolLabels[id] ?? id),
      }))}
    />
  );
}

/** The value the auto-submit list shows for the two settings it stands for. */
export const autoSubmitValue = (on: boolean | undefined, key: string | undefined) =>
  on ? key || "enter" : "off";

function AutoSubmitSelector({ grouped = false }: { grouped?: boolean }) {
  const { t } = useTranslation();
  const { settings, isUpdating, updateSetting } = useSettings();
  const on = settings?.auto_submit === true;
  return (
    <ListRow
      texts="settings.advanced.autoSubmit"
      descriptionMode="inline"
      grouped={grouped}
      options={autoSubmitOptions(t, getOsType())}
      selected={autoSubmitValue(on, settings?.auto_submit_key)}
      disabled={isUpdating("auto_submit") || isUpdating("auto_submit_key")}
      onSelect={async (v) => {
        if (v === "off") {
          await updateSetting("auto_submit", false);
          return;
        }
        await updateSetting("auto_submit_key", v);
        if (!on) await updateSetting("auto_submit", true);
      }}
    />
  );
}

/** How the program starts, shows itself and hands the text over. */
export function AdvancedSettings() {
  const { t } = useTranslation();
  const os = getOsType();
  const overlay = "settings.advanced.overlay.options";
  const clipboard = "settings.advanced.clipboardHandling.options";
  return (
    <div className="flex w-full max-w-[48rem] flex-col gap-6">
      <SettingsGroup title={t("settings.advanced.groups.app")}>
        <SettingToggle
          setting="start_hidden"
          fallback={false}
          labelKey="settings.advanced.startHidden.label"
          descriptionKey="settings.advanced.startHidden.description"
          tooltipPosition="bottom"
        />
        <SettingToggle
          setting="autostart_enabled"
          fallback={false}
          labelKey="settings.advanced.autostart.label"
          descriptionKey="settings.advanced.autostart.description"
        />
        <SettingToggle
          setting="show_tray_icon"
          fallback={true}
          labelKey="settings.advanced.showTrayIcon.label"
          descriptionKey="settings.advanced.showTrayIcon.description"
          tooltipPosition="bottom"
        />
        <SettingList
          setting="overlay_position"
          fallback="bottom"
          texts="settings.advanced.overlay"
          descriptionMode="tooltip"
          options={[
            { value: "none", label: t(`${overlay}.none`) },
            { value: "bottom", label: t(`${overlay}.bottom`) },
            { value: "top", label: t(`${overlay}.top`) },
          ]}
        />
      </SettingsGroup>
      <SettingsGroup title={t("settings.advanced.groups.output")}>
        <PasteMethodSelector />
        {os === "linux" && <TypingToolSelector />}
        <SettingList
          setting="clipboard_handling"
          fallback="dont_modify"
          texts="settings.advanced.clipboardHandling"
          descriptionMode="inline"
          options={[
            { value: "dont_modify", label: t(`${clipboard}.dontModify`) },
            { value: "copy_to_clipboard", label: t(`${clipboard}.copyToClipboard`) },
          ]}
        />
        <AutoSubmitSelector />
      </SettingsGroup>
      <SettingsGroup title={t("settings.advanced.groups.transcription")}>
        <CustomWordsEditor />
        <SettingToggle
          setting="append_trailing_space"
          fallback={false}
          labelKey="settings.debug.appendTrailingSpace.label"
          descriptionKey="settings.debug.appendTrailingSpace.description"
        />
      </SettingsGroup>
    </div>
  );
}
