import { StrictMode } from "react";
import { createRoot } from "react-dom/client";
// The log module publishes window.logStore / window.setLogLevel and its banner on import.
import "./lib/logger";
import App from "./App";
import "./index.css";

console.log(
  "%c🐚 青鹭管家  启动",
  "background: linear-gradient(135deg, #667eea 0%, #764ba2 100%); color: white; font-size: 16px; padding: 8px 16px; border-radius: 4px; font-weight: bold;",
);
console.log(
  "%c提示: 打开开发者工具 (Cmd+Option+I / Ctrl+Shift+I) 可以查看详细日志",
  "color: #888; font-size: 12px;",
);

createRoot(document.getElementById("root")!).render(
  <StrictMode>
    <App />
  </StrictMode>,
);
