import { useTranslation } from "react-i18next";
import appIcon from "../../assets/128x128.png";
import { SECTION_TABLE } from "./sections";

interface SidebarProps {
  activeSection: string;
  onSectionChange: (id: string) => void;
}

export function Sidebar({ activeSection, onSectionChange }: SidebarProps) {
  const { t } = useTranslation();
  return (
    <nav className="flex h-full w-[10rem] shrink-0 flex-col items-center border-e border-mid-gray/20 px-2">
      <img src={appIcon} width={48} height={48} alt="Velmo" className="m-4 h-12 w-12" />
      <div className="flex w-full flex-col gap-1 border-t border-mid-gray/20 pt-2">
        {SECTION_TABLE.map(({ id, labelKey, icon: Icon }) => {
          const label = t(labelKey);
          const active = id === activeSection;
          return (
            <button
              key={id}
              type="button"
              title={label}
              aria-current={active ? "page" : undefined}
              onClick={() => onSectionChange(id)}
              className={`flex w-full cursor-pointer items-center gap-2 rounded-lg p-2 text-start ${
                active
                  ? "bg-mid-gray/15 dark:bg-white/12"
                  : "opacity-85 hover:bg-mid-gray/20 hover:opacity-100"
              }`}
            >
              <Icon size={24} className="shrink-0" aria-hidden="true" />
              <span className="truncate text-sm font-medium">{label}</span>
            </button>
          );
        })}
      </div>
    </nav>
  );
}
