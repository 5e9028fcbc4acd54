// Placeholder until this page lands.
export default function AdvancedPage() {
  return null;
}
