import { afterEach, describe, expect, it, vi } from "vitest";
import { act, cleanup, fireEvent, render, screen } from "@testing-library/react";
import Toast, { TOAST_DURATION_MS } from "./Toast";
import Spinner from "./Spinner";

afterEach(() => {
  cleanup();
  vi.useRealTimers();
});

describe("Toast", () => {
  it("dismisses itself after three seconds, at once on a click, and a new toast runs its own timer", () => {
    vi.useFakeTimers();
    const onClose = vi.fn();
    const { rerender } = render(<Toast key={1} message="连接成功" type="success" onClose={onClose} />);
    expect(screen.getByRole("status")).toHaveTextContent("连接成功");
    expect(screen.getByRole("status").className).toContain("bg-[#059669]");

    act(() => vi.advanceTimersByTime(2000));
    // A replacement toast starts its timer afresh; a new onClose closure does not restart it.
    rerender(<Toast key={2} message="切换失败: x" type="error" onClose={onClose} />);
    expect(screen.getByRole("alert").className).toContain("bg-[#dc2626]");
    act(() => vi.advanceTimersByTime(TOAST_DURATION_MS - 1));
    rerender(<Toast key={2} message="切换失败: x" type="error" onClose={() => onClose()} />);
    expect(onClose).not.toHaveBeenCalled();
    act(() => vi.advanceTimersByTime(1));
    expect(onClose).toHaveBeenCalledTimes(1);

    fireEvent.click(screen.getByRole("alert"));
    expect(onClose).toHaveBeenCalledTimes(2);
  });
});

describe("Spinner", () => {
  it.each([
    ["sm", 16],
    ["md", 24],
    ["lg", 32],
  ] as const)("size %s is %i px in the accent colour", (size, px) => {
    render(<Spinner size={size} />);
    const ring = screen.getByRole("status", { name: "加载中" });
    expect(ring).toHaveAttribute("style", expect.stringContaining(`width: ${px}px`));
    expect(ring.style.color).toBe("rgb(249, 77, 58)");
  });
});
