import { afterEach, describe, expect, it, vi } from "vitest";
import { cleanup, fireEvent, render, screen } from "@testing-library/react";
import ServiceStatusCard, { formatUptime } from "./ServiceStatusCard";
import type { ServiceStatus } from "../lib/types";

afterEach(cleanup);

const status = (over: Partial<ServiceStatus>): ServiceStatus => ({
  running: true,
  pid: 4242,
  port: 18789,
  uptime_seconds: 3725,
  memory_mb: 87.25,
  cpu_percent: null,
  ...over,
});

const handlers = () => ({ onStart: vi.fn(), onStop: vi.fn(), onRestart: vi.fn() });

describe("formatUptime", () => {
  it.each([
    [null, "--"],
    [0, "--"],
    [59, "刚刚启动"],
    [60, "1 分钟"],
    [3599, "59 分钟"],
    [3600, "1 小时 0 分钟"],
    [3725, "1 小时 2 分钟"],
    [90061, "25 小时 1 分钟"],
  ])("%s s -> %s", (seconds, text) => {
    expect(formatUptime(seconds)).toBe(text);
  });
});

describe("simple card", () => {
  it("running: uptime, memory, extra actions, stop and restart wired", () => {
    const h = handlers();
    render(
      <ServiceStatusCard status={status({})} loading={false} {...h} extraActions={<span>额外</span>} />,
    );
    expect(screen.getByText("veltrane 运行中")).toBeInTheDocument();
    expect(screen.getByText("已运行 1 小时 2 分钟")).toBeInTheDocument();
    expect(screen.getByText("占用内存 87.3 MB")).toBeInTheDocument();
    expect(screen.getByText("额外")).toBeInTheDocument();
    fireEvent.click(screen.getByTitle("停止服务"));
    fireEvent.click(screen.getByTitle("重启服务"));
    expect(h.onStop).toHaveBeenCalledTimes(1);
    expect(h.onRestart).toHaveBeenCalledTimes(1);
    expect(screen.queryByTitle("启动服务")).toBeNull();
  });

  it("stopped (or no status): the hint and a start button, disabled while an action runs", () => {
    const h = handlers();
    const { rerender } = render(<ServiceStatusCard status={null} loading={false} {...h} />);
    expect(screen.getByText("veltrane 已停止")).toBeInTheDocument();
    expect(screen.getByText("点击右侧按钮启动服务")).toBeInTheDocument();
    fireEvent.click(screen.getByTitle("启动服务"));
    expect(h.onStart).toHaveBeenCalledTimes(1);
    rerender(<ServiceStatusCard status={status({ running: false })} loading={false} actionLoading {...h} />);
    expect(screen.getByTitle("启动服务")).toBeDisabled();
    expect(screen.queryByText(/已运行/)).toBeNull();
  });

  it("loading: the amber headline and no buttons", () => {
    render(<ServiceStatusCard status={null} loading {...handlers()} />);
    expect(screen.getByText("检测中...")).toBeInTheDocument();
    expect(screen.queryByRole("button")).toBeNull();
    expect(screen.queryByText("点击右侧按钮启动服务")).toBeNull();
  });
});

describe("detailed card", () => {
  it("shows the four tiles with their fallbacks and no buttons", () => {
    render(
      <ServiceStatusCard
        variant="detailed"
        status={status({ running: false, port: 0, pid: null, memory_mb: 0, uptime_seconds: null })}
        loading={false}
        {...handlers()}
      />,
    );
    expect(screen.getByText("服务状态")).toBeInTheDocument();
    expect(screen.getByText("已停止")).toBeInTheDocument();
    const tile = (label: string) => screen.getByText(label).nextSibling;
    expect(tile("端口")).toHaveTextContent("18789");
    expect(tile("进程 ID")).toHaveTextContent("--");
    expect(tile("内存")).toHaveTextContent("--");
    expect(tile("运行时间")).toHaveTextContent("--");
    expect(screen.queryByRole("button")).toBeNull();
  });

  it("running and loading states of the heading", () => {
    const { rerender, container } = render(
      <ServiceStatusCard variant="detailed" status={status({})} loading={false} {...handlers()} />,
    );
    expect(screen.getByText("运行中")).toBeInTheDocument();
    expect(screen.getByText("4242")).toBeInTheDocument();
    expect(screen.getByText("87.3 MB")).toBeInTheDocument();
    expect(container.querySelector(".status-dot.running")).not.toBeNull();
    rerender(<ServiceStatusCard variant="detailed" status={null} loading {...handlers()} />);
    expect(screen.getByText("检测中...")).toBeInTheDocument();
    expect(container.querySelector(".status-dot.warning")).not.toBeNull();
  });
});
