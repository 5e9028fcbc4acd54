import { Loader2 } from "lucide-react";

export interface SpinnerProps {
  size?: "sm" | "md" | "lg";
  /** Any CSS colour; the accent colour when left out. */
  color?: string;
  /** Centre the ring in a box that fills the available height (at least 200 px). */
  fullScreen?: boolean;
  className?: string;
}

const SIZES = { sm: 16, md: 24, lg: 32 } as const;
const ACCENT = "#f94d3a";

/** A turning ring, announced as "加载中". */
export default function Spinner({ size = "lg", color, fullScreen = false, className = "" }: SpinnerProps) {
  const px = SIZES[size];
  const ring = (
    <Loader2
      role="status"
      aria-label="加载中"
      className={`animate-spin ${className}`}
      style={{ color: color ?? ACCENT, width: px, height: px }}
    />
  );
  if (!fullScreen) return ring;
  return <div className="flex h-full min-h-[200px] w-full items-center justify-center">{ring}</div>;
}
