export interface SetupWizardProps {
  onComplete: () => void;
}

// Placeholder until the set-up wizard lands.
export default function SetupWizard(_props: SetupWizardProps) {
  return null;
}
