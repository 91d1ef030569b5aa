import { describe, expect, it, vi } from "vitest";
import { fireEvent, render, screen } from "@testing-library/react";
import { useState } from "react";
import { placeTooltip } from "./tooltipPlacement";
import { Dropdown, type DropdownOption } from "./Dropdown";
import { SettingContainer } from "./SettingContainer";
import { ToggleSwitch } from "./ToggleSwitch";
import { Slider, sliderFill } from "./Slider";
import { ProgressBar } from "./ProgressBar";
import { TextInput } from "./TextInput";
import { SettingsGroup } from "./SettingsGroup";
import userEvent from "@testing-library/user-event";
import "../../i18n";

const box = (left: number, top: number, width = 16, height = 16) => ({
  left,
  top,
  width,
  bottom: top + height,
});

describe("tooltip placement", () => {
  it.each([
    // name, target, position, height, expected side, top, left, arrow
    ["above when there is room", box(392, 300), "top", 60, "above", 232, 300, 100],
    ["below when the top is too close", box(392, 20), "top", 60, "below", 44, 300, 100],
    ["below when asked", box(392, 300), "bottom", 60, "below", 324, 300, 100],
    ["above when the bottom is too close", box(392, 560), "bottom", 60, "above", 492, 300, 100],
    ["against the left margin", box(22, 300), "top", 60, "above", 232, 12, 18],
    ["with the arrow held 12 px in", box(-3, 300), "top", 60, "above", 232, 12, 12],
    ["against the right margin", box(780, 300), "top", 60, "above", 232, 588, 188],
    [
      "with the assumed height before layout",
      box(392, 300),
      "top",
      undefined,
      "above",
      232,
      300,
      100,
    ],
    ["with the laid-out height", box(392, 300), "top", 90, "above", 202, 300, 100],
  ] as const)("places the bubble %s", (_, r, position, h, side, top, left, arrow) => {
    const p = placeTooltip(r, position, h, 800, 600);
    expect(p).toEqual({ side, top, left, arrowLeft: arrow });
  });
});

const OPTIONS: DropdownOption[] = [
  { value: "a", label: "Alpha" },
  { value: "b", label: "Beta" },
  { value: "c", label: "Gamma", disabled: true },
];

function ControlledDropdown(props: {
  onSelect?: (v: string) => void;
  onRefresh?: () => void;
  options?: DropdownOption[];
  disabled?: boolean;
}) {
  const [value, setValue] = useState("a");
  return (
    <div>
      <Dropdown
        options={props.options ?? OPTIONS}
        selectedValue={value}
        disabled={props.disabled}
        onRefresh={props.onRefresh}
        onSelect={(v) => {
          props.onSelect?.(v);
          setValue(v);
        }}
      />
      <p>outside</p>
    </div>
  );
}

describe("dropdown", () => {
  it("calls onRefresh once per opening and closes on choice, even of the chosen entry", () => {
    const onSelect = vi.fn();
    const onRefresh = vi.fn();
    render(<ControlledDropdown onSelect={onSelect} onRefresh={onRefresh} />);
    const button = screen.getByRole("button", { name: /Alpha/ });
    fireEvent.click(button);
    expect(onRefresh).toHaveBeenCalledTimes(1);
    fireEvent.click(screen.getByRole("option", { name: "Alpha" }));
    expect(onSelect).toHaveBeenCalledWith("a");
    expect(screen.queryByRole("listbox")).toBeNull();
    fireEvent.click(button);
    fireEvent.click(button);
    fireEvent.click(button);
    fireEvent.mouseDown(screen.getByText("outside"));
    expect(onRefresh).toHaveBeenCalledTimes(3);
    expect(screen.queryByRole("listbox")).toBeNull();
  });

  it("stays open on Escape, ignores a disabled option and closes on a press outside", () => {
    const onSelect = vi.fn();
    render(<ControlledDropdown onSelect={onSelect} />);
    fireEvent.click(screen.getByRole("button", { name: /Alpha/ }));
    fireEvent.keyDown(screen.getByRole("listbox"), { key: "Escape" });
    expect(screen.getByRole("listbox")).toBeInTheDocument();
    const gamma = screen.getByRole("option", { name: "Gamma" });
    expect(gamma.className).toContain("opacity-50");
    fireEvent.click(gamma);
    expect(onSelect).not.toHaveBeenCalled();
    expect(screen.getByRole("listbox")).toBeInTheDocument();
    fireEvent.mouseDown(screen.getByText("outside"));
    expect(screen.queryByRole("listbox")).toBeNull();
  });

  it("hides an open list while disabled and shows it again without a new refresh", () => {
    const onRefresh = vi.fn();
    const { rerender } = render(<ControlledDropdown onRefresh={onRefresh} />);
    fireEvent.click(screen.getByRole("button", { name: /Alpha/ }));
    rerender(<ControlledDropdown onRefresh={onRefresh} disabled />);
    expect(screen.queryByRole("listbox")).toBeNull();
    fireEvent.click(screen.getByRole("button", { name: /Alpha/ }));
    rerender(<ControlledDropdown onRefresh={onRefresh} />);
    expect(screen.getByRole("listbox")).toBeInTheDocument();
    expect(onRefresh).toHaveBeenCalledTimes(1);
  });

  it("shows the placeholder for an unknown value and a note for no options", () => {
    render(<Dropdown options={[]} selectedValue="zz" onSelect={() => {}} />);
    const button = screen.getByRole("button", { name: "Select an option..." });
    fireEvent.click(button);
    expect(screen.getByText("No options found")).toBeInTheDocument();
  });
});

describe("setting rows", () => {
  it("gives a blank explanation no glyph as a tooltip but an empty paragraph inline", () => {
    const { container, rerender } = render(
      <SettingContainer title="T" description="   ">
        <span />
      </SettingContainer>,
    );
    expect(screen.queryByRole("button", { name: "More information" })).toBeNull();
    rerender(
      <SettingContainer title="T" description="" descriptionMode="inline">
        <span />
      </SettingContainer>,
    );
    expect(container.querySelector("p")).not.toBeNull();
  });

  it("opens the explanation on hover and on Enter, and closes it on a press outside", () => {
    render(
      <SettingContainer title="T" description="Explains T">
        <span>control</span>
      </SettingContainer>,
    );
    const glyph = screen.getByRole("button", { name: "More information" });
    fireEvent.mouseEnter(glyph);
    expect(screen.getByRole("tooltip")).toHaveTextContent("Explains T");
    expect(screen.getByRole("tooltip").parentElement).toBe(document.body);
    fireEvent.mouseLeave(glyph);
    expect(screen.queryByRole("tooltip")).toBeNull();
    fireEvent.keyDown(glyph, { key: "Enter" });
    expect(screen.getByRole("tooltip")).toBeInTheDocument();
    fireEvent.mouseDown(screen.getByText("control"));
    expect(screen.queryByRole("tooltip")).toBeNull();
  });

  it("marks rows inside a group as grouped, without their own frame", () => {
    const { container } = render(
      <SettingsGroup title="General">
        <SettingContainer title="A" description="">
          <span />
        </SettingContainer>
        <SettingContainer title="B" description="">
          <span />
        </SettingContainer>
      </SettingsGroup>,
    );
    const rows = container.querySelectorAll("[data-setting-row]");
    expect(rows).toHaveLength(2);
    for (const r of rows) expect(r.className).not.toContain("border");
  });
});

describe("toggle switch", () => {
  it.each([
    ["enabled", {}, 1, "opacity-100"],
    ["updating", { isUpdating: true }, 0, "full"],
    ["disabled", { disabled: true }, 0, "dim"],
  ])("when %s", async (_, props, calls, title) => {
    const user = userEvent.setup();
    const onChange = vi.fn();
    render(
      <ToggleSwitch
        checked={false}
        onChange={onChange}
        label="Push To Talk"
        description=""
        {...props}
      />,
    );
    const box = screen.getByRole("checkbox", { name: "Push To Talk" });
    await user.click(box);
    box.focus();
    await user.keyboard(" ");
    expect(onChange).toHaveBeenCalledTimes(calls * 2);
    if (calls) expect(onChange).toHaveBeenCalledWith(true);
    const heading = screen.getByRole("heading", { name: "Push To Talk" });
    expect(heading.className.includes("opacity-50")).toBe(title === "dim");
    expect(screen.queryByRole("status") !== null).toBe("isUpdating" in props);
  });
});

describe("slider, progress, text field", () => {
  it("fills half the track at 0.5 of 0..1 and shows 0.50", () => {
    expect(sliderFill(0.5, 0, 1)).toBe(50);
    expect(sliderFill(25, 0, 200)).toBe(12.5);
    render(
      <Slider value={0.5} onChange={() => {}} min={0} max={1} label="Volume" description="" />,
    );
    expect(screen.getByText("0.50")).toBeInTheDocument();
    expect(screen.getByRole("slider").style.getPropertyValue("--fill")).toBe("50%");
  });

  it("reports each change as a number", () => {
    const onChange = vi.fn();
    render(
      <Slider value={0.5} onChange={onChange} min={0} max={1} label="Volume" description="" />,
    );
    fireEvent.change(screen.getByRole("slider", { name: "Volume" }), { target: { value: "0.7" } });
    expect(onChange).toHaveBeenCalledWith(0.7);
  });

  it.each([
    ["clamps above 100", [{ id: "u", percentage: 150 }], {}, ["100"], null],
    ["clamps below 0", [{ id: "u", percentage: -5 }], {}, ["0"], null],
    [
      "says Downloading... without a speed",
      [{ id: "u", percentage: 5, speed: 0 }],
      { showSpeed: true },
      ["5"],
      "Downloading...",
    ],
    [
      "shows the speed",
      [{ id: "u", percentage: 5, speed: 3.44 }],
      { showSpeed: true },
      ["5"],
      "3.4MB/s",
    ],
    [
      "counts two entries",
      [
        { id: "a", percentage: 10 },
        { id: "b", percentage: 20, label: "B" },
      ],
      {},
      ["10", "20"],
      "2 downloading...",
    ],
  ])("progress bar %s", (_, progress, props, values, text) => {
    const { container } = render(<ProgressBar progress={progress} {...props} />);
    const bars = [...container.querySelectorAll("progress")];
    expect(bars.map((b) => b.getAttribute("value"))).toEqual(values);
    if (text) expect(container).toHaveTextContent(text);
    if (progress.length > 1) expect(bars.map((b) => b.title)).toEqual(["10%", "B"]);
  });

  it("shows nothing for no progress", () => {
    const { container } = render(<ProgressBar progress={[]} />);
    expect(container).toBeEmptyDOMElement();
  });

  it("pads a compact text field less", () => {
    render(
      <>
        <TextInput aria-label="default" />
        <TextInput aria-label="compact" variant="compact" />
      </>,
    );
    expect(screen.getByLabelText("default").className).toContain("px-3 py-2");
    expect(screen.getByLabelText("compact").className).toContain("px-2 py-1");
  });
});
