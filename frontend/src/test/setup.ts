import "@testing-library/jest-dom/vitest";
import { afterEach, beforeEach, vi } from "vitest";
import { cleanup, configure } from "@testing-library/react";
import { fake } from "./fakeNative";

fake.install();

// findBy… and waitFor give up after this long; a loaded machine can need more than the default.
configure({ asyncUtilTimeout: 10000 });

// jsdom has no 2-D canvas; the wave then stops drawing, as it does without a context.
HTMLCanvasElement.prototype.getContext = (() => null) as never;

// jsdom has no media queries; pages see the light scheme.
window.matchMedia ??= ((query: string) => ({
  matches: false,
  media: query,
  onchange: null,
  addEventListener: () => {},
  removeEventListener: () => {},
  addListener: () => {},
  removeListener: () => {},
  dispatchEvent: () => false,
})) as never;

beforeEach(() => {
  fake.reset();
  fake.install();
});

afterEach(() => {
  cleanup();
  vi.restoreAllMocks();
  vi.useRealTimers();
});
