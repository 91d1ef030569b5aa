import { beforeEach, describe, expect, it, vi } from "vitest";
import { getPlatform, holdEvents, invoke, listen, resetBridgeForTests } from "./bridge";
import { fake } from "../test/fakeNative";

beforeEach(() => resetBridgeForTests());

describe("bridge", () => {
  it("delivers events to every subscriber with name, id and payload", async () => {
    const a = vi.fn();
    const b = vi.fn();
    await listen("mic-level", a);
    await listen("mic-level", b);
    fake.emit("mic-level", [0.5]);
    fake.emit("other", 1);
    expect(a).toHaveBeenCalledWith({ event: "mic-level", id: 1, payload: [0.5] });
    expect(b).toHaveBeenCalledWith({ event: "mic-level", id: 2, payload: [0.5] });
    expect(fake.listened()).toEqual(["mic-level"]);
  });

  it("ends a subscription and drops the interest with the last one", async () => {
    const a = vi.fn();
    const b = vi.fn();
    const ua = await listen("show-overlay", a);
    const ub = await listen("show-overlay", b);
    ua();
    ua();
    fake.emit("show-overlay", "recording");
    expect(a).not.toHaveBeenCalled();
    expect(b).toHaveBeenCalledTimes(1);
    expect(fake.callsOf("plugin:event|unlisten")).toHaveLength(0);
    ub();
    expect(fake.callsOf("plugin:event|unlisten").map((c) => c.args)).toEqual([
      { event: "show-overlay" },
    ]);
    // A new subscriber declares the interest again.
    await listen("show-overlay", a);
    expect(fake.listened()).toEqual(["show-overlay", "show-overlay"]);
  });

  it("rejects a refused subscription and delivers nothing to it", async () => {
    fake.refuse("plugin:event|listen", "event.listen not allowed");
    const a = vi.fn();
    await expect(listen("secret", a)).rejects.toBe("event.listen not allowed");
    fake.emit("secret", 1);
    expect(a).not.toHaveBeenCalled();
  });

  it("keeps delivering when one handler throws", async () => {
    const err = vi.spyOn(console, "error").mockImplementation(() => {});
    const b = vi.fn();
    await listen("x", () => {
      throw new Error("bad handler");
    });
    await listen("x", b);
    fake.emit("x", 2);
    expect(b).toHaveBeenCalledTimes(1);
    expect(err).toHaveBeenCalled();
    err.mockRestore();
  });

  it("keeps held events until a listener comes, then hands them over in order before later ones", async () => {
    await holdEvents(["navigate-to-section"]);
    expect(fake.listened()).toEqual(["navigate-to-section"]);
    fake.emit("navigate-to-section", "about");
    fake.emit("navigate-to-section", "advanced");
    fake.emit("mic-level", [1]);
    const got: unknown[] = [];
    const stop = await listen("navigate-to-section", (e) => got.push(e.payload));
    fake.emit("navigate-to-section", "general");
    expect(got).toEqual(["about", "advanced", "general"]);
    // Handed over once; with its last listener gone the name is held again, its interest kept.
    stop();
    fake.emit("navigate-to-section", "translation");
    expect(got).toHaveLength(3);
    expect(fake.callsOf("plugin:event|unlisten")).toHaveLength(0);
    const later = vi.fn();
    await listen("navigate-to-section", later);
    await Promise.resolve();
    expect(later.mock.calls.map(([e]) => e.payload)).toEqual(["translation"]);
    expect(fake.listened()).toEqual(["navigate-to-section"]);
  });

  it("rejects with the native error value and throws without a bridge", async () => {
    fake.refuse("get_app_settings", "store broken");
    await expect(invoke("get_app_settings")).rejects.toBe("store broken");
    const saved = window.webkit;
    window.webkit = undefined;
    await expect(invoke("get_app_settings")).rejects.toBeInstanceOf(Error);
    window.webkit = saved;
  });

  it("reads the injected platform record", () => {
    expect(getPlatform().os).toBe("unknown");
    window.__VELMO_PLATFORM__ = { os: "linux", arch: "x86_64", label: "main" };
    expect(getPlatform()).toEqual({ os: "linux", arch: "x86_64", label: "main" });
    delete window.__VELMO_PLATFORM__;
  });
});
