import { beforeEach, describe, expect, it, vi } from "vitest";
import { whenFirstShown } from "./firstShown";

let state: DocumentVisibilityState = "visible";
const become = (s: DocumentVisibilityState) => {
  state = s;
  document.dispatchEvent(new Event("visibilitychange"));
};

beforeEach(() => {
  state = "visible";
  vi.spyOn(document, "visibilityState", "get").mockImplementation(() => state);
});

describe("whenFirstShown", () => {
  it("runs at once on a shown page", () => {
    const fn = vi.fn();
    whenFirstShown(fn);
    expect(fn).toHaveBeenCalledTimes(1);
  });

  it("on a hidden page runs once, at its first change to shown", () => {
    state = "hidden";
    const fn = vi.fn();
    whenFirstShown(fn);
    become("hidden");
    expect(fn).not.toHaveBeenCalled();
    become("visible");
    become("hidden");
    become("visible");
    expect(fn).toHaveBeenCalledTimes(1);
  });
});
