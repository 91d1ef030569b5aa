import type { ComponentType } from "react";
import type { LucideProps } from "lucide-react";
import { AudioFileIcon, CogIcon, InformationIcon, LanguagesIcon, MicrophoneIcon } from "../ui";
import { GeneralSettings } from "../settings/GeneralSettings";
import { AdvancedSettings } from "../settings/AdvancedSettings";
import { LiveTranslationScreen } from "../translation/LiveTranslationScreen";
import { AboutSettings } from "../about/AboutSettings";
import { FileTranscriptionScreen } from "../file-transcription";

export interface Section {
  id: string;
  labelKey: string;
  icon: ComponentType<LucideProps>;
  screen: ComponentType;
}

/** The main window's sections, in sidebar order. */
export const SECTION_TABLE: readonly Section[] = [
  { id: "general", labelKey: "sidebar.general", icon: MicrophoneIcon, screen: GeneralSettings },
  {
    id: "fileTranscription",
    labelKey: "sidebar.fileTranscription",
    icon: AudioFileIcon,
    screen: FileTranscriptionScreen,
  },
  {
    id: "translation",
    labelKey: "sidebar.translation",
    icon: LanguagesIcon,
    screen: LiveTranslationScreen,
  },
  { id: "advanced", labelKey: "sidebar.advanced", icon: CogIcon, screen: AdvancedSettings },
  { id: "about", labelKey: "sidebar.about", icon: InformationIcon, screen: AboutSettings },
];

/** The screen of a section id; an unknown id shows the General screen. */
export const screenOf = (id: string): ComponentType =>
  (SECTION_TABLE.find((s) => s.id === id) ?? SECTION_TABLE[0]).screen;
