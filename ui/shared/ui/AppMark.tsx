import { useId } from "react";

export function AppMark({ size = 20 }: { size?: number }) {
  // Each mark needs its own gradient id so several can be on one page.
  const gradient = `mark-${useId().replace(/[^a-zA-Z0-9_-]/g, "")}`;
  return (
    <svg width={size} height={size} viewBox="0 0 64 64" aria-hidden="true" focusable="false">
      <defs>
        <linearGradient id={gradient} x1="0" y1="0" x2="1" y2="1">
          <stop offset="0" stopColor="#2A72CF" />
          <stop offset="1" stopColor="#143F7A" />
        </linearGradient>
      </defs>
      <rect width="64" height="64" rx="14" fill={`url(#${gradient})`} />
      <circle cx="32" cy="32" r="10" fill="#fff" opacity="0.16" />
      <ellipse
        cx="32" cy="32" rx="23" ry="10" fill="none" stroke="#fff" strokeWidth="2.6" opacity="0.55"
        transform="rotate(-24 32 32)"
      />
      <polyline
        points="9,40 20,40 25,30 31,44 38,20 43,34 55,34" fill="none" stroke="#fff" strokeWidth="4"
        strokeLinecap="round" strokeLinejoin="round"
      />
      <circle cx="51.5" cy="21.5" r="4" fill="#7FD0FF" />
    </svg>
  );
}
