export interface DashboardPageProps {
  onNavigate: (page: string) => void;
}

// Placeholder until the dashboard lands.
export default function DashboardPage(_props: DashboardPageProps) {
  return null;
}
