import { invoke } from "./core";

/**
 * Opens an address (http, https, mailto or tel) with the desktop's default handler, or with
 * the named program when one is given.
 */
export async function open(path: string, openWith?: string): Promise<void> {
  await invoke("plugin:shell|open", { path, with: openWith });
}
