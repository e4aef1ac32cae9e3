import { useEffect, useId, useRef, useState } from "react";
import { confirmQuit, onQuitRequested, quitPromptShown } from "../shared/ipc/ipc";
import { phaseOf, useRunStore } from "../shared/run/runStore";

const TEXTS = {
  running: {
    title: "A test is running",
    body: "Quitting stops the test. What was measured so far is saved as cancelled in History.",
    keep: "Keep the test running",
    quit: "Stop the test and quit",
  },
  ended: {
    title: "The test has finished",
    body: "The test has finished and is saved in History. Quit the app?",
    keep: "Stay",
    quit: "Quit",
  },
};

export function QuitConfirm() {
  const [open, setOpen] = useState(false);
  const [requests, setRequests] = useState(0);
  const ended = useRunStore((s) => phaseOf(s.state) === "done");
  const first = useRef<HTMLButtonElement>(null);
  const last = useRef<HTMLButtonElement>(null);
  const titleId = useId();
  const bodyId = useId();

  useEffect(() => {
    let gone = false;
    let stop: (() => void) | null = null;
    onQuitRequested(() => {
      setOpen(true);
      setRequests((n) => n + 1);
    }).then(
      (s) => {
        if (gone) s();
        else stop = s;
      },
      () => {},
    );
    return () => {
      gone = true;
      stop?.();
    };
  }, []);

  // Report each request once it is on screen, also one that came while already open.
  useEffect(() => {
    if (requests > 0) quitPromptShown().catch(() => {});
  }, [requests]);

  useEffect(() => {
    if (open) first.current?.focus();
  }, [open]);

  if (!open) return null;
  const t = ended ? TEXTS.ended : TEXTS.running;
  const close = () => setOpen(false);

  const onKeyDown = (e: React.KeyboardEvent) => {
    if (e.key === "Escape") {
      e.preventDefault();
      close();
    } else if (e.key === "Tab") {
      if (e.shiftKey && document.activeElement === first.current) {
        e.preventDefault();
        last.current?.focus();
      } else if (!e.shiftKey && document.activeElement === last.current) {
        e.preventDefault();
        first.current?.focus();
      }
    }
  };

  return (
    <div className="scrim">
      <div
        className="dialog"
        role="alertdialog"
        aria-modal="true"
        aria-labelledby={titleId}
        aria-describedby={bodyId}
        onKeyDown={onKeyDown}
      >
        <h2 id={titleId}>{t.title}</h2>
        <p id={bodyId}>{t.body}</p>
        <div className="dialog-actions">
          <button ref={first} type="button" className="btn btn-primary" onClick={close}>
            {t.keep}
          </button>
          <button ref={last} type="button" className="btn btn-danger" onClick={() => confirmQuit().catch(() => {})}>
            {t.quit}
          </button>
        </div>
      </div>
    </div>
  );
}
