import type { MouseEvent } from "react";
import { useTranslation } from "react-i18next";
import { invoke } from "../../lib/bridge";
import { useAppVersion } from "../../hooks/useAppVersion";
import { ExternalLinkIcon, SettingContainer, SettingsGroup } from "../ui";

export const WEBSITE_URL = "https://tarvikstudios.com/velmo";

/** Opens an address in the user's browser; the window itself never navigates. */
function openExternal(e: MouseEvent<HTMLAnchorElement>, url: string) {
  e.preventDefault();
  invoke("plugin:opener|open_url", { url }).catch((err) =>
    console.error("Failed to open link:", err),
  );
}

function Link({ url, text }: { url: string; text: string }) {
  return (
    <a
      href={url}
      onClick={(e) => openExternal(e, url)}
      className="inline-flex cursor-pointer items-center gap-1.5 text-sm text-logo-primary hover:underline"
    >
      {text}
      <ExternalLinkIcon size={14} aria-hidden="true" />
    </a>
  );
}

/** The version, the product's addresses and the acknowledgments. */
export function AboutSettings() {
  const { t } = useTranslation();
  const version = useAppVersion();
  const ack = "settings.about.acknowledgments";
  const paragraph = (text: string) => <p className="text-sm text-mid-gray">{text}</p>;
  return (
    <div className="flex w-full max-w-[48rem] flex-col gap-6">
      <SettingsGroup title={t("settings.about.title")}>
        <SettingContainer title={t("settings.about.version.title")} description="">
          <span data-testid="about-version" className="font-mono text-sm">
            {version === null ? "" : `v${version ?? ""}`}
          </span>
        </SettingContainer>
        <SettingContainer title={t("settings.about.website.title")} description="">
          <Link url={WEBSITE_URL} text={t("settings.about.website.label")} />
        </SettingContainer>
        <SettingContainer title={t("settings.about.support.title")} description="">
          <Link url={t("settings.about.support.url")} text={t("settings.about.support.label")} />
        </SettingContainer>
      </SettingsGroup>
      <SettingsGroup title={t(`${ack}.title`)}>
        <SettingContainer title={t(`${ack}.whisper.title`)} description="" layout="stacked">
          {paragraph(t(`${ack}.whisper.details`))}
        </SettingContainer>
        <SettingContainer title={t(`${ack}.kelvo.title`)} description="" layout="stacked">
          {paragraph(t(`${ack}.kelvo.details`))}
        </SettingContainer>
        <SettingContainer title="Parakeet" description="" layout="stacked">
          {paragraph("Parakeet TDT 0.6B v3 · NVIDIA · CC BY 4.0")}
        </SettingContainer>
      </SettingsGroup>
    </div>
  );
}
