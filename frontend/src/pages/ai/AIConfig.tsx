// Placeholder until this page lands.
export default function AIConfig() {
  return null;
}
