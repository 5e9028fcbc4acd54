// Health checks of the agent installation (`run_doctor`), run on demand.

import { useState } from "react";
import { CheckCircle2, Loader2, Play, Stethoscope, XCircle } from "lucide-react";
import { api } from "../../lib/shell";
import { testingLogger } from "../../lib/logger";
import type { DiagnosticResult } from "../../lib/types";

function errorText(error: unknown): string {
  return error instanceof Error ? error.message : String(error);
}

export default function DiagnosticsPanel() {
  const [results, setResults] = useState<DiagnosticResult[]>([]);
  const [running, setRunning] = useState(false);

  const run = async () => {
    testingLogger.action("运行系统诊断");
    testingLogger.info("开始系统诊断...");
    setRunning(true);
    setResults([]);
    try {
      const list = await api.runDoctor();
      const passed = list.filter((r) => r.passed).length;
      testingLogger.info(`诊断完成，共 ${list.length} 项检查`);
      testingLogger.state("诊断结果", {
        total: list.length,
        passed,
        failed: list.length - passed,
      });
      setResults(list);
    } catch (error) {
      testingLogger.error("诊断执行失败", error);
      setResults([
        {
          name: "诊断执行",
          passed: false,
          message: errorText(error),
          suggestion: "请检查 Veltrane 是否正确安装",
        },
      ]);
    } finally {
      setRunning(false);
    }
  };

  const passedCount = results.filter((r) => r.passed).length;
  const failedCount = results.length - passedCount;

  return (
    <section
      data-testid="diagnostics-panel"
      className="rounded-2xl border border-gray-100 bg-white p-5 shadow-sm"
    >
      <div className="flex items-center gap-3">
        <div className="flex h-10 w-10 shrink-0 items-center justify-center rounded-xl bg-teal-50">
          <Stethoscope className="h-5 w-5 text-teal-600" />
        </div>
        <div className="min-w-0 flex-1">
          <h3 className="text-base font-semibold text-gray-900">系统诊断</h3>
          <p className="text-xs text-gray-500">检查 Veltrane 安装和配置状态</p>
        </div>
        <button
          type="button"
          onClick={run}
          disabled={running}
          className="flex items-center gap-2 rounded-lg bg-[#f94d3a] px-4 py-2 text-sm font-medium text-white shadow-sm transition-colors hover:bg-[#e63024] disabled:cursor-not-allowed disabled:opacity-60"
        >
          {running ? <Loader2 className="h-4 w-4 animate-spin" /> : <Play className="h-4 w-4" />}
          运行诊断
        </button>
      </div>

      {results.length > 0 ? (
        <div className="mt-4 space-y-3">
          <div className="flex items-center gap-4 rounded-lg bg-gray-50 px-4 py-2.5 text-sm">
            <span className="flex items-center gap-1.5 font-medium text-green-600">
              <CheckCircle2 className="h-4 w-4" />
              {passedCount} 项通过
            </span>
            {failedCount > 0 && (
              <span className="flex items-center gap-1.5 font-medium text-red-600">
                <XCircle className="h-4 w-4" />
                {failedCount} 项失败
              </span>
            )}
          </div>
          {results.map((result, index) => (
            <div
              key={`${index}-${result.name}`}
              data-testid="diagnostic-result"
              className={`flex items-start gap-3 rounded-xl border p-3.5 ${
                result.passed ? "border-green-100 bg-green-50/60" : "border-red-100 bg-red-50/60"
              }`}
            >
              {result.passed ? (
                <CheckCircle2 className="mt-0.5 h-5 w-5 shrink-0 text-green-500" />
              ) : (
                <XCircle className="mt-0.5 h-5 w-5 shrink-0 text-red-500" />
              )}
              <div className="min-w-0 flex-1">
                <div
                  className={`text-sm font-semibold ${result.passed ? "text-green-800" : "text-red-800"}`}
                >
                  {result.name}
                </div>
                <div
                  className={`mt-0.5 whitespace-pre-wrap break-words text-xs ${
                    result.passed ? "text-green-700" : "text-red-700"
                  }`}
                >
                  {result.message}
                </div>
                {result.suggestion && (
                  <div className="mt-1.5 text-xs text-amber-600">💡 {result.suggestion}</div>
                )}
              </div>
            </div>
          ))}
        </div>
      ) : (
        !running && (
          <div className="mt-4 flex flex-col items-center justify-center gap-3 py-8 text-gray-400">
            <Stethoscope className="h-12 w-12 opacity-30" />
            <p className="text-sm">点击"运行诊断"按钮开始检查系统状态</p>
          </div>
        )
      )}
    </section>
  );
}
