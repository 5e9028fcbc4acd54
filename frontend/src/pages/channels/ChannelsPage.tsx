// Placeholder until this page lands.
export default function ChannelsPage() {
  return null;
}
