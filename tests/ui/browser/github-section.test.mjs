// The GITHUB section with the fake gh's lists: CI runs, pull requests and
// issues, their texts, the browser on a click and Claude on a double click.
import { test, before, after, afterEach } from "node:test";
import assert from "node:assert/strict";
import { startBrowser, invokes, waitForInvoke, shellIdle } from "../support/browser.mjs";
import { kRoot, githubInfo, workspaceConfig, recordSpawns, spawns, holdInvoke } from "../support/workspace-fixture.mjs";

let browser;
before(async () => { browser = await startBrowser(); });
after(async () => { await browser?.close(); });
afterEach(async () => { await browser?.closePages(); });

const fixture = (answers = {}) => ({ answers: { get_config: workspaceConfig, get_github_info_cmd: githubInfo(), ...answers } });

async function openGithub(setup = fixture()) {
  const opened = await browser.openPage(setup);
  await opened.page.click("#secGithub .sb-section-title");
  await opened.page.waitForFunction(() => document.getElementById("githubList").textContent !== "Loading...");
  return opened;
}

const groups = (page) => page.$$eval("#githubList .sb-group", (els) => els.map((g) => [
  g.querySelector(".sb-group-title").textContent,
  [...g.querySelectorAll(".gh-item")].map((i) => [
    i.querySelector(".gh-mark")?.textContent ?? null, i.querySelector(".gh-mark")?.className ?? null,
    i.querySelector(".gh-name").textContent, i.querySelector(".gh-meta").textContent,
  ]),
]));

test("the section shows the fake gh's CI runs, pull requests and issues", async () => {
  const { page, problems } = await openGithub();
  const calls = (await invokes(page)).filter((c) => c.cmd === "get_github_info_cmd");
  assert.deepEqual(calls.map((c) => c.args), [{ workspace: kRoot }]);
  assert.deepEqual(await groups(page), [
    ["CI / Actions", [
      ["\u2713", "gh-mark green", "CI", "completed · success"],
      ["\u2717", "gh-mark red", "Release", "completed · failure"],
      ["\u25CE", "gh-mark blue", "Nightly", "in_progress"],
      ["\u25CB", "gh-mark", "Docs", "queued"],
    ]],
    ["Pull Requests", [
      [null, null, "#42 Speed up the scanner", "OPEN · ada"],
      [null, null, "#7 Docs <b>for</b> \"setup\"", "OPEN · bob"],
    ]],
    ["Issues", [
      [null, null, "#9 Crash on start", "OPEN · bug, ui"],
      [null, null, "#3 Dark mode", "OPEN"],
    ]],
  ]);
  assert.equal(await page.$$eval("#githubList b", (e) => e.length), 0);
  assert.deepEqual(problems, []);
});

test("authors without a login, labels without a name, and a repository with nothing in it", async () => {
  const info = {
    prs: [{ number: 5, title: "Bot PR", state: "OPEN", author: null, updatedAt: "", url: "https://github.com/o/r/pull/5" },
      { number: 6, title: "Ghost", state: "MERGED", author: {}, updatedAt: "", url: "https://github.com/o/r/pull/6" }],
    issues: [{ number: 8, title: "Plain labels", state: "OPEN", labels: ["p1", { name: "ux" }], updatedAt: "", url: "https://github.com/o/r/issues/8" }],
    ciRuns: [],
  };
  const { page } = await openGithub(fixture({ get_github_info_cmd: info }));
  assert.deepEqual(await groups(page), [
    ["Pull Requests", [[null, null, "#5 Bot PR", "OPEN · unknown"], [null, null, "#6 Ghost", "MERGED · unknown"]]],
    ["Issues", [[null, null, "#8 Plain labels", "OPEN · p1, ux"]]],
  ]);

  for (const [answer, text] of [
    [{ prs: [], issues: [], ciRuns: [] }, "No GitHub data found. Is this a GitHub repo?"],
    [{ error: "Unknown command: get_github_info_cmd" }, "GitHub not available (is gh CLI installed?)"],
  ]) {
    const { page: p } = await openGithub(fixture({ get_github_info_cmd: answer }));
    assert.equal(await p.textContent("#githubList"), text);
  }
});

test("a click opens the item in the browser once; a double click starts Claude on a pull request or an issue", async () => {
  const { page } = await openGithub();
  await recordSpawns(page);
  await page.click("#githubList .gh-item >> text=Release");
  await page.waitForFunction(() => window.__fakeShell.opened.length === 1);
  assert.deepEqual(await page.evaluate(() => window.__fakeShell.opened), ["https://github.com/o/r/actions/runs/4"]);

  await page.dblclick("#githubList .gh-item >> text=#42 Speed up the scanner");
  await page.waitForFunction(() => window.__spawns.length === 1);
  await page.dblclick("#githubList .gh-item >> text=#9 Crash on start");
  await page.waitForFunction(() => window.__spawns.length === 2);
  const pr = "Review PR #42. Run gh pr diff 42 to see changes, then provide a thorough review.";
  const issue = "Work on issue #9. First read the issue with gh issue view 9, understand what needs to be done, then implement a solution.";
  assert.deepEqual((await spawns(page)).map((s) => s.args), [
    [null, "#42 Speed up the scanner", kRoot, `claude --dangerously-skip-permissions '${pr}'`, null, {}],
    [null, "#9 Crash on start", kRoot, `claude --dangerously-skip-permissions '${issue}'`, null, {}],
  ]);
  assert.deepEqual(await page.evaluate(() => window.__fakeShell.opened), [
    "https://github.com/o/r/actions/runs/4", "https://github.com/o/r/pull/42", "https://github.com/o/r/issues/9",
  ]);

  // A CI run has nothing to work on; a full grid opens nothing.
  await page.dblclick("#githubList .gh-item >> text=Nightly");
  await recordSpawns(page, { gridFull: true });
  await page.dblclick("#githubList .gh-item >> text=#7");
  await shellIdle(page);
  assert.deepEqual(await spawns(page), []);
});

test("the refresh button reloads; an older answer never replaces a newer one", async () => {
  const { page } = await openGithub();
  const newer = { prs: [], issues: [{ number: 1, title: "Fresh", state: "OPEN", labels: [], updatedAt: "", url: "https://github.com/o/r/issues/1" }], ciRuns: [] };
  await holdInvoke(page, "get_github_info_cmd");
  await page.click("#btnRefreshGithub");
  await page.waitForFunction(() => window.__held.length === 1);
  assert.equal(await page.textContent("#githubList"), "Loading...");

  // A second refresh is answered while the first one is still out.
  await page.evaluate((info) => { window.__unhold(); window.__fakeShell.setAnswer("get_github_info_cmd", info); }, newer);
  await page.click("#btnRefreshGithub");
  await page.waitForFunction(() => document.querySelector("#githubList .gh-name")?.textContent === "#1 Fresh");
  await page.evaluate((info) => { window.__fakeShell.setAnswer("get_github_info_cmd", info); window.__release(); }, githubInfo());
  await waitForInvoke(page, "get_github_info_cmd", 3);
  await shellIdle(page);
  assert.deepEqual(await page.$$eval("#githubList .gh-name", (e) => e.map((x) => x.textContent)), ["#1 Fresh"]);
});
