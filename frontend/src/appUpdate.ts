// The shell's updater plugin as the application root uses it: look for a newer application,
// download and install it while reporting progress, and relaunch.

import { invoke, transformCallback, unregisterCallback } from "./lib/shell/core";
import type { AppUpdate } from "./pages/SettingsPage";

export type { AppUpdate };

/** What the download reports, in order: Started, any number of Progress, Finished. */
export type DownloadEvent =
  | { event: "Started"; data?: { contentLength?: number | null } }
  | { event: "Progress"; data: { chunkLength: number } }
  | { event: "Finished"; data?: unknown };

interface UpdateMetadata {
  rid: number;
  version: string;
  currentVersion: string;
}

/**
 * Asks the updater for a newer version. Resolves with the update, or null when there is none;
 * rejects with the plugin's error (no feed, offline, not available in this build).
 */
export async function checkForAppUpdate(): Promise<AppUpdate | null> {
  const meta = await invoke<UpdateMetadata | null>("plugin:updater|check", {});
  if (!meta) return null;
  return {
    version: meta.version,
    currentVersion: meta.currentVersion,
    downloadAndInstall: (onEvent) => downloadAndInstall(meta.rid, onEvent),
  };
}

async function downloadAndInstall(rid: number, onEvent?: (event: unknown) => void): Promise<void> {
  // Messages come through a callback channel; each one is either the event itself or wrapped
  // as { message, index }.
  const id = transformCallback((data: unknown) => {
    const wrapped = data as { message?: unknown; end?: boolean } | null;
    if (wrapped && typeof wrapped === "object" && "end" in wrapped) return;
    const event = wrapped && typeof wrapped === "object" && "message" in wrapped ? wrapped.message : data;
    onEvent?.(event);
  });
  try {
    await invoke("plugin:updater|download_and_install", { onEvent: `__CHANNEL__:${id}`, rid });
  } finally {
    unregisterCallback(id);
  }
}

/** Relaunches the application (after an installed update). */
export async function relaunch(): Promise<void> {
  await invoke("plugin:process|restart", {});
}
