// A short summary of the machine and the agent installation (`get_system_info`).

import { useEffect, useState, type ReactNode } from "react";
import { CheckCircle2, Folder, Hexagon, Monitor, Package, XCircle } from "lucide-react";
import { api, isInsideShell } from "../../lib/shell";
import type { SystemInfo } from "../../lib/types";

const OS_NAMES: Record<string, string> = { macos: "macOS", windows: "Windows", linux: "Linux" };

function osName(os: string): string {
  return Object.prototype.hasOwnProperty.call(OS_NAMES, os) ? OS_NAMES[os] : os;
}

function Row({ icon, caption, children }: { icon: ReactNode; caption: string; children: ReactNode }) {
  return (
    <div className="flex items-center gap-3 py-2.5">
      <div className="flex h-8 w-8 shrink-0 items-center justify-center rounded-lg bg-gray-100 text-gray-500">
        {icon}
      </div>
      <span className="w-20 shrink-0 text-sm text-gray-500">{caption}</span>
      <div className="flex min-w-0 flex-1 items-center gap-1.5 text-sm font-medium text-gray-900">
        {children}
      </div>
    </div>
  );
}

export default function SystemInfoPanel() {
  const [info, setInfo] = useState<SystemInfo | null>(null);
  const [loading, setLoading] = useState(true);

  useEffect(() => {
    if (!isInsideShell()) {
      setLoading(false);
      return;
    }
    let alive = true;
    api
      .getSystemInfo()
      .then((answer) => {
        if (alive) setInfo(answer);
      })
      .catch(() => undefined)
      .finally(() => {
        if (alive) setLoading(false);
      });
    return () => {
      alive = false;
    };
  }, []);

  const title = <h3 className="text-base font-semibold text-gray-900">系统信息</h3>;

  if (loading) {
    return (
      <section
        data-testid="system-info-panel"
        className="rounded-2xl border border-gray-100 bg-white p-5 shadow-sm"
      >
        {title}
        <div data-testid="system-info-loading" className="mt-4 animate-pulse space-y-3">
          <div className="h-4 w-1/2 rounded bg-gray-200" />
          <div className="h-4 w-2/3 rounded bg-gray-200" />
          <div className="h-4 w-1/3 rounded bg-gray-200" />
        </div>
      </section>
    );
  }

  const version = info?.veltrane_version?.trim();

  return (
    <section
      data-testid="system-info-panel"
      className="rounded-2xl border border-gray-100 bg-white p-5 shadow-sm"
    >
      {title}
      <div className="mt-2 divide-y divide-gray-50">
        <Row icon={<Monitor className="h-4 w-4" />} caption="操作系统">
          <span data-testid="sysinfo-os">{info ? `${osName(info.os)} ${info.os_version}` : "--"}</span>
          <span data-testid="sysinfo-arch" className="font-normal text-gray-400">
            ({info?.arch ?? ""})
          </span>
        </Row>
        <Row icon={<Package className="h-4 w-4" />} caption="Veltrane">
          {info?.veltrane_installed ? (
            <>
              <CheckCircle2 className="h-4 w-4 shrink-0 text-green-500" />
              <span data-testid="sysinfo-veltrane">{version || "已安装"}</span>
            </>
          ) : (
            <>
              <XCircle className="h-4 w-4 shrink-0 text-red-500" />
              <span data-testid="sysinfo-veltrane">未安装</span>
            </>
          )}
        </Row>
        <Row icon={<Hexagon className="h-4 w-4" />} caption="Node.js">
          <span data-testid="sysinfo-node">{info?.node_version || "--"}</span>
        </Row>
        <Row icon={<Folder className="h-4 w-4" />} caption="配置目录">
          <span
            data-testid="sysinfo-config-dir"
            title={info?.config_dir || undefined}
            className="truncate font-mono text-xs"
          >
            {info?.config_dir || "--"}
          </span>
        </Row>
      </div>
    </section>
  );
}
