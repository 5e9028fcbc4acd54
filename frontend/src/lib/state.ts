/**
 * A state update that keeps the current value when the new one has the same JSON. A poll that
 * brings back the same answer then renders nothing: React skips an update to the same value.
 */
export function unlessSame<T>(next: T): (prev: T) => T {
  const text = JSON.stringify(next);
  return (prev) => (prev !== null && prev !== undefined && JSON.stringify(prev) === text ? prev : next);
}
