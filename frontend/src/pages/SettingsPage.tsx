export interface AppUpdate {
  version: string;
  currentVersion: string;
  downloadAndInstall: (onEvent?: (event: unknown) => void) => Promise<void>;
}

export interface SettingsPageProps {
  onEnvironmentChange: () => void;
  onAppUpdateFound: (update: AppUpdate) => void;
}

// Placeholder until the settings page lands.
export default function SettingsPage(_props: SettingsPageProps) {
  return null;
}
