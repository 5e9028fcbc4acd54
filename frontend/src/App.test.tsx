import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { cleanup, render, screen } from "@testing-library/react";
import App from "./App";
import { FakeShell, installFakeShell } from "./test/fake-shell";

let shell: FakeShell;

beforeEach(() => {
  vi.spyOn(console, "log").mockImplementation(() => {});
  shell = installFakeShell();
});

afterEach(() => {
  cleanup();
  shell.uninstall();
});

describe("start page", () => {
  it("shows the version the shell reports", async () => {
    render(<App />);
    expect(screen.getByText("青鹭管家")).toBeInTheDocument();
    expect(await screen.findByText("2.6.1")).toHaveAttribute("data-testid", "app-version");
    expect(shell.calls.map((c) => c.cmd)).toEqual(["plugin:app|version"]);
  });

  it("outside the shell it makes no call and asks for the desktop application", () => {
    shell.uninstall();
    render(<App />);
    expect(screen.getByTestId("not-in-shell")).toBeInTheDocument();
    expect(screen.queryByTestId("app-version")).toBeNull();
    expect(shell.calls).toEqual([]);
  });
});
