import { memo, useEffect, useState } from "react";
import type { LucideIcon } from "lucide-react";
import { Bot, LayoutDashboard, LifeBuoy, MessageSquare, Settings, Wrench } from "lucide-react";
import { motion } from "motion/react";
import { getAppVersion, isInsideShell } from "../lib/shell";

export type PageId = "dashboard" | "ai" | "channels" | "advanced" | "settings" | "help";

export interface NavItem {
  id: PageId;
  label: string;
  icon: LucideIcon;
}

export const navItems: NavItem[] = [
  { id: "dashboard", label: "概览", icon: LayoutDashboard },
  { id: "ai", label: "AI 配置", icon: Bot },
  { id: "channels", label: "消息渠道", icon: MessageSquare },
  { id: "advanced", label: "高级", icon: Wrench },
  { id: "settings", label: "设置", icon: Settings },
  { id: "help", label: "使用帮助", icon: LifeBuoy },
];

export interface SidebarProps {
  currentPage: string;
  onNavigate: (page: PageId) => void;
}

const PRODUCT_NOTICE = "青鹭管家 · Veltrane 桌面管理工具";

function Sidebar({ currentPage, onNavigate }: SidebarProps) {
  const [version, setVersion] = useState<string | null>(null);

  useEffect(() => {
    if (!isInsideShell()) return;
    let alive = true;
    getAppVersion().then(
      (v) => {
        if (alive) setVersion(v);
      },
      () => undefined,
    );
    return () => {
      alive = false;
    };
  }, []);

  return (
    <aside className="flex w-64 shrink-0 flex-col rounded-2xl bg-white shadow-sm ring-1 ring-gray-100">
      <div className="drag-region flex items-center gap-3 px-5 pt-6 pb-5" data-drag-region>
        <img
          src="/logo.png"
          alt="青鹭管家"
          width={48}
          height={48}
          className="h-12 w-12 shrink-0 rounded-xl"
          draggable={false}
        />
        <span className="text-lg font-bold tracking-wide text-gray-900">青鹭管家</span>
      </div>

      <nav className="flex-1 space-y-1 overflow-y-auto px-3 py-2">
        {navItems.map((item) => {
          const active = item.id === currentPage;
          const Icon = item.icon;
          return (
            <button
              key={item.id}
              type="button"
              onClick={() => onNavigate(item.id)}
              aria-current={active ? "page" : undefined}
              className={`no-drag relative flex w-full items-center gap-3 rounded-xl px-4 py-2.5 text-sm font-medium transition-colors ${
                active
                  ? "bg-pelk-500/5 text-pelk-600"
                  : "text-gray-500 hover:bg-gray-50 hover:text-gray-900"
              }`}
            >
              {active && (
                <motion.span
                  layoutId="sidebar-active-bar"
                  className="absolute top-1/2 left-0 h-5 w-1 -translate-y-1/2 rounded-r-full bg-pelk-500"
                  transition={{ type: "spring", stiffness: 300, damping: 30 }}
                />
              )}
              <Icon size={18} />
              {item.label}
            </button>
          );
        })}
      </nav>

      <div className="px-5 pt-3 pb-5 text-[10px] leading-relaxed text-gray-400">
        {PRODUCT_NOTICE}
        {version && (
          <span data-testid="app-version" id="app-version">
            {" v"}
            {version}
          </span>
        )}
      </div>
    </aside>
  );
}

// Re-renders only when the page changes: the marker of the active item measures the layout on
// every render, which the status polls of the root would otherwise cause every 3 seconds.
export default memo(Sidebar);
