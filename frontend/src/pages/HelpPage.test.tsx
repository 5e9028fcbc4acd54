import { afterEach, describe, expect, it } from "vitest";
import { cleanup, render, screen } from "@testing-library/react";
import HelpPage from "./HelpPage";

afterEach(cleanup);

describe("help page", () => {
  it("links the three cards in order, each opening a new window", () => {
    render(<HelpPage />);
    const links = screen.getAllByRole("link");
    expect(links.map((l) => l.textContent)).toEqual([
      "官方文档详细的使用指南、配置教程以及常见问题解答。查看说明文档",
      "视频教程关注我的哔哩哔哩账号，观看视频演示和最新动态。前往 Bilibili",
      "联系我遇到无法解决的问题？欢迎通过邮件直接与我沟通。发送邮件",
    ]);
    expect(links[0]).toHaveAttribute("href", "https://docs.veltrane.ai/docs");
    expect(links[1].getAttribute("href")).toMatch(/^https:\/\/[^/]*bilibili\.com\//);
    expect(links[2].getAttribute("href")).toMatch(/^mailto:/);
    for (const link of links) {
      expect(link).toHaveAttribute("target", "_blank");
      expect(link).toHaveAttribute("rel", "noopener noreferrer");
    }
  });
});
