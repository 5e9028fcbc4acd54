// The wizard's flow: the environment check, the one-click installation with its two event
// streams, and the retry dialog. Kept apart from the drawing so the page stays readable.

import { useCallback, useEffect, useRef, useState } from "react";
import { invoke } from "../../lib/shell";
import { listen, type UnlistenFn } from "../../lib/shell/event";
import { setupLogger as logger } from "../../lib/logger";
import {
  COMPLETE_DELAY_MS,
  MAX_LOG_LINES,
  MIN_CHECK_MS,
  SETUP_NPM_REGISTRY,
  errorText,
  type EnvironmentStatus,
  type InstallProgress,
  type InstallResult,
  type SetupStep,
} from "./model";

const sleep = (ms: number) => new Promise<void>((resolve) => setTimeout(resolve, ms));

export interface SetupFlow {
  step: SetupStep;
  status: EnvironmentStatus | null;
  checking: boolean;
  installing: boolean;
  progress: Record<string, InstallProgress>;
  logLines: string[];
  error: string | null;
  retryOpen: boolean;
  /** The completion was handed to the application (which may still show the wizard). */
  handedBack: boolean;
  confirm: () => void;
  recheck: () => void;
  retry: () => void;
  closeRetry: () => void;
  finish: () => void;
}

export function useSetupFlow(onComplete: () => void): SetupFlow {
  const [step, setStep] = useState<SetupStep>("disclaimer");
  const [status, setStatus] = useState<EnvironmentStatus | null>(null);
  const [checking, setChecking] = useState(false);
  const [installing, setInstalling] = useState(false);
  const [progress, setProgress] = useState<Record<string, InstallProgress>>({});
  const [logLines, setLogLines] = useState<string[]>([]);
  const [error, setError] = useState<string | null>(null);
  const [retryOpen, setRetryOpen] = useState(false);
  const [handedBack, setHandedBack] = useState(false);

  // The flow's functions call each other across awaits; these refs give them the current
  // facts instead of the ones captured when they were created.
  const installingRef = useRef(false);
  const stepRef = useRef<SetupStep>("disclaimer");
  const onCompleteRef = useRef(onComplete);
  onCompleteRef.current = onComplete;
  const completeTimer = useRef<ReturnType<typeof setTimeout> | null>(null);
  const unmounted = useRef(false);

  const goTo = useCallback((next: SetupStep) => {
    stepRef.current = next;
    setStep(next);
  }, []);

  useEffect(() => {
    unmounted.current = false;
    logger.info("Setup 组件初始化");
    return () => {
      unmounted.current = true;
      if (completeTimer.current) clearTimeout(completeTimer.current);
      completeTimer.current = null;
    };
  }, []);

  const runInstallRef = useRef<() => Promise<void>>(async () => undefined);

  const runCheck = useCallback(async () => {
    logger.info("检查系统环境...");
    const started = Date.now();
    setChecking(true);
    setHandedBack(false);
    setError(null);
    try {
      const env = await invoke<EnvironmentStatus>("check_environment");
      logger.state("环境状态", env);
      setStatus(env);
      if (env.ready) {
        logger.info("✅ 环境就绪");
        goTo("complete");
        if (completeTimer.current) clearTimeout(completeTimer.current);
        completeTimer.current = setTimeout(() => {
          completeTimer.current = null;
          if (unmounted.current) return;
          setHandedBack(true);
          onCompleteRef.current();
        }, COMPLETE_DELAY_MS);
      } else {
        logger.warn("环境未就绪，准备开始自动安装");
        goTo("install");
        // The re-check after a successful installation runs while that installation is
        // still winding down: it must never start a second one. A wizard already closed
        // starts nothing.
        if (!installingRef.current && !unmounted.current) void runInstallRef.current();
      }
    } catch (e) {
      logger.error("检查环境失败", e);
      setError(`检查环境失败: ${errorText(e)}`);
      // A failed re-check after an installation must not leave the "ready" screen up with
      // nothing to press: back to the component list, where the error and the re-check show.
      if (stepRef.current === "complete") goTo("install");
    } finally {
      const elapsed = Date.now() - started;
      if (elapsed < MIN_CHECK_MS) await sleep(MIN_CHECK_MS - elapsed);
      setChecking(false);
    }
  }, [goTo]);

  const runInstall = useCallback(async () => {
    logger.action("启动一键安装");
    installingRef.current = true;
    setInstalling(true);
    setProgress({});
    setError(null);

    // Events count only while this installation call runs.
    let active = true;
    const unlisteners: UnlistenFn[] = [];
    try {
      unlisteners.push(
        await listen<InstallProgress>("install-progress", (event) => {
          if (!active) return;
          const payload = event.payload;
          if (!payload || typeof payload.step !== "string") return;
          setProgress((prev) => ({ ...prev, [payload.step]: payload }));
        }),
      );
      unlisteners.push(
        await listen<string>("install-log", (event) => {
          if (!active) return;
          const line = String(event.payload);
          setLogLines((prev) => [...prev.slice(-(MAX_LOG_LINES - 1)), line]);
        }),
      );

      const result = await invoke<InstallResult>("install_all_components", {
        registry: SETUP_NPM_REGISTRY,
      });
      if (result.success) {
        goTo("complete");
        await runCheck();
      } else {
        setError(result.message);
        setRetryOpen(true);
      }
    } catch (e) {
      logger.error("一键安装异常", e);
      setError(`安装失败: ${errorText(e)}`);
      setRetryOpen(true);
    } finally {
      active = false;
      unlisteners.forEach((unlisten) => unlisten());
      installingRef.current = false;
      setInstalling(false);
    }
  }, [goTo, runCheck]);
  runInstallRef.current = runInstall;

  const confirm = useCallback(() => {
    goTo("check");
    void runCheck();
  }, [goTo, runCheck]);

  const recheck = useCallback(() => {
    if (installingRef.current) return;
    void runCheck();
  }, [runCheck]);

  const retry = useCallback(() => {
    setRetryOpen(false);
    setError(null);
    if (installingRef.current) return;
    void runInstall();
  }, [runInstall]);

  const closeRetry = useCallback(() => setRetryOpen(false), []);

  const finish = useCallback(() => onCompleteRef.current(), []);

  return {
    step,
    status,
    checking,
    installing,
    progress,
    logLines,
    error,
    retryOpen,
    handedBack,
    confirm,
    recheck,
    retry,
    closeRetry,
    finish,
  };
}
