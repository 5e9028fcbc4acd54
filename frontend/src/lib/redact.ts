// Masks secrets in values that are about to be logged: API keys, channel secrets, tokens and
// the values of environment variables. The log store can be shown and exported, so what it
// holds must never carry a credential in the clear.

export const MASK = "******";

const SECRET_KEY =
  /(api[-_]?key|access[-_]?key|app[-_]?key|private[-_]?key|encrypt[-_]?key|secret|token|password|passwd|credential|^auth(orization)?$)/i;

/** Names that look secret but hold counts, flags or already masked text. */
const NOT_SECRET = /(tokens$|^has[-_]|^requires[-_]|[-_]masked$)/i;

function isSecretKey(key: string): boolean {
  return SECRET_KEY.test(key) && !NOT_SECRET.test(key);
}

/** Keys whose whole content is secret, whatever the names below them. */
const SECRET_TREE = /^env$/i;

/** Secrets carried in addresses, such as the gateway dashboard's access token. */
const SECRET_QUERY = /([?&#](?:token|key|api[-_]?key|secret|access_token)=)[^&#\s]+/gi;

function maskLeaf(value: unknown): unknown {
  if (value === null || value === undefined || value === "" || typeof value === "boolean") return value;
  return MASK;
}

function maskAll(value: unknown): unknown {
  if (Array.isArray(value)) return value.map(maskAll);
  if (typeof value === "object" && value !== null) {
    const out: Record<string, unknown> = {};
    for (const [k, v] of Object.entries(value)) {
      Object.defineProperty(out, k, { value: maskAll(v), enumerable: true, writable: true, configurable: true });
    }
    return out;
  }
  return maskLeaf(value);
}

/** A copy of `value` with every secret masked; the value itself is left untouched. */
export function redactSecrets(value: unknown, depth = 0): unknown {
  if (depth > 32) return MASK;
  if (typeof value === "string") return value.replace(SECRET_QUERY, `$1${MASK}`);
  if (Array.isArray(value)) return value.map((v) => redactSecrets(v, depth + 1));
  if (typeof value === "object" && value !== null && !(value instanceof Error)) {
    const out: Record<string, unknown> = {};
    for (const [k, v] of Object.entries(value)) {
      const masked = SECRET_TREE.test(k) || isSecretKey(k) ? maskAll(v) : redactSecrets(v, depth + 1);
      Object.defineProperty(out, k, { value: masked, enumerable: true, writable: true, configurable: true });
    }
    return out;
  }
  return value;
}

/** The arguments of a command as they may be logged. */
export function redactArgs(cmd: string, args: Record<string, unknown>): Record<string, unknown> {
  const redacted = redactSecrets(args) as Record<string, unknown>;
  // An environment variable's value is secret whatever its name.
  if (cmd === "save_env_value" && "value" in redacted) redacted.value = maskLeaf(redacted.value);
  return redacted;
}

/** The result of a command as it may be logged. */
export function redactResult(cmd: string, result: unknown): unknown {
  if (cmd === "get_env_value") return maskLeaf(result);
  return redactSecrets(result);
}
