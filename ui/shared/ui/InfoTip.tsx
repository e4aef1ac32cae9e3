import { useCallback, useEffect, useId, useLayoutEffect, useRef, useState, useSyncExternalStore } from "react";
import { createPortal } from "react-dom";
import { Icon } from "./Icon";

const EDGE = 8;
const GAP = 6;

export interface Rect {
  left: number;
  top: number;
  width: number;
  height: number;
}

/** Where the bubble goes: centred under the button, or above it when it would hit the bottom. */
export function placeBubble(
  button: Rect,
  bubble: { width: number; height: number },
  view: { width: number; height: number },
): { left: number; top: number } {
  let left = button.left + button.width / 2 - bubble.width / 2;
  left = Math.min(left, view.width - EDGE - bubble.width);
  left = Math.max(left, EDGE);
  const below = button.top + button.height + GAP;
  const above = button.top - GAP - bubble.height;
  const top = below + bubble.height > view.height - EDGE && above >= EDGE ? above : below;
  return { left, top };
}

const noSubscription = () => () => {};

export function InfoTip({ topic, text }: { topic: string; text: string }) {
  // The built first frame has no document to portal into; the page adds the description once hydrated.
  const inDocument = useSyncExternalStore(noSubscription, () => true, () => false);
  const [hover, setHover] = useState(false);
  const [focus, setFocus] = useState(false);
  const [pinned, setPinned] = useState(false);
  const [dismissed, setDismissed] = useState(false);
  const [pos, setPos] = useState<{ left: number; top: number } | null>(null);
  const button = useRef<HTMLButtonElement>(null);
  const bubble = useRef<HTMLDivElement>(null);
  const descId = useId();
  const open = (hover || focus || pinned) && !dismissed;

  const close = useCallback(() => {
    setPinned(false);
    setHover(false);
  }, []);

  // Closing forgets the place, so the next opening measures the bubble unplaced again.
  const [wasOpen, setWasOpen] = useState(open);
  if (wasOpen !== open) {
    setWasOpen(open);
    if (!open) setPos(null);
  }

  useLayoutEffect(() => {
    if (!open) return;
    const b = button.current?.getBoundingClientRect();
    const t = bubble.current?.getBoundingClientRect();
    if (!b || !t) return;
    setPos(placeBubble(b, t, { width: window.innerWidth, height: window.innerHeight }));
  }, [open]);

  useEffect(() => {
    if (!open) return;
    const onKey = (e: KeyboardEvent) => {
      if (e.key === "Escape") {
        setPinned(false);
        setDismissed(true);
      }
    };
    const onDown = (e: PointerEvent) => {
      const t = e.target as Node;
      if (button.current?.contains(t) || bubble.current?.contains(t)) return;
      close();
    };
    const onScroll = () => {
      setPinned(false);
      setDismissed(true);
    };
    document.addEventListener("keydown", onKey);
    document.addEventListener("pointerdown", onDown, true);
    window.addEventListener("scroll", onScroll, true);
    return () => {
      document.removeEventListener("keydown", onKey);
      document.removeEventListener("pointerdown", onDown, true);
      window.removeEventListener("scroll", onScroll, true);
    };
  }, [open, close]);

  return (
    <>
      <button
        ref={button}
        type="button"
        className="infotip-button"
        aria-label={`About ${topic}`}
        aria-describedby={descId}
        aria-expanded={open}
        onClick={(e) => {
          e.preventDefault();
          e.stopPropagation();
          setPinned((p) => !p);
          setDismissed(false);
        }}
        onPointerEnter={() => {
          setHover(true);
          setDismissed(false);
        }}
        onPointerLeave={() => setHover(false)}
        onFocus={() => {
          setFocus(true);
          setDismissed(false);
        }}
        onBlur={() => setFocus(false)}
      >
        <Icon name="info" size={14} />
      </button>
      {/* The description lives at the end of the page too, so a surrounding label's text stays its name. */}
      {inDocument
        ? createPortal(
            <span id={descId} className="sr-only">
              {text}
            </span>,
            document.body,
          )
        : null}
      {open
        ? createPortal(
            <div
              ref={bubble}
              className="infotip-bubble"
              role="tooltip"
              style={pos ? { left: pos.left, top: pos.top } : { left: 0, top: 0, visibility: "hidden" }}
              onPointerEnter={() => {
                setHover(true);
                setDismissed(false);
              }}
              onPointerLeave={() => setHover(false)}
            >
              {text}
            </div>,
            document.body,
          )
        : null}
    </>
  );
}
