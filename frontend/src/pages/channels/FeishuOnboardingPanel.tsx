import { CheckCircle2, MessageSquare, QrCode, Zap } from "lucide-react";
import { motion } from "motion/react";
import Spinner from "../../components/Spinner";

export interface FeishuOnboardingPanelProps {
  /** The onboarding tool runs. */
  running: boolean;
  /** The authorisation link as a QR image data address, once the tool has printed it. */
  qrImage: string | null;
  /** The stored Feishu status says configured. */
  configured: boolean;
  onStart: () => void;
  onAbort: () => void;
  onReconfigure: () => void;
}

const panel = "rounded-xl border p-5";
const wideButton =
  "flex w-full items-center justify-center gap-2 rounded-xl px-4 py-2.5 text-sm font-medium text-white shadow-sm transition";

/** The Feishu part of the channel form: starts the onboarding tool and shows its QR code. */
export default function FeishuOnboardingPanel({
  running,
  qrImage,
  configured,
  onStart,
  onAbort,
  onReconfigure,
}: FeishuOnboardingPanelProps) {
  return (
    <>
      {running ? (
        <motion.div
          key="running"
          data-testid="feishu-panel-running"
          className={`${panel} border-blue-200 bg-blue-50`}
          initial={{ opacity: 0, y: 6 }}
          animate={{ opacity: 1, y: 0 }}
        >
          <div className="flex flex-col items-center text-center">
            <div className="mb-3 flex h-10 w-10 items-center justify-center rounded-full bg-blue-100 text-blue-600">
              <QrCode className="h-5 w-5" />
            </div>
            <h4 className="text-base font-semibold text-blue-900">
              {qrImage ? "请使用飞书APP扫码" : "正在初始化..."}
            </h4>
            <p className="mt-1 text-sm text-blue-700">
              {qrImage ? "扫码完成后预估需要 5 分钟完成配置，请耐心等待" : "请稍候"}
            </p>
            <div className="mt-4 flex h-[244px] w-[244px] items-center justify-center rounded-xl border border-blue-100 bg-white p-3 shadow-sm">
              {qrImage ? (
                <img src={qrImage} alt="飞书扫码" width={220} height={220} className="h-[220px] w-[220px]" />
              ) : (
                <Spinner size="lg" color="#2563eb" />
              )}
            </div>
            <button
              type="button"
              onClick={onAbort}
              className="mt-4 rounded-xl border border-blue-200 bg-white px-4 py-2 text-sm font-medium text-blue-700 transition hover:bg-blue-100"
            >
              中止配置
            </button>
          </div>
        </motion.div>
      ) : configured ? (
        <motion.div
          key="configured"
          data-testid="feishu-panel-configured"
          className={`${panel} border-green-200 bg-green-50`}
          initial={{ opacity: 0, y: 6 }}
          animate={{ opacity: 1, y: 0 }}
        >
          <div className="flex items-start gap-3">
            <div className="flex h-10 w-10 shrink-0 items-center justify-center rounded-full bg-green-100 text-green-600">
              <CheckCircle2 className="h-5 w-5" />
            </div>
            <div>
              <h4 className="text-base font-semibold text-green-900">飞书配置已就绪</h4>
              <p className="mt-1 text-sm text-green-700">飞书渠道已成功配置, 您可以直接进行快速测试</p>
            </div>
          </div>
          <button
            type="button"
            onClick={onReconfigure}
            className={`${wideButton} mt-4 bg-green-600 hover:bg-green-700`}
          >
            <Zap className="h-4 w-4" />
            重新运行配置向导
          </button>
        </motion.div>
      ) : (
        <motion.div
          key="idle"
          data-testid="feishu-panel-idle"
          className={`${panel} border-blue-200 bg-blue-50`}
          initial={{ opacity: 0, y: 6 }}
          animate={{ opacity: 1, y: 0 }}
        >
          <div className="flex items-center gap-3">
            <div className="flex h-10 w-10 shrink-0 items-center justify-center rounded-full bg-blue-100 text-blue-600">
              <MessageSquare className="h-5 w-5" />
            </div>
            <h4 className="text-base font-semibold text-blue-900">飞书配置向导</h4>
          </div>
          <button type="button" onClick={onStart} className={`${wideButton} mt-4 bg-blue-600 hover:bg-blue-700`}>
            <Zap className="h-4 w-4" />
            启动飞书自动配置
          </button>
        </motion.div>
      )}
    </>
  );
}
