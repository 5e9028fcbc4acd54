// The clickable header of the two log panels: icon, title and count on the left; when unfolded,
// the panel's controls on the right (their clicks do not fold the panel); then the fold chevron.

import type { ReactNode, SyntheticEvent } from "react";
import { ChevronDown, ChevronUp } from "lucide-react";

interface LogPanelHeaderProps {
  icon: ReactNode;
  title: string;
  /** The count after the title, e.g. "(12 行)". */
  count: string;
  expanded: boolean;
  onToggle: () => void;
  /** Let the header and its controls wrap onto a second line in a narrow window. */
  wrap?: boolean;
  /** The controls shown while unfolded. */
  children: ReactNode;
}

const stop = (e: SyntheticEvent) => e.stopPropagation();

export default function LogPanelHeader({
  icon,
  title,
  count,
  expanded,
  onToggle,
  wrap = false,
  children,
}: LogPanelHeaderProps) {
  const flexWrap = wrap ? "flex-wrap " : "";
  return (
    <div
      role="button"
      tabIndex={0}
      onClick={onToggle}
      onKeyDown={(e) => {
        if (e.target === e.currentTarget && (e.key === "Enter" || e.key === " ")) {
          e.preventDefault();
          onToggle();
        }
      }}
      className={`flex cursor-pointer select-none ${flexWrap}items-center gap-3 px-4 py-3 hover:bg-white/[0.03]`}
    >
      <div className="flex items-center gap-2">
        {icon}
        <span className="text-sm font-semibold text-gray-100">{title}</span>
        <span className="text-xs text-gray-500">{count}</span>
      </div>
      <div className={`ml-auto flex ${flexWrap}items-center gap-2`}>
        {expanded && (
          <div className={`flex ${flexWrap}items-center gap-2`} onClick={stop} onKeyDown={stop}>
            {children}
          </div>
        )}
        {expanded ? (
          <ChevronUp className="h-4 w-4 text-gray-500" />
        ) : (
          <ChevronDown className="h-4 w-4 text-gray-500" />
        )}
      </div>
    </div>
  );
}
