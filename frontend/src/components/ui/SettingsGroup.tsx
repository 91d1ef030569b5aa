import { Children, cloneElement, isValidElement, type ReactNode } from "react";

interface SettingsGroupProps {
  title?: string;
  description?: string;
  children: ReactNode;
}

/** A titled card that stacks setting rows with dividers between them. */
export function SettingsGroup({ title, description, children }: SettingsGroupProps) {
  return (
    <section>
      {title && (
        <div className="ps-4">
          <h2 className="text-xs font-medium tracking-wide text-mid-gray uppercase">{title}</h2>
          {description && <p className="mt-1 text-xs text-mid-gray">{description}</p>}
        </div>
      )}
      <div
        className={`divide-y divide-mid-gray/20 overflow-visible rounded-lg border border-mid-gray/20 bg-background ${
          title ? "mt-2" : ""
        }`}
      >
        {Children.map(children, (child) =>
          isValidElement<{ grouped?: boolean }>(child)
            ? cloneElement(child, { grouped: true })
            : child,
        )}
      </div>
    </section>
  );
}
