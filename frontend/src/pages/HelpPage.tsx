// Help: link cards to the documentation, the video tutorials and a way to reach the maker.
// Inside the desktop shell, clicked web and mail links open in the system's own programs.

import type { ComponentType, CSSProperties } from "react";
import { motion } from "motion/react";
import { ChevronRight, FileText, Mail, MonitorPlay } from "lucide-react";

const DOCS_URL = "https://docs.veltrane.ai/docs";
const VIDEO_URL = "https://search.bilibili.com/all?keyword=Veltrane";
const CONTACT_URL = "mailto:support@veltrane.ai";

interface HelpCard {
  icon: ComponentType<{ className?: string; style?: CSSProperties }>;
  title: string;
  description: string;
  linkText: string;
  tile: string;
  color: string;
  href: string;
}

const CARDS: HelpCard[] = [
  {
    icon: FileText,
    title: "官方文档",
    description: "详细的使用指南、配置教程以及常见问题解答。",
    linkText: "查看说明文档",
    tile: "#eff6ff",
    color: "#2563eb",
    href: DOCS_URL,
  },
  {
    icon: MonitorPlay,
    title: "视频教程",
    description: "关注我的哔哩哔哩账号，观看视频演示和最新动态。",
    linkText: "前往 Bilibili",
    tile: "#fdf2f8",
    color: "#db2777",
    href: VIDEO_URL,
  },
  {
    icon: Mail,
    title: "联系我",
    description: "遇到无法解决的问题？欢迎通过邮件直接与我沟通。",
    linkText: "发送邮件",
    tile: "#faf5ff",
    color: "#9333ea",
    href: CONTACT_URL,
  },
];

export default function HelpPage() {
  return (
    <div className="flex h-full overflow-y-auto">
      <div className="m-auto grid w-full max-w-4xl grid-cols-1 gap-6 md:grid-cols-2">
        {CARDS.map((card, i) => {
          const Icon = card.icon;
          return (
            <motion.a
              key={card.title}
              href={card.href}
              target="_blank"
              rel="noopener noreferrer"
              initial={{ opacity: 0, y: 12 }}
              animate={{ opacity: 1, y: 0 }}
              transition={{ duration: 0.25, delay: i * 0.06 }}
              className="group flex flex-col rounded-2xl border border-gray-100 bg-white p-6 shadow-sm transition-shadow hover:shadow-md"
            >
              <div
                className="flex h-12 w-12 items-center justify-center rounded-xl transition-transform duration-200 group-hover:scale-110"
                style={{ backgroundColor: card.tile }}
              >
                <Icon className="h-6 w-6" style={{ color: card.color }} />
              </div>
              <h3 className="mt-4 text-lg font-semibold text-gray-900">{card.title}</h3>
              <p className="mt-1.5 flex-1 text-sm leading-relaxed text-gray-500">
                {card.description}
              </p>
              <span
                className="mt-5 flex items-center gap-1 text-sm font-medium"
                style={{ color: card.color }}
              >
                {card.linkText}
                <ChevronRight className="h-4 w-4 transition-transform duration-200 group-hover:translate-x-1" />
              </span>
            </motion.a>
          );
        })}
      </div>
    </div>
  );
}
