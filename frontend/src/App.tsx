import { useEffect, useState } from "react";
import { getAppVersion, isInsideShell } from "./lib/shell";
import { appLogger } from "./lib/logger";

// Start page until the full application root lands: proves the bridge by showing the
// version the shell reports.
export default function App() {
  const insideShell = isInsideShell();
  const [version, setVersion] = useState<string | null>(null);
  const [error, setError] = useState<string | null>(null);

  useEffect(() => {
    if (!insideShell) return;
    let alive = true;
    getAppVersion().then(
      (v) => {
        if (!alive) return;
        appLogger.info(`应用版本: ${v}`);
        setVersion(v);
      },
      (e) => {
        if (!alive) return;
        appLogger.error("读取应用版本失败", e);
        setError(String(e));
      },
    );
    return () => {
      alive = false;
    };
  }, [insideShell]);

  return (
    <main className="flex min-h-full items-center justify-center bg-gray-50 p-6">
      <section className="flex w-80 flex-col items-center gap-3 rounded-2xl bg-white p-8 shadow-lg ring-1 ring-gray-100">
        <img src="/logo.png" alt="" width={64} height={64} className="h-16 w-16" />
        <h1 className="text-xl font-semibold text-gray-900">青鹭管家</h1>
        {insideShell ? (
          <p className="text-sm text-gray-500">
            版本{" "}
            <span data-testid="app-version" id="app-version" className="font-mono text-gray-800">
              {version ?? "…"}
            </span>
          </p>
        ) : (
          <p data-testid="not-in-shell" className="text-center text-sm text-amber-600">
            请在青鹭管家桌面应用中打开此页面
          </p>
        )}
        {error && (
          <p data-testid="app-error" className="text-center text-sm text-red-600">
            {error}
          </p>
        )}
      </section>
    </main>
  );
}
