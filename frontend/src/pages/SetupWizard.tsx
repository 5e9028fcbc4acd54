// The full-screen set-up wizard shown while the environment is not ready: a disclaimer, the
// environment check, the one-click installation with its live rows and log, then hand-back.

import { useState } from "react";
import { AnimatePresence, motion } from "motion/react";
import { Disclaimer } from "./setup/Disclaimer";
import { CheckingPanel, CompletePanel } from "./setup/StatusPanels";
import { ErrorBox, InstallPanel, RecheckButton } from "./setup/InstallPanel";
import { RetryDialog } from "./setup/RetryDialog";
import { WIZARD_FOOTER } from "./setup/model";
import { useSetupFlow } from "./setup/useSetupFlow";

export interface SetupWizardProps {
  onComplete: () => void;
}

export default function SetupWizard({ onComplete }: SetupWizardProps) {
  const flow = useSetupFlow(onComplete);
  const [logShown, setLogShown] = useState(false);
  const { step, status, checking, installing, error } = flow;

  let content: React.ReactNode = null;
  if (checking) {
    content = <CheckingPanel />;
  } else if (step === "disclaimer") {
    content = <Disclaimer onConfirm={flow.confirm} />;
  } else if (step === "install" && status) {
    content = (
      <InstallPanel
        status={status}
        progress={flow.progress}
        installing={installing}
        checking={checking}
        logLines={flow.logLines}
        logShown={logShown}
        onToggleLog={() => setLogShown((shown) => !shown)}
        error={error}
        onRecheck={flow.recheck}
        onFinish={flow.finish}
      />
    );
  } else if (step === "check" && !status) {
    content = (
      <motion.div
        key="check-failed"
        initial={{ opacity: 0 }}
        animate={{ opacity: 1 }}
        exit={{ opacity: 0 }}
        className="space-y-4"
      >
        {error && <ErrorBox error={error} />}
        <div className="flex">
          <RecheckButton checking={checking} installing={installing} onClick={flow.recheck} />
        </div>
      </motion.div>
    );
  } else if (step === "complete") {
    content = (
      <CompletePanel
        // Handed back but still shown: the application's own check found the environment not
        // ready (or failed). The user must be able to look again.
        recheck={
          flow.handedBack ? (
            <RecheckButton checking={checking} installing={installing} onClick={flow.recheck} />
          ) : null
        }
      />
    );
  }

  return (
    <div
      className="relative h-screen w-full overflow-hidden bg-[#0a0101] text-white"
      style={{ backgroundImage: "radial-gradient(circle at center, #300a0a 0%, #000000 75%)" }}
    >
      <div
        aria-hidden="true"
        className="pointer-events-none absolute -top-40 left-1/2 h-[28rem] w-[28rem] -translate-x-1/2 animate-[pulse_2s_cubic-bezier(0.4,0,0.6,1)_3] rounded-full bg-red-700/25 blur-3xl"
      />
      <div
        aria-hidden="true"
        className="pointer-events-none absolute -right-32 -bottom-40 h-[26rem] w-[26rem] rounded-full bg-rose-900/30 blur-3xl"
      />

      <div className="relative h-full overflow-y-auto">
        <div className="mx-auto flex min-h-full w-full max-w-[32rem] flex-col items-center justify-center px-4 py-10">
          <motion.img
            src="/logo.png"
            alt="青鹭管家"
            width={80}
            height={80}
            className="mb-4 h-20 w-20 drop-shadow-[0_0_24px_rgba(239,68,68,0.35)]"
            initial={{ scale: 0.6, opacity: 0 }}
            animate={{ scale: 1, opacity: 1 }}
            transition={{ type: "spring", stiffness: 200, damping: 18 }}
          />
          <h1 className="text-2xl font-bold tracking-wide text-white">青鹭管家</h1>
          <p className="mt-1 mb-6 text-sm text-gray-400">环境检测与安装向导</p>

          <div className="w-full rounded-2xl border border-white/10 bg-black/40 p-5 shadow-2xl backdrop-blur-xl">
            <AnimatePresence mode="wait" initial={false}>
              {content}
            </AnimatePresence>
          </div>

          <p className="mt-6 text-xs text-gray-600">{WIZARD_FOOTER}</p>
        </div>
      </div>

      <RetryDialog open={flow.retryOpen} error={error} onCancel={flow.closeRetry} onRetry={flow.retry} />
    </div>
  );
}
