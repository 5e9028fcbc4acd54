import type { ReactNode } from "react";
import type { ServiceStatus } from "../lib/types";

export interface ServiceStatusCardProps {
  status: ServiceStatus | null;
  loading: boolean;
  variant?: "simple" | "detailed";
  onStart: () => void;
  onStop: () => void;
  onRestart: () => void;
  actionLoading?: boolean;
  extraActions?: ReactNode;
}

// Placeholder until the application frame lands.
export default function ServiceStatusCard(_props: ServiceStatusCardProps) {
  return null;
}
