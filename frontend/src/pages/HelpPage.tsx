// Placeholder until this page lands.
export default function HelpPage() {
  return null;
}
