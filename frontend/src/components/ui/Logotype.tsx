/** The product name in the dot-matrix logotype face. */
export function Logotype({ width, className = "" }: { width?: number; className?: string }) {
  return (
    <span
      className={`logotype inline-block font-logo font-normal tracking-[2px] text-text dark:text-white ${className}`}
      style={width ? { width, fontSize: width / 4.2 } : { fontSize: 28 }}
    >
      Velmo
    </span>
  );
}
