import { test } from "node:test";
import assert from "node:assert/strict";
import {
  providerName, isProviderInstalled, fileUrl, mcpClientDescription, recommendedText, clientFacts, claudeChoices,
  skillFile, rootFile,
} from "../../../ui/features/providers.js";

test("providers: names, and which ones need a program of their own", () => {
  assert.deepEqual(["claude", "codex", "gemini", "cursor", "vscode", "zed"].map(providerName),
    ["Claude Code", "Codex", "Gemini CLI", "Cursor", "VS Code / Copilot", "zed"]);
  // Prototype names are no providers either.
  assert.equal(providerName("toString"), "toString");
  const installed = { claude: false, codex: true, gemini: false };
  assert.deepEqual(["claude", "codex", "gemini", "cursor", "vscode"].map((id) => isProviderInstalled(id, installed)),
    [false, true, false, true, true]);
  assert.equal(isProviderInstalled("claude", undefined), false);
});

test("file URLs keep one root for absolute paths and survive odd text", () => {
  const cases = [
    ["/home/dev/.config/Code/User/mcp.json", "file:///home/dev/.config/Code/User/mcp.json"],
    ["///root/.codex", "file:///root/.codex"],
    ["C:\\Users\\dev\\.cursor\\mcp.json", "file:///C:/Users/dev/.cursor/mcp.json"],
    ["~/.codex", "file:///~/.codex"],
    ["/home/dev/my notes#1.json", "file:///home/dev/my%20notes#1.json"],
    ["", "file:///"],
    [undefined, "file:///"],
  ];
  for (const [path, url] of cases) assert.equal(fileUrl(path), url, String(path));
});

test("client texts follow the helper's status record", () => {
  assert.deepEqual([
    { entryPresent: true, providerInstalled: false },
    { entryPresent: false, providerInstalled: true },
    { entryPresent: false, providerInstalled: false },
    null,
  ].map(mcpClientDescription), ["Desktop MCP installed", "Desktop MCP available to install", "Client not detected yet", "Client not detected yet"]);
  assert.deepEqual(["ready", "install_mcp", "install_client", undefined].map(recommendedText),
    ["Ready to use", "Install Desktop MCP into this client", "Install the client first", "Install the client first"]);
  // Missing facts fall back to the file's existence and the UI's own test.
  assert.deepEqual(clientFacts({ id: "codex", configExists: true }, { codex: false }), { detected: true, installed: false });
  assert.deepEqual(clientFacts({ id: "cursor", configExists: false }, {}), { detected: false, installed: true });
  assert.deepEqual(clientFacts({ id: "codex", detected: false, configExists: true, providerInstalled: true }, {}),
    { detected: false, installed: true });
});

test("Claude dashboard choices: project over global over defaults", () => {
  const cases = [
    [{ projectSettings: {}, globalSettings: {} }, { model: "sonnet", effort: "auto", skip: false }],
    [{}, { model: "sonnet", effort: "auto", skip: false }],
    [{ projectSettings: { model: "opus" }, globalSettings: { model: "haiku", effortLevel: "high" } }, { model: "opus", effort: "high", skip: false }],
    [{ projectSettings: { skipPermissions: false }, globalSettings: { skipPermissions: true } }, { model: "sonnet", effort: "auto", skip: false }],
    [{ projectSettings: [], globalSettings: { skipPermissions: true, model: "" } }, { model: "sonnet", effort: "auto", skip: true }],
  ];
  for (const [settings, want] of cases) assert.deepEqual(claudeChoices(settings), want, JSON.stringify(settings));
});

test("skill and workspace file paths", () => {
  assert.equal(skillFile("/home/dev/.claude/skills/review"), "/home/dev/.claude/skills/review/SKILL.md");
  assert.equal(skillFile("/home/dev/.claude/skills/review/"), "/home/dev/.claude/skills/review/SKILL.md");
  assert.equal(skillFile("C:\\u\\.claude\\skills\\x"), "C:\\u\\.claude\\skills\\x\\SKILL.md");
  assert.equal(rootFile("/home/dev/projects", "/CLAUDE.md"), "/home/dev/projects/CLAUDE.md");
  assert.equal(rootFile("C:\\\\work\\\\app", "/.claude/settings.local.json"), "C:/work/app/.claude/settings.local.json");
});
