// @vitest-environment jsdom
import { act } from "react";
import type { Root } from "react-dom/client";
import { mountHost, unmountHost } from "./mountHost";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { InfoTip } from "../../shared/ui/InfoTip";
import { CopyButton, COPIED_MS } from "../../shared/ui/CopyButton";
import { Segmented } from "../../shared/ui/Segmented";
import { VERDICT_WORD, VerdictPill } from "../../shared/ui/VerdictPill";
import { AppMark } from "../../shared/ui/AppMark";
import { Icon, ICON_PATHS } from "../../shared/ui/Icon";

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

let host: HTMLDivElement;
let root: Root;
beforeEach(() => {
  ({ host, root } = mountHost());
});
afterEach(async () => {
  await unmountHost(host, root);
  vi.useRealTimers();
});

const render = (node: React.ReactNode) => act(async () => root.render(node));
const bubble = () => document.querySelector(".infotip-bubble");
const fire = (el: Element | Document | Window, ev: Event) => act(async () => void el.dispatchEvent(ev));

describe("InfoTip", () => {
  it("is named for its topic and described by its text while closed", async () => {
    await render(<InfoTip topic="jitter" text="How much the delay varies." />);
    const button = host.querySelector("button")!;
    expect(button.getAttribute("aria-label")).toBe("About jitter");
    const desc = document.getElementById(button.getAttribute("aria-describedby")!);
    expect(desc?.textContent).toBe("How much the delay varies.");
    expect(bubble()).toBeNull();
  });

  it("a click pins it open outside the label; Esc dismisses it while hovered", async () => {
    const onLabel = vi.fn();
    await render(
      <label onClick={onLabel}>
        Jitter <InfoTip topic="jitter" text="Tip" />
      </label>,
    );
    const button = host.querySelector("button")!;
    expect(host.querySelector("label")!.textContent).toBe("Jitter ");
    await act(async () => button.click());
    expect(bubble()?.textContent).toBe("Tip");
    expect(bubble()?.parentElement).toBe(document.body);
    expect(onLabel).not.toHaveBeenCalled();

    await fire(button, new Event("pointerover", { bubbles: true }));
    await fire(document, new KeyboardEvent("keydown", { key: "Escape" }));
    expect(bubble()).toBeNull();
    // hovering again after leaving reopens it
    await fire(button, new Event("pointerout", { bubbles: true }));
    await fire(button, new Event("pointerover", { bubbles: true }));
    expect(bubble()).not.toBeNull();
  });

  it("a press outside unpins it and a scroll anywhere closes it", async () => {
    await render(<InfoTip topic="route" text="Path" />);
    const button = host.querySelector("button")!;
    await act(async () => button.click());
    await fire(document.body, new Event("pointerdown", { bubbles: true }));
    expect(bubble()).toBeNull();
    await act(async () => button.click());
    expect(bubble()).not.toBeNull();
    await fire(window, new Event("scroll"));
    expect(bubble()).toBeNull();
  });
});

describe("CopyButton", () => {
  it("shows Copied for 2 seconds after a copy, nothing when the clipboard refuses", async () => {
    vi.useFakeTimers();
    const writeText = vi.fn().mockResolvedValue(undefined);
    Object.defineProperty(navigator, "clipboard", { value: { writeText }, configurable: true });
    await render(<CopyButton text="traffic-engine -c x" label="Copy the command" />);
    const button = host.querySelector("button")!;
    expect(button.getAttribute("aria-label")).toBe("Copy the command");
    await act(async () => button.click());
    expect(writeText).toHaveBeenCalledWith("traffic-engine -c x");
    expect(button.textContent).toBe("Copied");
    await act(async () => vi.advanceTimersByTime(COPIED_MS));
    expect(button.textContent).toBe("Copy");

    writeText.mockRejectedValueOnce(new Error("denied"));
    await act(async () => button.click());
    expect(button.textContent).toBe("Copy");
  });
});

describe("Segmented", () => {
  it("reads as one radio group and reports the chosen value", async () => {
    const onChange = vi.fn();
    const items = [
      { value: "tcp", label: "TCP" },
      { value: "both", label: "TCP + UDP" },
    ] as const;
    await render(<Segmented legend="Protocol" name="p" items={[...items]} value="tcp" onChange={onChange} help="What to measure" />);
    const fieldset = host.querySelector("fieldset")!;
    expect(fieldset.querySelector("legend")?.textContent).toBe("Protocol");
    expect(document.getElementById(fieldset.getAttribute("aria-describedby")!)?.textContent).toBe("What to measure");
    const radios = [...host.querySelectorAll<HTMLInputElement>('input[type="radio"]')];
    expect(radios.map((r) => r.checked)).toEqual([true, false]);
    await act(async () => radios[1].click());
    expect(onChange).toHaveBeenCalledWith("both");
  });
});

describe("marks and pills", () => {
  it("verdict pills carry their word; every mark has its own gradient", async () => {
    await render(
      <>
        <VerdictPill verdict="needsAttention" />
        <AppMark />
        <AppMark size={40} />
        <Icon name="dot" />
      </>,
    );
    expect(host.querySelector(".pill-needsAttention")?.textContent).toBe("Needs Attention");
    expect(VERDICT_WORD).toEqual({ good: "Good", fair: "Fair", needsAttention: "Needs Attention" });
    const ids = [...host.querySelectorAll("linearGradient")].map((g) => g.id);
    expect(new Set(ids).size).toBe(2);
    for (const rect of host.querySelectorAll("rect")) expect(ids).toContain(/url\(#(.+)\)/.exec(rect.getAttribute("fill")!)![1]);
    const svgs = host.querySelectorAll("svg");
    expect([...svgs].every((s) => s.getAttribute("aria-hidden") === "true")).toBe(true);
    expect(svgs[svgs.length - 1].getAttribute("stroke-width")).toBe("5");
    expect(Object.keys(ICON_PATHS)).toHaveLength(26);
  });
});
