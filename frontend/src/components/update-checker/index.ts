// The footer's update control; it shows nothing until update checks are built.
export function UpdateChecker(): null {
  return null;
}
