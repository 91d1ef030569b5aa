/** A turning ring shown while a setting is saved. */
export function UpdatingSpinner({ className = "" }: { className?: string }) {
  return (
    <span
      role="status"
      aria-label="Updating"
      className={`inline-block h-4 w-4 animate-spin rounded-full border-2 border-logo-primary border-t-transparent ${className}`}
    />
  );
}
