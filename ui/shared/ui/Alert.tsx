import type { ReactNode } from "react";

/** A boxed alert: a bold title and the detail beside it. */
export function Alert({ title, className, children }: { title: string; className?: string; children: ReactNode }) {
  return (
    <div className={className ? `alert ${className}` : "alert"} role="alert">
      <strong>{title}</strong>
      <span>{children}</span>
    </div>
  );
}

/** Why a check could not be made: the core did not answer. */
export const CORE_UNREACHABLE = "The app could not reach its measurement core. Close and reopen the app, then try again.";
