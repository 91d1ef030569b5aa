import "@testing-library/jest-dom/vitest";
import { afterEach, beforeEach } from "vitest";
import { cleanup } from "@testing-library/react";
import { fake } from "./fakeNative";

fake.install();

// jsdom has no 2-D canvas; the wave then stops drawing, as it does without a context.
HTMLCanvasElement.prototype.getContext = (() => null) as never;

beforeEach(() => {
  fake.reset();
  fake.install();
});

afterEach(() => {
  cleanup();
});
