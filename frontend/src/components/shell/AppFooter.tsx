import { useAppVersion } from "../../hooks/useAppVersion";
import { UpdateChecker } from "../update-checker";

export function AppFooter() {
  const version = useAppVersion();
  return (
    <footer className="w-full border-t border-mid-gray/20 pt-3">
      <div className="flex items-center justify-end gap-1 px-4 pb-3 text-xs text-text/60">
        <UpdateChecker />
        {version !== null && (
          <>
            <span aria-hidden="true">•</span>
            <span data-testid="footer-version">v{version ?? ""}</span>
          </>
        )}
      </div>
    </footer>
  );
}
